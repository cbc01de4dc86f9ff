#include "platform/json.h"

#include <gtest/gtest.h>

// A value from the store never ends its string early or breaks the file's syntax.
TEST(JsonQuote, EscapesWhatWouldEndOrBreakTheString) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\t", "\"line\\u000abreak\\u0009\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},   // UTF-8 passes as it is
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(json_quote(in), out) << in;
}
