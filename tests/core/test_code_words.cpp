// Identifiers split the way code is written, for the full-text index and the
// queries made from requests alike.

#include "core/code_words.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(CodeWords, IdentifierParts) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"parseHttpHeader", {"parse", "http", "header"}},
        {"ParseHTTPHeader", {"parse", "http", "header"}},
        {"HTTPServer", {"http", "server"}},
        {"snake_case_name", {"snake", "case", "name"}},
        {"SCREAMING_CASE", {"screaming", "case"}},
        {"__init__", {"init"}},
        {"utf8Decode", {"utf8", "decode"}},
        {"HTTP2Server", {"http2", "server"}},
        {"base64_encode", {"base64", "encode"}},
        {"sha256sum", {"sha256sum"}},
        {"x", {"x"}},
        {"___", {}},
        {"caf\xC3\xA9Menu", {"caf\xC3\xA9", "menu"}},  // other scripts stay inside their part
    };
    for (const auto& [id, parts] : cases) EXPECT_EQ(identifier_parts(id), parts) << id;
}

TEST(CodeWords, TextKeepsWholeIdentifiersAfterTheirParts) {
    EXPECT_EQ(code_words("def parseHttpHeader(raw_line):"), "def parse http header parsehttpheader raw line rawline");
    EXPECT_EQ(code_words("src/http/parser.py"), "src http parser py");
    EXPECT_EQ(code_words("a_b%c -- 42"), "a b ab c 42");  // punctuation is never a word
    EXPECT_EQ(code_words(""), "");
    // A cut never splits a character.
    EXPECT_EQ(code_words("ab \xC3\xA9", 4), "ab");
    EXPECT_EQ(code_words("abcdef", 3), "abc");
}

}  // namespace
}  // namespace brenvik
