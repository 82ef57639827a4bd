#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(Text, ControlCharactersAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac", "plain text, caf\xc3\xa9 \xe2\x82\xac"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"line\r\nnext\ttab", "line\\x0d\\x0anext\\x09tab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"\xc2\x9b" "31m C1 CSI, \xc2\x85 NEL, \xc2\xa0 NBSP", "\\u009b31m C1 CSI, \\u0085 NEL, \xc2\xa0 NBSP"},
        {"\xff\xfe invalid \xc2", "\xff\xfe invalid \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrix
