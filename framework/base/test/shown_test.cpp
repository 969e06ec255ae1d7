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

TEST(Shown, ControlCharactersEscapedAsJsonAfterTheCut) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string at(199, 'a');
    const std::vector<Case> cases = {
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
        {"\b\f\x1b[31m", "\\u0008\\u000c\\u001b[31m"},
        // a forged status line stays on the line that shows it
        {"x\n{\"state\":12}\n.jpg", "x\\n{\"state\":12}\\n.jpg"},
        // backslashes stay, so text shown twice reads the same
        {"C:\\dir\\n", "C:\\dir\\n"},
        {"a\\nb", "a\\nb"},
        // bytes from 0x20 up, but 0x7F, are kept: UTF-8 whole
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9b\xb8 ~", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9b\xb8 ~"},
        // but for U+0085, U+2028 and U+2029, which some readers take for line ends
        {"x\xc2\x85{\"state\":12}\xe2\x80\xa8y\xe2\x80\xa9", "x\\u0085{\"state\":12}\\u2028y\\u2029"},
        {"\xc2\xa0\xe2\x80\xa6\xe2\x80\xaa\xc2\x84", "\xc2\xa0\xe2\x80\xa6\xe2\x80\xaa\xc2\x84"},
        // a character cut by the 200 bytes is no line end
        {std::string(199, 'a') + "\xe2\x80\xa8", std::string(199, 'a') + "\xe2..."},
        // cut first: 200 bytes of the input, then escaped
        {at + "\n" + "b", at + "\\n..."},
        {at + "b\n", at + "b..."},
        {std::string(300, '\n'),
         [] {
             std::string out;
             for (int i = 0; i < 200; ++i) out += "\\n";
             return out + "...";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " " + std::to_string(c.text.size()));
        EXPECT_EQ(fw::shown(c.text), c.expected);
        EXPECT_EQ(fw::shown(fw::shown(c.text)).substr(0, 200), fw::shown(c.text).substr(0, 200));
    }
    EXPECT_EQ(fw::shown("a\tb", true), "a\\tb...");
}

TEST(Shown, EveryAsciiByteReadsBackThroughAJsonParser) {
    // Quotes and backslashes are no control characters: JSON would escape them, the helper does not.
    for (int c = 0; c < 0x80; ++c) {
        if (c == '"' || c == '\\') continue;
        const std::string text(1, static_cast<char>(c));
        const std::string shown = fw::shown(text);
        SCOPED_TRACE(c);
        EXPECT_EQ(shown.find_first_of(std::string("\n\r\x7f\0", 4)), std::string::npos);
        const nlohmann::json read = nlohmann::json::parse("\"" + shown + "\"", nullptr, false);
        ASSERT_TRUE(read.is_string()) << shown;
        EXPECT_EQ(read.get<std::string>(), text);
    }
}

TEST(Shown, AnswerTextsAreCutButNotEscaped) {
    const std::string at(200, 'a');
    EXPECT_EQ(fw::cut("a\tb\n"), "a\tb\n");
    EXPECT_EQ(fw::cut("a\tb", true), "a\tb...");
    EXPECT_EQ(fw::cut(at + "\n"), at + "...");
    EXPECT_EQ(fw::cut(std::string("\x7f\x01", 2)), std::string("\x7f\x01", 2));
    // escaping alone keeps the length of a text without control characters
    EXPECT_EQ(fw::escaped(at + at), at + at);
    EXPECT_EQ(fw::escaped("\t"), "\\t");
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
