#include "core/json.h"

#include <gtest/gtest.h>

using namespace brenvik;

// Keys come out in the order they were added, not sorted, with a space after each comma and colon.
TEST(JsonText, OneLineForm) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = Json::array({1, 2.5, "x", nullptr, true});
    v["e"] = Json::object();
    v["l"] = Json::array();
    // A double with a whole value keeps its ".0", so it reads back as a double; the integer 1
    // above gets none.
    v["f"] = 120.0;
    v["t"] = 0.3;
    EXPECT_EQ(json_dumps_line(v),
              R"({"z": 1, "a": [1, 2.5, "x", null, true], "e": {}, "l": [], "f": 120.0, "t": 0.3})");
}

TEST(JsonText, StringEscapes) {
    // Everything beyond ASCII is escaped, while 0x7f is ASCII and stays raw. For the pair, U+1F600
    // less 0x10000 is 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give
    // de00. The byte 0xFF can't occur in UTF-8 and becomes U+FFFD instead of an error.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x80\x94", R"("\u2014")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // beyond U+FFFF: surrogate pair
        {"bad\xFF", R"("bad\ufffd")"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(json_dumps_line(Json(input)), expected);
    }
}

TEST(JsonText, SortedPrettyForm) {
    Json v = Json::object();
    v["theme"] = "dark";
    v["extra"] = Json::object();
    v["api_key"] = "";
    // The keys are given as b, a and y, x, so the expected text shows that sorting reaches every
    // level, also objects inside arrays. Array elements keep their order.
    v["nested"] = {{"b", 1}, {"a", Json::array({1, Json::object({{"y", 1}, {"x", 2}})})}};
    v["request_timeout"] = 120.0;
    v["name"] = "\xC3\xA5";
    EXPECT_EQ(json_dumps_sorted_pretty(v),
              "{\n"
              "  \"api_key\": \"\",\n"
              "  \"extra\": {},\n"
              "  \"name\": \"\\u00e5\",\n"
              "  \"nested\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      {\n"
              "        \"x\": 2,\n"
              "        \"y\": 1\n"
              "      }\n"
              "    ],\n"
              "    \"b\": 1\n"
              "  },\n"
              "  \"request_timeout\": 120.0,\n"
              "  \"theme\": \"dark\"\n"
              "}");
}

TEST(JsonText, Numbers) {
    // Doubles use the fewest digits that read back to the same value: 0.1 + 0.2 isn't the double
    // nearest to 0.3, so it needs all seventeen.
    const std::pair<Json, std::string> cases[] = {
        {Json(4096), "4096"}, {Json(-7), "-7"},       {Json(1e16), "1e+16"},
        {Json(1e-5), "1e-05"}, {Json(0.1 + 0.2), "0.30000000000000004"}, {Json(2.0), "2.0"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(json_dumps_line(value), expected);
    }
}

TEST(JsonText, ParseAndKinds) {
    // Malformed and empty text both give an empty optional, not an exception.
    EXPECT_FALSE(json_parse("{bad").has_value());
    EXPECT_FALSE(json_parse("").has_value());
    auto parsed = json_parse(R"({"b": 1, "a": [true]})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(json_dumps_line(*parsed), R"({"b": 1, "a": [true]})");  // insertion order kept
    EXPECT_EQ(json_kind_name(Json::array()), "array");
    EXPECT_EQ(json_kind_name(Json("x")), "string");
    EXPECT_EQ(json_kind_name(Json(nullptr)), "null");
    EXPECT_EQ(json_kind_name(Json(1)), "integer");
}

// Nesting from outside is bounded: a value nested deeper than the limit is
// refused at parse time (copying or writing it would overflow the stack).
TEST(JsonParse, NestingDepthIsBounded) {
    // Repeats one character on each side: depth 2 with square brackets around "1" gives [[1]].
    const auto nested = [](std::size_t depth, char open, char close, const std::string& inner) {
        return std::string(depth, open) + inner + std::string(depth, close);
    };
    std::string objects;
    // Each object level needs a key, which the helper above can't repeat, so this text is built by
    // hand, one level too deep.
    for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) objects += "{\"a\":";
    objects += "1" + std::string(MAX_JSON_DEPTH + 1, '}');
    // In the last case the real depth is one. Its escaped quote must not end the string, or the
    // brace after it would be counted as nesting.
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the limit", nested(MAX_JSON_DEPTH, '[', ']', "1"), true},
        {"arrays one deeper", nested(MAX_JSON_DEPTH + 1, '[', ']', "1"), false},
        {"objects one deeper", objects, false},
        {"hundred thousand deep", nested(100000, '[', ']', ""), false},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true},
    };
    for (const auto& c : cases) {
        const auto parsed = json_parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        // Accepted values are written too, so the writer is shown to cope with the deepest nesting
        // the parser lets through.
        if (parsed) {
            EXPECT_FALSE(json_dumps_line(*parsed).empty()) << c.name;
        }
    }
}

