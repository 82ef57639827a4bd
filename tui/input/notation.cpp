#include "tui/input/notation.hpp"

namespace kestrix::tui {

// The notation itself follows in the next change.
Result<Key> parse_key(std::string_view) { return fail(Error::config("key notation not read yet")); }
std::string key_name(const Key&) { return {}; }

}  // namespace kestrix::tui
