#pragma once
// The body of an error answer as an error line shows it: a short text whole, an error page summed up, so a
// proxy's page of thousands of bytes does not become a screenful of markup.

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::net {

// A body up to this many characters is shown whole (it is often the broker's reason:
// {"message":"Insufficient buying power"}); a longer one is summed up or cut.
inline constexpr std::size_t kShownBodyChars = 200;
// The most characters of a page's title that are shown.
inline constexpr std::size_t kShownTitleChars = 80;

// The standard reason phrase of an HTTP status ("Bad Gateway" for 502); empty for a status without one.
std::string_view reason_phrase(long status);

// The body as the error line shows it, control characters escaped and bounded:
//  - a body of at most kShownBodyChars characters: the body;
//  - a longer HTML page (Content-Type text/html or application/xhtml+xml, or a body starting with a
//    doctype or an <html> tag): "\"{title}\" (HTML page, {size} bytes)", the title's white space folded,
//    cut to kShownTitleChars characters; without a title the status's reason phrase in its place, when
//    known;
//  - any other longer body: its first kShownBodyChars characters, "…" and " ({size} bytes)".
std::string shown_error_body(long status, std::optional<std::string_view> content_type, std::string_view body);

}  // namespace kestrix::net
