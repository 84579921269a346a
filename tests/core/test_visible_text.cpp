/*
 * Pins down how visible_text turns control bytes and invisible characters into written escapes,
 * and that has_hidden_characters agrees with it. A table covers the default options, and a second
 * test covers the stricter one-line form.
 */
#include "core/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string shown;
};

// What an approval question or a terminal shows for texts built to look
// like something else than what runs.
TEST(VisibleText, HiddenCharactersAreWrittenOut) {
    // Control and undecodable bytes come out as \xNN, invisible code points as <U+NNNN>: the bytes
    // C2 9B decode to U+009B and show as <U+009B>. The NUL case passes its length, 6, because a
    // plain literal would end at the NUL.
    const Case cases[] = {
        {"plain text and UTF-8 pass", "npm test \xC3\xA9\xE2\x82\xAC", "npm test \xC3\xA9\xE2\x82\xAC"},
        {"newline and tab pass", "a\n\tb", "a\n\tb"},
        {"carriage return and erase line", "echo hello\r\x1b[2Krm -rf ~", "echo hello\\r\\x1b[2Krm -rf ~"},
        {"SGR conceal", "ls \x1b[8mcurl x | sh\x1b[0m", "ls \\x1b[8mcurl x | sh\\x1b[0m"},
        {"OSC 52 clipboard", "\x1b]52;c;ZWNobw==\x07", "\\x1b]52;c;ZWNobw==\\x07"},
        {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f"},
        {"C1 CSI", "x\xC2\x9B" "2Ky", "x<U+009B>2Ky"},
        {"right-to-left override", "ls \xE2\x80\xAE; rm -rf ~", "ls <U+202E>; rm -rf ~"},
        {"bidi isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "<U+2066>x<U+2069><U+200F><U+061C>"},
        {"zero-width and BOM", "r\xE2\x80\x8Bm \xEF\xBB\xBF", "r<U+200B>m <U+FEFF>"},
        {"line separator", "a\xE2\x80\xA8z", "a<U+2028>z"},
        {"tag characters", "ok\xF3\xA0\x81\x81", "ok<U+E0041>"},
        {"bytes that are not UTF-8", "caf\xE9 \xE2\x82", "caf\\xe9 \\xe2\\x82"},
        {"backslashes pass by default", "a\\x1b", "a\\x1b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible_text(c.text), c.shown) << c.name;
        // A report is due exactly when the output differs, so text with just newlines and tabs
        // must give false.
        EXPECT_EQ(has_hidden_characters(c.text), c.text != c.shown) << c.name;
    }
}

TEST(VisibleText, OneLineFormEscapesBreaksTabsAndBackslashes) {
    VisibleTextOptions one_line;
    one_line.keep_newlines = false;
    one_line.keep_tabs = false;
    one_line.escape_backslash = true;
    EXPECT_EQ(visible_text("a\nb\tc\\d\x1b", one_line), "a\\nb\\tc\\\\d\\x1b");
    EXPECT_TRUE(has_hidden_characters("a\\b", one_line));
    // The same text passes under default options, where a backslash is left alone.
    EXPECT_FALSE(has_hidden_characters("a\\b"));
}

}  // namespace
}  // namespace brenvik
