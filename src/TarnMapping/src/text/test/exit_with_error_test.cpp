#include "zel_text/exit_with_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;

// The compact text keeps every value, and holds no byte that a reader could
// take for a line end: U+0085, U+2028 and U+2029 are escaped as \u escapes.
TEST(CompactJson, LineEndCharactersEscapedTheValueKept) {
    const std::string nel = "\xC2\x85", ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
    struct Case {
        json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {json{{"uri", "a" + ls + "{\"state\":12}" + ps + "b" + nel + "c"}},
         R"({"uri":"a\u2028{\"state\":12}\u2029b\u0085c"})"},
        {json{{"k" + ls, json::array({nel + nel, "\\" + ps})}}, R"({"k\u2028":["\u0085\u0085","\\\u2029"]})"},
        // other characters of two and three bytes stay as they are
        {json{{"m", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA6 \xE2\x82\xAC"}},
         "{\"m\":\"caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA6 \xE2\x82\xAC\"}"},
        {json{{"n", "\n\x01"}}, R"({"n":"\n\u0001"})"},
    };
    for (const Case& c : cases) {
        const std::string text = zel::text::compactJson(c.value);
        EXPECT_EQ(text, c.text);
        for (const std::string& raw : {nel, ls, ps}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
        EXPECT_EQ(json::parse(text), c.value);
    }
    // Invalid UTF-8 is replaced, not thrown on, as before.
    EXPECT_EQ(zel::text::compactJson(json{{"x", "\xE2\x80"}}), "{\"x\":\"\xEF\xBF\xBD\"}");
}