// Long texts are decoded by our own reader and short ones by the library's;
// both must agree with the library on every document, valid or not.
TEST(JsonParse, LongTextsReadAsTheLibraryReadsThem) {
    const std::string pad(70 * 1024, 'p');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"escapes", R"({"c": ")" + pad + R"(\n\t\"\\\/\b\f\r\u00e9\u20ac\ud83d\ude00 caf)" "\xC3\xA9" R"("})"},
        {"key order and a repeated key", R"({"z": 1, "c": ")" + pad + R"(", "a": 2, "z": 3})"},
        {"a long key", "{\"" + pad + R"(": [")" + pad + R"(", "short", {"k": ")" + pad + R"("}]})"},
        {"nul escape", R"([")" + pad + R"(\u0000"])"},
        {"raw control character", "[\"" + pad + "\t\"]"},
        {"unknown escape", R"([")" + pad + R"(\x41"])"},
        {"lone high surrogate", R"([")" + pad + R"(\ud83d"])"},
        {"lone low surrogate", R"([")" + pad + R"(\ude00"])"},
        {"short hex", R"([")" + pad + R"(\u12"])"},
        {"invalid UTF-8", "[\"" + pad + "\xFF\"]"},
        {"unterminated", R"([")" + pad},
        {"broken after the text", R"({"c": ")" + pad + R"(" "d": 1})"},
    };
    for (const auto& c : cases) {
        const Json expected = Json::parse(c.text, nullptr, false);
        const auto parsed = json_parse(c.text);
        ASSERT_EQ(parsed.has_value(), !expected.is_discarded()) << c.name;
        if (parsed) {
            EXPECT_TRUE(*parsed == expected) << c.name;
            EXPECT_EQ(parsed->dump(), expected.dump()) << c.name;  // members in the same order
        }
    }
}

TEST(JsonValues, TextFormAndTruthiness) {
    // Strings come back bare, without quotes; other values become compact JSON with no spaces and
    // with UTF-8 left unescaped. Zero, false, null and empty strings, arrays and objects are
    // falsy. The value 1 << 63 is one more than a signed 64-bit integer can hold.
    const struct {
        Json value;
        const char* text;
        bool truthy;
    } cases[] = {
        {"plain \xc3\xa9", "plain \xc3\xa9", true},
        {"", "", false},
        {42, "42", true},
        {0, "0", false},
        {std::uint64_t{1} << 63, "9223372036854775808", true},
        {1.5, "1.5", true},
        {0.0, "0.0", false},
        {false, "false", false},
        {true, "true", true},
        {nullptr, "null", false},
        {Json::array(), "[]", false},
        {Json::array({"\xc3\xa9", 1}), "[\"\xc3\xa9\",1]", true},
        {Json::object(), "{}", false},
        {Json{{"b", 1}, {"a", 2}}, "{\"b\":1,\"a\":2}", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_or_json(c.value), c.text) << c.text;
        EXPECT_EQ(json_truthy(c.value), c.truthy) << c.text;
    }
}
