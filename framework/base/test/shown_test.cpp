#include "fw/shown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// The parser's own message for a text it refuses.
std::string parserMessage(const std::string& text) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text);
        ADD_FAILURE() << "parsed: " << parsed.dump().substr(0, 100);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(Shown, WholeUpTo200BytesElseCut) {
    struct Case {
        std::string text;
        bool cut;
        std::string expected;
    };
    const std::string at(200, 'a');
    const std::vector<Case> cases = {
        {"", false, ""},
        {"abc", false, "abc"},
        {at, false, at},
        {at + "b", false, at + "..."},
        {std::string(1 << 20, 'c'), false, std::string(200, 'c') + "..."},
        {"abc", true, "abc..."},
        {at + "b", true, at + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " " + std::to_string(c.text.size()));
        EXPECT_EQ(fw::shown(c.text, c.cut), c.expected);
    }
}

TEST(Shown, ParserMessagesKeepTheirFormWithTheQuotedTokenCut) {
    const std::string big(size_t{15} << 20, 'C');
    const std::string digits = "1" + std::string(1000000, '0');
    struct Case {
        std::string text;      // given to the parser
        std::string expected;  // its message as shown
    };
    const std::vector<Case> cases = {
        {"\"" + big,
         "[json.exception.parse_error.101] parse error at line 1, column 15728642: syntax error while parsing value - "
         "invalid string: missing closing quote; last read: '\"" +
             std::string(199, 'C') + "...'"},
        {"[" + digits + "]",
         "[json.exception.out_of_range.406] number overflow parsing '" + digits.substr(0, 200) + "...'"},
        {"{\"" + big,
         "[json.exception.parse_error.101] parse error at line 1, column 15728643: syntax error while parsing object "
         "key - invalid string: missing closing quote; last read: '\"" +
             std::string(199, 'C') + "...'; expected string literal"},
        // short quotes and messages without one stay whole
        {"[1e400]", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"x", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
              "invalid literal; last read: 'x'"},
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const std::string message = parserMessage(c.text);
        EXPECT_EQ(fw::shownParserMessage(message), c.expected);
    }
}
