#include "core/redact.h"
#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvik {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, MasksExactlyWhatItShould) {
    const Case& c = GetParam();
    EXPECT_EQ(redact(c.text, c.secrets), c.expected) << "input: " << c.text;
}

// Configured secrets and keyword/value pairs.
INSTANTIATE_TEST_SUITE_P(
    SecretsAndPairs, RedactTable,
    ::testing::Values(
        Case{"empty", "", {"abc"}, ""},
        Case{"plain_text_untouched", "Build finished in 3.2s — 0 warnings, ünïcödé ok", {}, "Build finished in 3.2s — 0 warnings, ünïcödé ok"},
        Case{"short_values_untouched", "token: 12345 and secret: abc", {}, "token: 12345 and secret: abc"},
        Case{"equals_value", "api_key=abc123def", {}, "api_key=***"},
        Case{"colon_double_quoted_keeps_closing_quote", "password: \"abcd1234\"", {}, "password=***\""},
        Case{"equals_counts_towards_six", "token=12345", {}, "token=***"},
        Case{"no_word_boundaries", "mytokenabcdef123", {}, "mytoken=***"},
        Case{"keyword_case_kept", "API_KEY: abcdefg", {}, "API_KEY=***"},
        Case{"keyword_variants", "api-key=aaaaaa apikey=bbbbbb private-key cccccc privatekey:dddddd passwd=eeeeee",
             {}, "api-key=*** apikey=*** private-key=*** privatekey=*** passwd=***"},
        Case{"line_feed_is_white_space", "password:\n   hunter22 next", {}, "password=*** next"},
        Case{"value_stops_at_other_characters", "secret=abcdef!ghi", {}, "secret=***!ghi"},
        Case{"bare_secret_without_keyword", "curl -H x sk-live-987 and again sk-live-987", {"sk-live-987"},
             "curl -H x *** and again ***"},
        Case{"secrets_in_given_order_empty_skipped", "abcdef", {"", "abc", "abcdef"}, "***def"},
        Case{"secret_then_pair", "api_key=sk-live-987", {"sk-live-987"}, "api_key=***"},
        Case{"invalid_utf8_survives", std::string("bad \xff\xfe byte token=abcdef1"), {},
             std::string("bad \xff\xfe byte token=***")}));

// Leaks of the keyword/value rule that the last step closes, and texts it
// must leave alone.
INSTANTIATE_TEST_SUITE_P(
    LeaksClosed, RedactTable,
    ::testing::Values(
        // The pair rule takes "Bearer" for the value and leaves the token.
        Case{"bearer_header", "Authorization: Bearer sk-abc123XYZ", {}, "Authorization=*** ***"},
        Case{"bearer_header_lower_case", "> authorization: bearer eyJhbGciOi.eyJzdWIi.sig_-x\n", {},
             "> authorization=*** ***\n"},
        // "Basic" has five letters, so the pair rule never matches.
        Case{"basic_header", "Authorization: Basic dXNlcjpwYXNzd29yZA==", {}, "Authorization: Basic ***"},
        Case{"proxy_basic_header", "Proxy-Authorization: Basic dXNlcjpw", {}, "Proxy-Authorization: Basic ***"},
        Case{"short_token_header", "Authorization: Token ab12", {}, "Authorization: Token ***"},
        Case{"token_header_already_masked", "Authorization: Token abcdef123", {}, "Authorization: Token=***"},
        Case{"curl_command", "curl -H 'Authorization: Bearer sk-abc123' https://x", {},
             "curl -H 'Authorization=*** ***' https://x"},
        // Quoted pairs: the pair rule stops at the quote after the key.
        Case{"json_pair", R"({"api_key": "sk-abc", "model": "bvk-small"})", {},
             R"({"api_key": "***", "model": "bvk-small"})"},
        Case{"python_repr_pair", "{'password': 'hunter2', 'user': 'bob'}", {}, "{'password': '***', 'user': 'bob'}"},
        Case{"prefixed_key_compact", R"({"client_secret":"s3cr3t"})", {}, R"({"client_secret":"***"})"},
        Case{"escaped_quote_in_value", R"({"password": "a\"b c"})", {}, R"({"password": "***"})"},
        Case{"json_inside_a_string", R"(body: "{\"api_key\": \"sk-abc\", \"n\": 1}")", {},
             R"(body: "{\"api_key\": \"***\", \"n\": 1}")"},
        Case{"quoted_authorization_header", R"({"Authorization": "Bearer sk-abc123"})", {},
             R"({"Authorization": "***"})"},
        Case{"empty_quoted_value_kept", R"({"api_key": "", "theme": "dark"})", {}, R"({"api_key": "", "theme": "dark"})"},
        Case{"unquoted_number_kept", R"({"max_tokens": 4096})", {}, R"({"max_tokens": 4096})"},
        Case{"prose_with_scheme_words_kept", "the token is valid; Basic auth is off; Bearer ok", {},
             "the token is valid; Basic auth is off; Bearer ok"}));

TEST(Redact, KeyNeverSurvivesInHeaderOrJsonForm) {
    const std::string key = "sk-Zq8+/x=9";
    for (const std::string& text : {"Authorization: Bearer " + key, "Authorization: Basic " + key,
                                    "{\"api_key\": \"" + key + "\"}", "{'token': '" + key + "'}"}) {
        EXPECT_EQ(redact(text, {key}).find("Zq8"), std::string::npos) << text;
        EXPECT_EQ(redact(text).find("Zq8"), std::string::npos) << "without the configured key: " << text;
    }
}

// Long values (a PEM key in a service-account file, a token pasted twice)
// are masked whole, and so is every secret after them.
TEST(Redact, LongQuotedValuesAndEverySecretAfterThem) {
    std::string pem = "-----BEGIN PRIVATE KEY-----";
    for (int line = 0; line < 40; ++line) pem += "\\n" + std::string(64, 'M');
    pem += "\\n-----END PRIVATE KEY-----\\n";
    const std::string huge(300000, 'z');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"pem_in_json", R"({"type": "service_account", "private_key": ")" + pem + R"(", "client_secret": "cs-123456"})"},
        {"escaped_json_in_a_string", R"(body: "{\"private_key\": \")" + pem + R"(\", \"token\": \"tk-987654\"}")"},
        {"single_quoted", "{'password': '" + huge + "', 'api_key': 'ak-555555'}"},
    };
    for (const auto& c : cases) {
        const std::string out = redact(c.text);
        EXPECT_EQ(out.find("MMMM"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("zzzz"), std::string::npos) << c.name;
        for (const char* later : {"cs-123456", "tk-987654", "ak-555555"}) {
            EXPECT_EQ(out.find(later), std::string::npos) << c.name << ": " << later;
        }
        EXPECT_LT(out.size(), 200u) << c.name;
    }
}

// When a search cannot finish, nothing after the point where it failed is
// shown: the rest of the text is masked.
TEST(Redact, MatchErrorMasksTheRestOfTheText) {
    const std::string text = "password: hunter2222\n{\"token\": \"tk-abcdef\"}";
    Regex::ScopedMatchLimit limit(1);
    const std::string out = redact(text, {"sk-configured"});
    EXPECT_EQ(out.find("hunter"), std::string::npos) << out;
    EXPECT_EQ(out.find("tk-abcdef"), std::string::npos) << out;
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "***");
    EXPECT_EQ(text.compare(0, out.size() - 3, out, 0, out.size() - 3), 0) << "the kept part is the text as it was";
}

}  // namespace
}  // namespace brenvik
