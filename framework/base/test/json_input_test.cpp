/*
 * Checks fw::parseJsonInput and fw::parseJsonRecords against their bounds. Nesting past 1000
 * levels and raw NUL bytes are refused with a message that starts with the name passed in. Other
 * bad input throws exactly what nlohmann::json::parse throws. parseJsonRecords refuses only the
 * too-deep records of an array, listing their indices, while a text that breaks a bound at its top
 * is refused whole.
 */
#include "fw/json_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

// levels arrays or objects, one inside the other, around inner.
std::string nested(size_t levels, bool objects, const std::string& inner = "1") {
    std::string text;
    // Each object level adds six bytes ({"a": and }) and each array level two, so this reserves
    // enough for either; nested(2, false) is "[[1]]".
    text.reserve(levels * 6 + inner.size());
    for (size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

// What parseJsonInput threw, or "" when it parsed text.
std::string refusal(const std::string& text) {
    try {
        (void)fw::parseJsonInput(text, "the text");
    } catch (const fw::JsonInputError& e) {
        // Only JsonInputError is caught here; any other exception ends the test as a failure.
        return e.what();
    }
    return "";
}

const std::string kTooDeep = "the text nests arrays and objects more than 1000 levels deep";

}  // namespace

TEST(JsonInput, DepthUpToTheBoundIsTakenBeyondItRefused) {
    struct Case {
        std::string text;
        std::string why;  // "" when taken
    };
    // Mixed nesting counts together, so 500 objects around 500 arrays is exactly 1000 levels and
    // is taken. The last case holds 5000 "[{}]" items but is only three levels deep.
    const std::vector<Case> cases = {
        {nested(1000, true), ""},
        {nested(1000, false), ""},
        {nested(500, true, nested(500, false)), ""},
        {nested(1001, true), kTooDeep},
        {nested(1001, false), kTooDeep},
        {nested(10000, true), kTooDeep},
        {nested(1000000, false), kTooDeep},
        // the bound counts nesting, not how many containers a text holds
        {"[" +
             [] {
                 std::string s;
                 for (int i = 0; i < 5000; ++i) s += "[{}],";
                 return s + "{}";
             }() +
             "]",
         ""},
    };
    for (const Case& c : cases) {
        // Only a 30-byte prefix and the size label each case, since some texts run to a million
        // bytes.
        SCOPED_TRACE(c.text.substr(0, 30) + " " + std::to_string(c.text.size()));
        EXPECT_EQ(refusal(c.text), c.why);
    }
    // What is taken is what nlohmann's own parser makes of it.
    const std::string deepest = nested(999, true, R"([1,2.5,"c",null,true])");
    // deepest is 999 objects around one array, 1000 levels in all.
    EXPECT_EQ(fw::parseJsonInput(deepest, "x"), json::parse(deepest));
}

TEST(JsonInput, RawNulByteRefusedWhereverItIs) {
    struct Case {
        std::string text;
        std::string why;
    };
    // Positions count from 1: in {"a":1} followed by a NUL, the NUL comes after the object's seven
    // bytes, at byte 8.
    const std::vector<Case> cases = {
        {std::string("\0{}", 3), "the text holds a NUL byte at byte 1"},
        {std::string("{\"a\":1}\0not json at all", 24), "the text holds a NUL byte at byte 8"},
        {std::string("{\"a\":\"b\0c\"}", 11), "the text holds a NUL byte at byte 8"},
        {std::string("{\"frame\":\"x\"}\0{\"frame\":\"y\"}", 27), "the text holds a NUL byte at byte 14"},
        // escaped, it is a character of a string like any other
        {R"({"a":"b\u0000c"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(refusal(c.text), c.why);
    }
    EXPECT_EQ(fw::parseJsonInput(R"({"a":"b\u0000c"})", "x")["a"].get<std::string>(), std::string("b\0c", 3));
}

TEST(JsonInput, TextThatIsNotJsonThrowsTheParsersOwnError) {
    // The second check makes sure our call threw at all, rather than letting a parse that
    // succeeded on both sides pass.
    for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "1e400"}) {
        SCOPED_TRACE(text);
        std::string theirs = "parsed";
        try {
            const json parsed = json::parse(text);
            theirs = parsed.dump();
        } catch (const json::exception& e) {
            theirs = e.what();
        }
        std::string ours = "parsed";
        try {
            (void)fw::parseJsonInput(text, "the text");
        } catch (const json::exception& e) {
            ours = e.what();
        }
        EXPECT_EQ(ours, theirs);
        EXPECT_NE(ours, "parsed");
    }
}

TEST(JsonInput, RecordsNestedTooDeepAreRefusedAloneInPlace) {
    const std::string first = R"({"uri":"a.jpg"})", last = R"({"uri":"c.jpg","n":[[1]]})";
    const std::string deepRecord = "{\"uri\":\"b.jpg\",\"x\":" + nested(2000, true) + ",\"y\":2}";
    // The records are first, deepRecord (2000 objects under "x"), a million arrays, 5, 999 arrays
    // and last; indices 1 and 2 are the ones past the bound.
    const std::string text = "[" + first + "," + deepRecord + "," + nested(1000000, false) + ",5," +
                             nested(999, false) + "," + last + "]";
    std::vector<size_t> deep;
    const json records = fw::parseJsonRecords(text, "the file", deep);
    EXPECT_EQ(deep, (std::vector<size_t>{1, 2}));
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0], json::parse(first));
    EXPECT_EQ(records[1]["uri"], "b.jpg");  // the record, without what lies beyond the bound
    EXPECT_EQ(records[3], 5);
    EXPECT_EQ(records[4], json::parse(nested(999, false)));  // 1000 levels with the file's array
    EXPECT_EQ(records[5], json::parse(last));

    // Cleared so that indices left by the call above can't fail the empty check below.
    deep.clear();
    EXPECT_EQ(fw::parseJsonRecords("[" + first + "]", "the file", deep), json::parse("[" + first + "]"));
    EXPECT_TRUE(deep.empty());
    // A text that is no array of records is refused whole.
    for (const std::string& whole : {nested(1001, true), std::string("[1]\0", 4)}) {
        try {
            (void)fw::parseJsonRecords(whole, "the file", deep);
            ADD_FAILURE() << "taken: " << whole.substr(0, 20);
        } catch (const fw::JsonInputError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("the file ", 0), 0u) << e.what();
        }
    }
}
