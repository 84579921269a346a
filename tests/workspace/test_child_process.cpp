/*
 * Checks how a child's raw output bytes become text, and how a child runs with no input, an added
 * variable and a program looked up by name.
 */
#include "workspace/child_process.h"

#include <gtest/gtest.h>

#include <string>

using namespace brenvik;

namespace {

TEST(ChildProcess, DecodesOutputText) {
    // Line ends become "\n" and malformed UTF-8 becomes U+FFFD. A cut but valid start such as E2
    // 82 yields one replacement, while C0 AF yields two and ED A0 80 three, one per byte.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain\n", "plain\n"},
        {"a\r\nb\rc\n", "a\nb\nc\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                  // truncated sequence at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x99\x82!", "\xF0\x9F\x99\x82!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_output_text(c.bytes), c.text) << c.bytes;
    }
}

TEST(ChildProcess, NullStdinExtraEnvironmentAndPathLookup) {
    ChildProcessOptions options;
    options.argv = {"sh", "-c", "cat; echo \"[$BRENVIK_CHILD_TEST]\""};
    options.null_stdin = true;  // cat sees end of input at once
    options.env = {{"BRENVIK_CHILD_TEST", "set"}};
    options.timeout = 10.0;
    const auto result = run_child_process(options);
    EXPECT_EQ(result.outcome, ChildProcessResult::Outcome::EXITED);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "[set]\n");

    // The remaining options are reused. A program that cannot be found is reported through the
    // outcome and error text.
    options.argv = {"brenvik-no-such-program"};
    const auto missing = run_child_process(options);
    EXPECT_EQ(missing.outcome, ChildProcessResult::Outcome::START_FAILED);
    EXPECT_FALSE(missing.error.empty());

    EXPECT_TRUE(find_executable("sh").has_value());
    EXPECT_FALSE(find_executable("brenvik-no-such-program").has_value());
}

}  // namespace
