/*
 * Checks small text helpers against tables of input and expected output: trimming by ASCII or
 * Unicode white space, printing doubles, and the label for thinking time. The functions are
 * independent of each other and keep no state between calls.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include <limits>

namespace brenvik {
namespace {

TEST(Text, TrimmingAsciiAndUnicode) {
    struct Case {
        std::string_view in, ascii, unicode;
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t\n\r\f\v", "", ""},
        {"  a b  ", "a b", "a b"},
        {"\nline\n", "line", "line"},
        // No-break space, line separator and ideographic space count only as Unicode space.
        {"\xC2\xA0x\xE2\x80\xA8", "\xC2\xA0x\xE2\x80\xA8", "x"},
        {" \xE3\x80\x80 mixed\xE2\x80\x8A ", "\xE3\x80\x80 mixed\xE2\x80\x8A", "mixed"},
        // A letter that ends in the same continuation byte as a space stays.
        {"\xC3\xA0", "\xC3\xA0", "\xC3\xA0"},
        // A broken sequence at an end is no space.
        {" \xE2\x80 ", "\xE2\x80", "\xE2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_ascii(c.in), c.ascii) << c.in;
        EXPECT_EQ(trim_unicode(c.in), c.unicode) << c.in;
        // Blankness follows the ASCII rule, so text made only of Unicode spaces does not count as
        // blank.
        EXPECT_EQ(is_blank(c.in), c.ascii.empty()) << c.in;
    }
}

TEST(Text, FloatTextIsTheShortestFormThatReadsBack) {
    // Plain notation holds from 0.0001 up to 1e15, while 1.5e-5 and 1e16 switch to an exponent of
    // at least two digits. Whole numbers keep ".0".
    const std::pair<double, const char*> cases[] = {
        {120.0, "120.0"}, {60.0, "60.0"},     {1.0, "1.0"},         {0.5, "0.5"},
        {0.25, "0.25"},   {0.1, "0.1"},       {0.0, "0.0"},         {-2.5, "-2.5"},
        {2.0, "2.0"},     {0.0001, "0.0001"}, {1.5e-5, "1.5e-05"},  {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},         {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(float_text(number), text);
}

TEST(Text, ThoughtLabelInWholeSecondsAtLeastOne) {
    // 11.6 rounds to 12, and the minimum of 1 catches 0.4 and -3.0. NaN needs care, since
    // comparisons such as "less than 1" are false for it.
    const std::pair<double, const char*> cases[] = {
        {0.0, "Thought for 1 s"}, {0.4, "Thought for 1 s"}, {11.6, "Thought for 12 s"}, {-3.0, "Thought for 1 s"},
        {std::nan(""), "Thought for 1 s"}, {125.0, "Thought for 125 s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(thought_label(seconds), text) << seconds;
}

}  // namespace
}  // namespace brenvik
