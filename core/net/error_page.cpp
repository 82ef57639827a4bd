/*
 * Condenses the body of an HTTP error answer into bounded text for an error line. The length in
 * characters is tested first, so a short body is shown as it is even when it is HTML. Only a
 * longer one is examined for HTML, by content type and then by its first tag, and named by its
 * title or else by the status's phrase. The functions keep no state, and text taken from the body
 * goes through escape_control before it is returned.
 */
#include "core/net/error_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::net {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The offset of the first `needle` (lower case) in `text` from `from` on, letters compared without regard to
// case; npos when absent.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from = 0) {
    // substr throws std::out_of_range for a start past the end; a start equal to the size is fine
    // and finds nothing.
    if (from > text.size()) return std::string_view::npos;
    // Only the letter from `text` is lowered, so a needle with a capital letter would never match.
    auto found = std::ranges::search(text.substr(from), needle, [](char a, char b) { return lower(a) == b; });
    return found.empty() ? std::string_view::npos : static_cast<std::size_t>(found.begin() - text.begin());
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ifind(text.substr(0, prefix.size()), prefix) == 0;
}

bool is_html(std::optional<std::string_view> content_type, std::string_view body) {
    if (content_type && (ifind(*content_type, "text/html") != std::string_view::npos ||
                         ifind(*content_type, "application/xhtml") != std::string_view::npos))
        return true;
    // A missing or different content type does not settle it: the body's first tag after white
    // space still can.
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    body.remove_prefix(start);
    return starts_with_ci(body, "<!doctype html") || starts_with_ci(body, "<html");
}

// The text of the page's first <title> element with its white space folded to single blanks; empty when
// the page has none.
std::string page_title(std::string_view page) {
    // The tag's '>' is left out of the needle and looked up separately, so a title tag with
    // attributes is found too.
    const std::size_t open = ifind(page, "<title");
    if (open == std::string_view::npos) return {};
    const std::size_t text_start = page.find('>', open);
    if (text_start == std::string_view::npos) return {};
    const std::size_t close = ifind(page, "</title", text_start + 1);
    std::string_view text = page.substr(text_start + 1, close == std::string_view::npos ? 0 : close - text_start - 1);
    std::string folded;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A blank is only noted here and written before the next visible character, so none
            // leads or trails: "  Bad \r\n Gateway " becomes "Bad Gateway".
            blank = !folded.empty();
            continue;
        }
        if (blank) folded += ' ';
        blank = false;
        folded += c;
    }
    return folded;
}

// The first `max_chars` characters of `text`, "…" when some were left out.
std::string cut(std::string_view text, std::size_t max_chars) {
    std::string_view kept = truncate_chars(text, max_chars);
    return kept.size() == text.size() ? std::string(text) : std::string(kept) + "\u2026";
}

}  // namespace

std::string_view reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

std::string shown_error_body(long status, std::optional<std::string_view> content_type, std::string_view body) {
    if (truncate_chars(body, kShownBodyChars).size() == body.size()) return escape_control(body);
    if (is_html(content_type, body)) {
        const std::string title = page_title(body);
        // With no title, 502 gives "Bad Gateway (HTML page, 5120 bytes)"; a status missing from
        // the table, such as 418, gives just "(HTML page, 5120 bytes)".
        std::string name = title.empty() ? std::string(reason_phrase(status))
                                         : fmt::format("\"{}\"", escape_control(cut(title, kShownTitleChars)));
        return fmt::format("{}{}(HTML page, {} bytes)", name, name.empty() ? "" : " ", body.size());
    }
    // Cutting comes before escaping, so the limit counts the body's own characters and no escape
    // sequence is split; the size is that of the whole body.
    return fmt::format("{} ({} bytes)", escape_control(cut(body, kShownBodyChars)), body.size());
}

}  // namespace kestrix::net
