// Reading and writing text in the file's own encoding: detection, a lossless
// round trip of every Windows-1252 byte, and characters it cannot hold.

#include "core/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

TEST(TextEncoding, UtfEightUnlessTheBytesAreNot) {
    // cut says that the bytes end where a read stopped, so a sequence may continue in the next
    // one. "caf\xC3" is then still UTF-8, but at the end of a file it is not. The flag excuses
    // only the end: \xC3 followed by "(" is broken either way.
    const struct {
        const char* what;
        std::string bytes;
        bool cut;
        TextEncoding expected;
    } cases[] = {
        {"ASCII", "plain\n", false, TextEncoding::UTF8},
        {"UTF-8", "caf\xC3\xA9\n", false, TextEncoding::UTF8},
        {"Latin-1", "caf\xE9\n", false, TextEncoding::WINDOWS_1252},
        {"a sequence cut at the end of the file", "caf\xC3", false, TextEncoding::WINDOWS_1252},
        {"a sequence cut at the end of a read", "caf\xC3", true, TextEncoding::UTF8},
        {"a broken sequence inside a read", "caf\xC3(\n", true, TextEncoding::WINDOWS_1252},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_encoding(c.bytes, c.cut), c.expected) << c.what;
}

TEST(TextEncoding, EveryWindows1252ByteComesBackAsItWas) {
    std::string all;
    // The range includes 0x81 and the few other bytes Windows-1252 leaves undefined; they too must
    // decode to something that encodes back.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string text = decode_text(all, TextEncoding::WINDOWS_1252);
    // 0x80 must become the euro sign, which separates this encoding from Latin-1.
    EXPECT_EQ(decode_text("caf\xE9 \x80 \x93x\x94", TextEncoding::WINDOWS_1252),
              "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D");
    const EncodedText back = encode_text(text, TextEncoding::WINDOWS_1252);
    EXPECT_EQ(back.bytes, all);
    EXPECT_EQ(back.unencodable, "");
}

TEST(TextEncoding, CharactersTheEncodingCannotHoldAreNamedOnce) {
    const EncodedText latin = encode_text("a\xE2\x86\x92" "b\xC4\x81\xE2\x86\x92\xC3\xA9", TextEncoding::WINDOWS_1252);
    // Each lost character leaves one "?", three here, while the list below names the arrow once,
    // in order of first appearance.
    EXPECT_EQ(latin.bytes, "a?b??\xE9");
    EXPECT_EQ(latin.unencodable, "\xE2\x86\x92\xC4\x81");
    const EncodedText utf8 = encode_text("a\xE2\x86\x92", TextEncoding::UTF8);
    EXPECT_EQ(utf8.bytes, "a\xE2\x86\x92");
    EXPECT_EQ(utf8.unencodable, "");
}

}  // namespace
}  // namespace brenvik
