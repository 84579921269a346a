// Patch application on text: unified diffs, loose diffs, search/replace.

#include "agent/patch.h"
#include "agent/patch_p.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <climits>

namespace brenvik {
namespace {

using detail::_apply_unified_diff;
using detail::_apply_loose_diff;
using detail::_parse_hunk_old_start;
using detail::_apply_search_replace;

// One table row: `diff` applied to `old_text` must give `expected`. The rows are plain strings, so
// a new case needs a new row and no new test body.
struct DiffCase {
    // Becomes the last part of the test's name through the lambda that closes the table. gtest
    // accepts letters, digits and underscores there and wants the names unique within the suite,
    // so a space or a repeated name stops the test program before it runs a test.
    const char* name;
    std::string old_text;
    std::string diff;
    // The complete text after patching, final line break included. That last byte is what tells a
    // no-newline marker after an added line ("a\nc") from one after a removed line ("a\nc\n").
    std::string expected;
};

// Holds no state; it ties the rows to the body below, so that each row runs, is filtered and
// reports as a test of its own.
class UnifiedDiffTest : public ::testing::TestWithParam<DiffCase> {};

// A row whose diff is refused fails as well, because the exception is not caught here. Diffs that
// must be refused belong in the tests with try blocks further down.
TEST_P(UnifiedDiffTest, AppliesToOldText) {
    const DiffCase& c = GetParam();
    EXPECT_EQ(_apply_unified_diff(c.old_text, c.diff), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedDiffTest,
    ::testing::Values(
        DiffCase{"ReplaceMiddleLine", "a\nb\nc\n", "@@ -2,1 +2,1 @@\n-b\n+B\n", "a\nB\nc\n"},
        DiffCase{"HeaderWithoutCounts", "a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n"},
        DiffCase{"GitFileHeadersIgnored", "a\nb\nc\n",
                 "diff --git a/f.txt b/f.txt\nindex 1234567..89abcde 100644\n--- a/f.txt\n+++ b/f.txt\n"
                 "@@ -2,1 +2,1 @@\n-b\n+B\n",
                 "a\nB\nc\n"},
        DiffCase{"CrLfKeptOnOldLinesAddedLinesGetLf", "a\r\nb\r\n", "@@ -1,1 +1,1 @@\n-a\n+z\n", "z\nb\r\n"},
        DiffCase{"BareCrTerminatorKept", "a\rb\rc\r", "@@ -2 +2 @@\n-b\n+B\n", "a\rB\nc\r"},
        DiffCase{"EmptyOldText", "", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
        DiffCase{"NoNewlineMarkers", "a\nb",
                 "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n", "a\nc"},
        DiffCase{"MarkerAfterRemovedLineIsInert", "a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+c\n",
                 "a\nc\n"},
        DiffCase{"MarkerAfterContextLine", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n",
                 "A\nb"},
        DiffCase{"OverlappingHunkAppliesAfterPrevious", "a\nb\nc\nd\n",
                 "@@ -1,2 +1,2 @@\n-a\n+A\n b\n@@ -1,1 +1,1 @@\n-c\n+C\n", "A\nb\nC\nd\n"},
        DiffCase{"TwoHunksInOrder", "1\n2\n3\n4\n5\n6\n", "@@ -2 +2 @@\n-2\n+two\n@@ -5 +5 @@\n-5\n+five\n",
                 "1\ntwo\n3\n4\nfive\n6\n"},
        // Only a "--- "/"+++ " pair right before a hunk header is a file header.
        DiffCase{"RemovedLineLookingLikeHeaderIsRemoved", "a\n-- sig\nb\n", "@@ -1,3 +1,2 @@\n a\n--- sig\n b\n",
                 "a\nb\n"},
        DiffCase{"AddedLineLookingLikeHeaderIsAdded", "a\n", "@@ -1 +1,2 @@\n a\n+++ x\n", "a\n++ x\n"},
        // An old count of zero is a pure insertion after old line N.
        DiffCase{"PureInsertionAfterLine", "a\nb\nc\n", "@@ -2,0 +3 @@\n+x\n", "a\nb\nx\nc\n"},
        DiffCase{"PureInsertionAtStart", "a\n", "@@ -0,0 +1 @@\n+x\n", "x\na\n"},
        DiffCase{"PureInsertionAtEnd", "a\nb\n", "@@ -2,0 +3,2 @@\n+x\n+y\n", "a\nb\nx\ny\n"},
        DiffCase{"PureDeletion", "a\nb\nc\n", "@@ -2 +1,0 @@\n-b\n", "a\nc\n"},
        DiffCase{"OtherLinesActAsContext", "q\nb\n", "@@ -1,2 +1,3 @@\nq\n+x\n", "q\nx\nb\n"},
        DiffCase{"EmptyDiffLineIsContext", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "a\n\nB\n"},
        DiffCase{"DiffWithCrLfLines", "a\nb\n", "@@ -2 +2 @@\r\n-b\r\n+B\r\n", "a\nB\n"},
        DiffCase{"DiffWithBareCrLines", "a\n", "@@ -1 +1 @@\r-a\r+z\r", "z\n"},
        DiffCase{"LinesBeforeFirstHunkSkipped", "a\nb\n", "junk\n+not added\n@@ -2 +2 @@\n-b\n+B\n", "a\nB\n"},
        DiffCase{"StartPastEndAppends", "a\n", "@@ -10,1 +10,1 @@\n+z\n", "a\nz\n"},
        DiffCase{"NegativeStartClampsToZero", "a\n", "@@ --5 +1 @@\n+z\n", "z\na\n"},
        DiffCase{"HugeStartSaturates", "a\n", "@@ -99999999999999999999999 +1 @@\n+z\n", "a\nz\n"},
        DiffCase{"NoHunkFallsBackToLoose", "a\nb\nc\n", "--- a/f\n+++ b/f\n-b\n+B\n", "a\nB\nc\n"},
        // Stale line numbers: the hunk's lines are found at the one place
        // that holds them, before or after the stated start.
        DiffCase{"StaleStartAfterTheLines", "a\nb\nc\nd\n", "@@ -3 +3 @@\n-b\n+B\n", "a\nB\nc\nd\n"},
        DiffCase{"StaleStartBeforeTheLines", "1\n2\n3\n4\n5\n6\n7\n8\n", "@@ -2,3 +2,3 @@\n 5\n-6\n+six\n 7\n",
                 "1\n2\n3\n4\n5\nsix\n7\n8\n"},
        DiffCase{"StaleInsertionWithContext", "a\nb\nc\n", "@@ -9,2 +9,3 @@\n a\n+x\n b\n", "a\nx\nb\nc\n"},
        DiffCase{"HunksOutOfOrder", "1\n2\n3\n4\n5\n6\n", "@@ -5 +5 @@\n-5\n+five\n@@ -2 +2 @@\n-2\n+two\n",
                 "1\ntwo\n3\n4\nfive\n6\n"},
        DiffCase{"ByteOrderMarkKept", "\xEF\xBB\xBF" "a\nb\n", "@@ -1 +1 @@\n-a\n+A\n", "\xEF\xBB\xBF" "A\nb\n"},
        // A diff of the raw file carries the mark on the first line of each
        // side; the result still has a single mark in front.
        DiffCase{"ByteOrderMarkInTheDiff", "\xEF\xBB\xBF" "x \n\n",
                 "@@ -1,2 +1,3 @@\n-\xEF\xBB\xBF" "x \n+\xEF\xBB\xBF" "top\n+x \n \n", "\xEF\xBB\xBF" "top\nx \n\n"},
        DiffCase{"ByteOrderMarkOnTheRemovedLine", "\xEF\xBB\xBF" "a\nb\n", "@@ -1 +1 @@\n-\xEF\xBB\xBF" "a\n+\xEF\xBB\xBF" "A\n",
                 "\xEF\xBB\xBF" "A\nb\n"},
        DiffCase{"TrailingBlankLinesAfterHunk", "a\nb\n", "@@ -1 +1 @@\n-a\n+A\n\n\n", "A\nb\n"}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

// A header without a readable old start must raise an error rather than be skipped, or its lines
// would silently get lost. Comparing the whole message also shows that the quoted header comes
// without its line break.
TEST(UnifiedDiff, MalformedHeaderQuotesWholeLine) {
    for (const std::string header : {"@@", "@@ -x,1 +1 @@", "@@@ no start"}) {
        try {
            _apply_unified_diff("a\n", header + "\n+z\n");
            // Reached when nothing was thrown. Without it a header that is wrongly accepted would
            // let the test pass.
            ADD_FAILURE() << header;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Malformed hunk header: '" + header + "'");
        }
    }
}

// Hunks whose lines are not at exactly one free place in the file fail and
// say what the file holds instead, so that the model can retry.
TEST(UnifiedDiff, MismatchNamesFirstDifferenceAndClosestCandidate) {
    const struct {
        const char* old_text;
        const char* diff;
        // Pieces that must each occur somewhere in the message. Their order is not checked, so a
        // row can pin the part it is about without repeating the full text.
        std::vector<std::string> parts;
    } cases[] = {
        {"a\nb\n", "@@ -1,2 +1,3 @@\n x\n+new\n y\n",
         {"patch_file: hunk 1 (@@ -1,2 +1,3 @@) does not match the file: line 1 is 'a' where the hunk expects 'x'. "
          "None of its context or removed lines occurs in the file."}},
        {"a\nb\nc\nd\ne\n", "@@ -1,3 +1,3 @@\n b\n-c\n+C\n x\n",
         {"line 1 is 'a' where the hunk expects 'b'.",
          "The closest candidate is at line 2 (2 of 3 lines match there): line 4 is 'd' where the hunk expects 'x'."}},
        {"x\nb\nx\nb\nc\n", "@@ -5 +5 @@\n-b\n+B\n",
         {"line 5 is 'c' where the hunk expects 'b'.", "Its lines occur at 2 places (lines 2 and 4)"}},
        {"a\n", "@@ -1 +1,3 @@\n a\n b\n+c\n", {"the file ends after line 1 where the hunk expects 'b'"}},
        {"", "@@ -1 +1 @@\nq\n", {"the file ends after line 0 where the hunk expects 'q'"}},
        {"a\nb\nc\n", "@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-b\n+X\n-c\n+Y\n-d\n",
         {"hunk 2 (@@ -3 +3 @@)", "line 3 is 'c' where the hunk expects 'b'", "at line 2 (2 of 3 lines"}},
        // Two hunks for the same line: the second has no free place left.
        {"a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n@@ -2 +2 @@\n-b\n+X\n",
         {"hunk 2 (@@ -2 +2 @@)", "line 3 is 'c' where the hunk expects 'b'", "an earlier hunk already changes"}},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the diff is attached to any failure to tell which one broke.
        SCOPED_TRACE(c.diff);
        try {
            const std::string result = _apply_unified_diff(c.old_text, c.diff);
            ADD_FAILURE() << "applied: " << result;
        } catch (const InvalidArgumentError& e) {
            for (const std::string& part : c.parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

TEST(UnifiedDiff, LongLinesAreQuotedShortened) {
    // Well above the 120 characters the quote keeps, so a shortened quote cannot be mistaken for
    // the full line.
    const std::string long_line(500, 'z');
    try {
        _apply_unified_diff("a\n", "@@ -1 +1 @@\n-" + long_line + "\n+b\n");
        ADD_FAILURE();
    } catch (const InvalidArgumentError& e) {
        const std::string message = e.what();
        // Together with the next check this bounds the quote: at least 120 of the z's are kept,
        // but not all 500.
        EXPECT_EQ(message.find(long_line), std::string::npos);
        // The three bytes are the UTF-8 form of an ellipsis. The closing quote right after them
        // shows that nothing of the line follows the cut.
        EXPECT_NE(message.find(std::string(120, 'z') + "\xE2\x80\xA6'"), std::string::npos) << message;
    }
}

// The parser returns the number as written and leaves the range to the code that applies the hunk,
// which knows how long the file is.
TEST(HunkHeader, OldStart) {
    EXPECT_EQ(_parse_hunk_old_start("@@ -12,5 +12,6 @@"), 12);
    EXPECT_EQ(_parse_hunk_old_start("@@ -12 +12 @@ int main()"), 12);
    EXPECT_EQ(_parse_hunk_old_start("@@ -0,0 +1,2 @@"), 0);
    EXPECT_EQ(_parse_hunk_old_start("@@ -+7 +1 @@"), 7);
    // The first minus belongs to the header, the second is the sign. A negative value is passed
    // on, and the applying code clamps it: the NegativeStartClampsToZero row inserts at the front.
    EXPECT_EQ(_parse_hunk_old_start("@@ --3 +1 @@"), -3);
    // Too large for long long, so the result saturates. A wrapped value could turn negative and
    // put the text at the front, where HugeStartSaturates expects it at the end.
    EXPECT_EQ(_parse_hunk_old_start("@@ -99999999999999999999 +1 @@"), LLONG_MAX);
    // A missing number is nullopt and not 0, since 0 is a valid start: it stands for the place
    // before the first line.
    EXPECT_EQ(_parse_hunk_old_start("@@"), std::nullopt);
    EXPECT_EQ(_parse_hunk_old_start("@@ - 3 +1 @@"), std::nullopt);
    // The digits must end at a separator. Accepting the 3 and dropping the x would hide a damaged
    // header.
    EXPECT_EQ(_parse_hunk_old_start("@@ -3x +1 @@"), std::nullopt);
}

// These bodies have no hunk header to give a position, so the context and removed lines alone must
// find it.
TEST(LooseDiff, Cases) {
    struct Case {
        std::string old_text;
        // Diff lines without their terminators; the first character tells the kind of line. The
        // endings are chosen on applying: "+B" arrives as "B\n" even between CR LF lines.
        std::vector<std::string> body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The block's context and removed lines stand together at one place;
        // the added lines replace the removed ones there.
        {"a\nb\nc\n", {"-b", "+B"}, "a\nB\nc\n"},
        {"x\n\ny\n\nz\n", {" y", "-", " z"}, "x\n\ny\nz\n"},  // the blank line after y, not after x
        {"def f():\n    x = 1\n    y = 2\n", {"-    x = 1", "+    x = 10", "+    z = 0"},
         "def f():\n    x = 10\n    z = 0\n    y = 2\n"},
        {"x\ny\nx\nx\n", {"-x", "-x", "+z"}, "x\ny\nz\n"},
        {"a\r\nb\r\nc\r\n", {"-b", "+B"}, "a\r\nB\nc\r\n"},
        {"a\nb", {"-b", "+B"}, "a\nB"},
        {"a\nb\n", {"-a", "-b"}, ""},
        {"\xEF\xBB\xBF" "a\nb\n", {"-a", "+A"}, "\xEF\xBB\xBF" "A\nb\n"},
        {"a\nb\n", {"index 1234567..89abcde 100644", "-b", "+B"}, "a\nB\n"},
        {"a\nb\n", {"-a", "+A", ""}, "A\nb\n"},  // a trailing blank line that the file lacks
        // With nothing to find the added lines go to the end.
        {"a", {"+x"}, "a\nx"},
        {"a\n", {"+x"}, "a\nx\n"},
        {"", {"+x", "+y"}, "x\ny\n"},
        {"a\n", {"---x", "+++y", "other"}, "a\n"},
    };
    for (const Case& c : cases) {
        // Tells the function whether the old text ends with a line break; an empty text counts as
        // ending with one. That is why "a" plus x gives "a\nx" without a final break, while ""
        // plus x and y gives "x\ny\n".
        const bool ends = c.old_text.empty() || c.old_text.back() == '\n';
        EXPECT_EQ(_apply_loose_diff(c.old_text, c.body, ends), c.expected) << c.old_text;
    }
}

// Messages are compared whole here, because the line number and the count of matching lines in
// them are what a retry has to go by.
TEST(LooseDiff, BlockNotAtExactlyOnePlaceFails) {
    const std::string not_together =
        "patch_file: the diff's context and removed lines do not occur together in the file; "
        "the first line not found is ";
    const struct {
        std::string old_text;
        std::vector<std::string> body;
        std::string message;
    } cases[] = {
        {"a\n", {"-zzz", "+y"}, not_together + "'zzz'."},
        {"food\n", {"-foo"}, not_together + "'foo'."},  // part of a line is not a line
        {"x\n", {"-x", "-x"}, not_together + "'x' (the line before it matches at line 1)."},
        {"a\nb\nc\n", {" a", "-b", " x"}, not_together + "'x' (the 2 lines before it match at line 1)."},
        // A body that spans two places of the file is not one block.
        {"a\nb\nc\nd\n", {"-a", "+A", " b", "-d", "+D"}, not_together + "'d' (the 2 lines before it match at line 1)."},
        {"x\ny\nx\ny\nx\n", {"-x", "+z"},
         "patch_file: the diff's context and removed lines match at 3 places (lines 1, 3 and 5); add context lines "
         "so that only one place matches, or give @@ line numbers."},
    };
    for (const auto& c : cases) {
        try {
            // The flag can be the constant true because each old text in this table ends with a
            // line break.
            const std::string result = _apply_loose_diff(c.old_text, c.body, true);
            ADD_FAILURE() << c.old_text << " gave " << result;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Returns the message of an InvalidArgumentError so that a failing call fits into one EXPECT_EQ.
// Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const InvalidArgumentError& e) {
        return e.what();
    }
    // Differs from the messages expected below, so a call that wrongly succeeds shows up as a
    // plain mismatch.
    return "(no error)";
}

TEST(SearchReplace, FirstOccurrenceOnlyAndErrors) {
    EXPECT_EQ(_apply_search_replace("foo foo\n", "foo", "bar"), "bar foo\n");
    // An empty search text is found at position 0, so the replacement is put in front. It is not
    // the same as a missing one, which is an error further down.
    EXPECT_EQ(_apply_search_replace("foo\n", "", "X"), "Xfoo\n");
    // The search compares bytes: the LF in the search text does not match the CR LF in the file.
    EXPECT_EQ(error_of([] { _apply_search_replace("a\r\nb", "a\nb", "c"); }),
              "patch_file: 'search' text not found in file");
    EXPECT_EQ(error_of([] { _apply_search_replace("foo", "Foo", "x"); }),
              "patch_file: 'search' text not found in file");
    EXPECT_EQ(error_of([] { _apply_search_replace("foo", std::nullopt, "x"); }),
              "patch_file requires either 'diff' or both 'search' and 'replace'");
    EXPECT_EQ(error_of([] { _apply_search_replace("foo", "foo", std::nullopt); }),
              "patch_file requires either 'diff' or both 'search' and 'replace'");
}

TEST(ComputePatchedText, ChoosesPathFromArguments) {
    // Expected wherever the arguments leave neither a usable diff nor a complete search and
    // replace pair.
    const std::string requires_msg = "patch_file requires either 'diff' or both 'search' and 'replace'";
    // A non-empty diff wins over search/replace.
    EXPECT_EQ(compute_patched_text("a\nb\n", Json{{"diff", "@@ -2 +2 @@\n-b\n+B\n"}, {"search", "zzz"}, {"replace", ""}}),
              "a\nB\n");
    // Empty or null diff falls back to search/replace.
    EXPECT_EQ(error_of([] { compute_patched_text("a", Json{{"diff", ""}}); }), requires_msg);
    // A null diff counts as absent, so the search and replace pair is used instead of the text
    // "null" being read as a diff.
    EXPECT_EQ(compute_patched_text("abc", Json{{"diff", nullptr}, {"search", "b"}, {"replace", "B"}}), "aBc");
    // Null is treated as missing here too; otherwise the word null would be searched for, as 42 is
    // below.
    EXPECT_EQ(error_of([] { compute_patched_text("a", Json{{"search", nullptr}, {"replace", "x"}}); }), requires_msg);
    // Non-text values are matched and inserted in their JSON text form.
    EXPECT_EQ(compute_patched_text("x42y", Json{{"search", 42}, {"replace", true}}), "xtruey");
    // Arrays and objects take the compact JSON form without spaces, which is why [1,2] is found in
    // the text.
    EXPECT_EQ(compute_patched_text("v=[1,2]", Json{{"search", Json::array({1, 2})}, {"replace", Json{{"a", 1}}}}),
              "v={\"a\":1}");
}

}  // namespace
}  // namespace brenvik
