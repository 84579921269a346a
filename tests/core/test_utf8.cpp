/*
 * Checks the UTF-8 functions against tables of byte strings and expected results. The cases cover
 * validation, repair, the length of one sequence, prefixes, counting, decoding and finding where
 * an unfinished sequence starts. Two ways of treating broken bytes run through them: repair by
 * default writes one U+FFFD per maximal subpart, while counting, prefixes and decoding take broken
 * bytes one at a time.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brenvik;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidatesReplacesAndDropsBrokenSequences) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
        // One U+FFFD stands for the longest run that could still have begun a valid sequence, so
        // E2 82 before "(x" gives one, not two. ED A0 80 gives three, because A0 may not follow ED
        // and each byte is then broken by itself.
        std::string per_subpart;
        std::string per_byte;
        std::string dropped;
    } cases[] = {
        {"empty", "", true, "", "", ""},
        {"ascii past a word", "0123456789abcdef!", true, "0123456789abcdef!", "0123456789abcdef!",
         "0123456789abcdef!"},
        {"two three four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
        {"edges U+D7FF U+E000 U+10FFFF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true,
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"overlong two bytes", "\xC0\xAF", false, R + R, R + R, ""},
        {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R, R + R + R, ""},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R, R + R + R + R, ""},
        {"surrogate after ascii words", "0123456789abcdef\xED\xA0\x80", false, "0123456789abcdef" + R + R + R,
         "0123456789abcdef" + R + R + R, "0123456789abcdef"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R, ""},
        {"lead F5", "\xF5\x80", false, R + R, R + R, ""},
        {"truncated tail", "a\xE2\x82", false, "a" + R, "a" + R + R, "a"},
        {"truncated four-byte tail", "\xF0\x9F\x99", false, R, R + R + R, ""},
        {"cut off before ascii", "\xE2\x82(x", false, R + "(x", R + R + "(x", "(x"},
        {"cut off before a lead", "\xE2\xC3\xA9", false, R + "\xC3\xA9", R + "\xC3\xA9", "\xC3\xA9"},
        {"lone continuation", "\x80x\xBF", false, R + "x" + R, R + "x" + R, "x"},
        {"bytes never used", "\xFF\xFE", false, R + R, R + R, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_replace_invalid(c.bytes), c.per_subpart);
        EXPECT_EQ(utf8_replace_invalid(c.bytes, Utf8Replacement::PerByte), c.per_byte);
        EXPECT_EQ(utf8_drop_invalid(c.bytes), c.dropped);
    }
}

// Length 0 marks a broken sequence, and subpart then tells how many bytes belong to it. F0 9F
// before "(" gives 2; E0 9F BF gives 1, since 9F is too low to follow E0.
TEST(Utf8, SequenceLengthGivesTheMaximalSubpart) {
    const struct {
        std::string bytes;
        std::size_t length;
        std::size_t subpart;  // checked when length is 0
    } cases[] = {
        {"A", 1, 0},
        {"\xC3\xA9", 2, 0},
        {"\xF0\x9F\x99\x82", 4, 0},
        {"\xF0\x9F\x99", 0, 3},
        {"\xF0\x9F(", 0, 2},
        {"\xE0\x9F\xBF", 0, 1},
        {"\x80", 0, 1},
    };
    for (const auto& c : cases) {
        std::size_t subpart = 0;
        EXPECT_EQ(utf8_sequence_length(c.bytes, 0, subpart), c.length) << c.bytes;
        if (c.length == 0) {
            EXPECT_EQ(subpart, c.subpart) << c.bytes;
        }
    }
}

// The limit is in code points but the cut is in bytes: 11 code points of ten digits plus a euro
// sign are 13 bytes. E2 82 uses up a limit of 2, although repair would replace the pair once.
TEST(Utf8, PrefixCountsCodePoints) {
    const struct {
        std::string text;
        std::size_t n;
        std::string prefix;
    } cases[] = {
        {"hello", 0, ""},
        {"hello", 10, "hello"},
        {"abcdefghij", 9, "abcdefghi"},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"\xF0\x9F\x99\x82\xF0\x9F\x99\x82", 1, "\xF0\x9F\x99\x82"},
        {"0123456789\xE2\x82\xAC!", 11, "0123456789\xE2\x82\xAC"},
        {"\xFF\xC3\xA9z", 2, "\xFF\xC3\xA9"},  // a broken byte counts as one
        {"\xE2\x82xy", 2, "\xE2\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.n), c.prefix) << c.text << " / " << c.n;
    }
}

TEST(Utf8, LengthCountsAsPrefixDoes) {
    const struct {
        std::string text;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"h\xC3\xA9llo", 5},
        {"\xF0\x9F\x99\x82\xF0\x9F\x99\x82", 2},
        {"0123456789abcdefghij\xE2\x82\xAC!", 22},  // whole ASCII words, then the rest
        {"\xFF\xC3\xA9z", 3},
        {"\xE2\x82xy", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
        // Together these two checks make the length the smallest limit that keeps the whole text.
        // An empty text is left out of the second one, because 0 - 1 would wrap around to a huge
        // limit.
        EXPECT_EQ(utf8_prefix(c.text, c.length), c.text) << c.text;
        if (c.length > 0) {
            EXPECT_LT(utf8_prefix(c.text, c.length - 1).size(), c.text.size()) << c.text;
        }
    }
}

TEST(Utf8, DecodesCodePointsAndBrokenBytesOneByOne) {
    const struct {
        std::string bytes;
        std::vector<char32_t> code_points;
    } cases[] = {
        {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82", {0x41, 0xE9, 0x20AC, 0x1F642}},
        {"\xE2\x82(", {0xFFFD, 0xFFFD, '('}},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> seen;
        // The loop has no step of its own: utf8_decode moves i past what it read. It must advance
        // on broken bytes too, or the loop would not end.
        for (std::size_t i = 0; i < c.bytes.size();) {
            seen.push_back(utf8_decode(c.bytes, i));
        }
        EXPECT_EQ(seen, c.code_points) << c.bytes;
    }
}

// Only a sequence that later bytes could still finish is held back, so E2 82 after "a" leaves 1
// byte complete. FF can't be finished by more input and counts as complete.
TEST(Utf8, CompletePrefixHoldsBackAnOpenSequence) {
    const struct {
        std::string bytes;
        std::size_t complete;
    } cases[] = {
        {"", 0},
        {"ab", 2},
        {"a\xC3", 1},
        {"a\xE2\x82", 1},
        {"a\xE2\x82\xAC", 4},
        {"\xF0\x9F\x99", 0},
        {"\xF0\x9F\x99\x82", 4},
        {"a\x80", 2},  // a stray continuation byte: nothing to wait for
        {"a\xFF", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_complete_prefix(c.bytes), c.complete) << c.bytes;
    }
}

}  // namespace
