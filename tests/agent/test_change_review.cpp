// Hunk-level review of a proposed change, and the executor writing what the
// reviewer settled on instead of the model's proposal.

#include "agent/change_review.h"
#include "agent/review_fixture.h"
#include "agent/patch.h"
#include "agent/patch_p.h"
#include "agent/tool_executor.h"
#include "db/database.h"
#include "workspace/fs_test_util.h"
#include "workspace/project_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenvik {
namespace {

using detail::_apply_unified_diff;

using test::numbered;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(ChangeReview, RejectingAndEditingHunks) {
    const std::vector<int> five = {2, 6, 10, 14, 18};
    // One reviewer's session and its outcome. A line that was edited is left out of
    // expected_changed and listed in `replaced`, since it ends up as neither the old nor the
    // proposed text.
    struct Case {
        const char* name;
        std::vector<std::size_t> rejected;                            // 0-based hunks
        std::vector<std::pair<std::size_t, std::vector<std::string>>> edits;
        std::vector<int> expected_changed;                            // lines that end with X
        std::vector<std::pair<int, std::vector<std::string>>> replaced;  // line -> lines instead
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"all taken", {}, {}, five, {}, ""},
        {"two rejected", {1, 3}, {}, {2, 10, 18}, {}, "hunks 2 and 4 of 5 rejected"},
        {"one rejected", {4}, {}, {2, 6, 10, 14}, {}, "hunk 5 of 5 rejected"},
        {"edit one line", {}, {{2, {"mine"}}}, {2, 6, 14, 18}, {{10, {"mine"}}}, "line 10 edited"},
        {"edit grows the hunk", {0}, {{2, {"a", "b", "c"}}}, {6, 14, 18}, {{10, {"a", "b", "c"}}}, "hunk 1 of 5 rejected; lines 10\u201312 edited"},
    };
    // set_edit() receives lines without endings, so the review has to add the ending that the file
    // uses; with CRLF a bare "\n" would show up in the comparison.
    for (const std::string eol : {"\n", "\r\n"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (eol == "\n" ? " LF" : " CRLF"));
            ChangeReview review(numbered(eol), numbered(eol, five));
            ASSERT_EQ(review.hunks().size(), 5u);
            for (std::size_t h : c.rejected) review.set_accepted(h, false);
            for (const auto& [h, lines] : c.edits) review.set_edit(h, lines);
            std::string expected = numbered(eol, c.expected_changed);
            for (const auto& [line, lines] : c.replaced) {
                // The ending belongs to the search text, so a short number cannot match the start
                // of a longer one, as "l1" would match "l10".
                const std::string plain = "l" + std::to_string(line) + eol;
                std::string instead;
                for (const std::string& text : lines) instead += text + eol;
                expected.replace(expected.find(plain), plain.size(), instead);
            }
            EXPECT_EQ(review.result_text(), expected);
            EXPECT_EQ(review.summary(), c.summary);
            // An empty summary and an untouched review have to go together: the "all taken" case
            // is the one with neither.
            EXPECT_EQ(review.changed_by_reviewer(), !c.summary.empty());
        }
    }
}

TEST(ChangeReview, EditKeepsAnUnterminatedLastLineAndSameTextIsNoEdit) {
    ChangeReview review("a\nb", "a\nc");
    ASSERT_EQ(review.hunks().size(), 1u);
    // The last line has no newline in either text, and the edit must not add one: the result is
    // "a\nd", not "a\nd\n".
    review.set_edit(0, {"d"});
    EXPECT_EQ(review.result_text(), "a\nd");
    // This edit replaces the earlier "d" and equals the proposal, so the review counts as
    // untouched again. The comparison is with the proposed text, not with whether set_edit() was
    // called.
    review.set_edit(0, {"c"});
    EXPECT_FALSE(review.changed_by_reviewer());
    EXPECT_EQ(review.result_text(), "a\nc");
}

TEST(UnifiedDiff, AppliesBackToTheTarget) {
    // The pairs cover scattered changes including the first and a late line, a text created from
    // nothing, one emptied completely, and one that loses just its final newline.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {numbered("\n"), numbered("\n", {1, 2, 9, 20})},
        {"", "new\nfile\n"},
        {"gone\n", ""},
        {"a\nb\n", "a\nb"},
    };
    for (const auto& [a, b] : pairs) {
        const std::string diff = unified_diff(a, b, "a", "b");
        EXPECT_EQ(_apply_unified_diff(a, diff), b) << diff;
    }
    // Equal texts give an empty string, without even the two header lines.
    EXPECT_EQ(unified_diff("same\n", "same\n", "a", "b"), "");
    // Carriage returns stay in the diff's lines.
    EXPECT_EQ(unified_diff("a\r\n", "b\r\n", "x", "y"), "--- x\n+++ y\n@@ -1,1 +1,1 @@\n-a\r\n+b\r\n");
}

// run() wraps one tool call in a model reply and hands it to a ToolExecutor. The executor works
// out the change, passes it to the review callback before anything is written, and then writes,
// refuses or fails depending on the verdict and on the state of the file. The tests compare three
// things with that verdict: the bytes on disk, the record of the call and the message that goes
// back to the model.
class ReviewedWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ps.open_project(dir.path().string());
        ToolContext ctx;
        ctx.project_service = &ps;
        tools = std::make_shared<ToolManager>(ctx);
    }

    // Runs one call whose review answers with `verdict` built from the diff.
    ExecutionResult run(const std::string& tool, const Json& args,
                        const std::function<DiffVerdict(const FileDiff&)>& answer) {
        ToolExecutorOptions o;
        o.autonomy = AutonomyLevel::SUGGEST;
        // Each reply holds one call on one file, so the first diff is the one under review; at()
        // throws if the executor passes none. Capturing `answer` by reference works because
        // execute() finishes before run() returns.
        o.request_diff_review = [&](const std::vector<FileDiff>& diffs) { return answer(diffs.at(0)); };
        const std::string reply = "```tool_call\n" + Json{{"tool", tool}, {"arguments", args}}.dump() + "\n```\n";
        return ToolExecutor(tools, o).execute(reply);
    }

    // Project and snapshots get separate folders, and both are declared before ps because its
    // initialiser reads snapshots.path().
    TempDir dir;
    TempDir snapshots;
    ProjectService ps{nullptr, snapshots.path()};
    std::shared_ptr<ToolManager> tools;
};

TEST_F(ReviewedWriteTest, PartialAcceptanceWritesTheChosenHunksAndSaysSo) {
    for (const std::string eol : {"\n", "\r\n"}) {
        for (const std::string tool : {"write_file", "patch_file"}) {
            // A unified diff's added lines come out with "\n" endings from
            // the patch applier, so a CRLF file is only proposed whole.
            if (tool == "patch_file" && eol != "\n") continue;
            SCOPED_TRACE(tool + (eol == "\n" ? " LF" : " CRLF"));
            write_bytes(dir / "f.txt", numbered(eol));
            const std::string proposal = numbered(eol, {2, 6, 10, 14, 18});
            const Json args = tool == "write_file"
                                  ? Json{{"path", "f.txt"}, {"content", proposal}}
                                  : Json{{"path", "f.txt"}, {"diff", unified_diff(numbered(eol), proposal, "a", "b")}};
            // Keeps the text that the review arrived at, so it can be compared with the file after
            // the callback has returned.
            std::string settled;
            const ExecutionResult result = run(tool, args, [&](const FileDiff& diff) {
                ChangeReview review(diff.old_text, diff.new_text);
                review.set_accepted(1, false);
                review.set_accepted(3, false);
                review.set_edit(2, {"mine"});
                settled = review.result_text();
                DiffVerdict verdict(true);
                verdict.edits.push_back({diff.path, settled, review.summary()});
                return verdict;
            });
            std::string expected = numbered(eol, {2, 18});
            // Replaces just the three characters of "l10", so the line ending after them stays as
            // it was.
            expected.replace(expected.find("l10" + eol), 3, "mine");
            EXPECT_EQ(settled, expected);
            EXPECT_EQ(read_bytes(dir / "f.txt"), expected);
            ASSERT_EQ(result.tool_calls.size(), 1u);
            const ToolCall& record = result.tool_calls[0];
            EXPECT_EQ(record.status, ToolStatus::OK);
            EXPECT_EQ(record.arguments, args);  // the model's call, as it asked
            const std::string content = result.tool_messages()[0]["content"].get<std::string>();
            // rfind() with position 0 can match at the start alone, so this demands that the
            // message opens with the summary line.
            EXPECT_EQ(content.rfind("Applied with the user's changes: hunks 2 and 4 of 5 rejected; line 10 edited\n", 0),
                      0u)
                << content;
            // The diff in the message leads from the proposal to the file.
            const std::string diff = content.substr(content.find('\n') + 1);
            if (eol == "\n") {
                EXPECT_EQ(_apply_unified_diff(proposal, diff), expected);
            }
            // This runs for CRLF too, and shows that the edited line keeps its carriage return in
            // the message's diff.
            EXPECT_NE(diff.find("+mine" + eol), std::string::npos) << diff;
            ASSERT_EQ(result.diffs.size(), 1u);
            // The reported diff must hold the settled text; the proposal would misstate what is
            // now on disk.
            EXPECT_EQ(result.diffs[0].new_text, expected);
        }
    }
}

// A change to a file larger than a plain read shows: the review and the
// write work on the same whole file, so rejecting one hunk keeps the rest.
TEST_F(ReviewedWriteTest, ALargeFileReviewedInPartIsWrittenWhole) {
    std::string old_text;
    // Each line has 18 characters plus its number, about 2.29 million bytes in all, well above the
    // floor checked below.
    for (int i = 1; i <= 100000; ++i) old_text += "line " + std::to_string(i) + " of the file\n";
    ASSERT_GT(old_text.size(), 1200000u);
    std::string proposal = old_text;
    proposal.replace(proposal.find("line 3 of"), 4, "LINE");
    proposal.replace(proposal.find("line 99998 of"), 4, "LINE");
    std::string expected = old_text;
    expected.replace(expected.find("line 3 of"), 4, "LINE");
    for (const std::string tool : {"write_file", "patch_file"}) {
        SCOPED_TRACE(tool);
        write_bytes(dir / "big.txt", old_text);
        const Json args = tool == "write_file"
                              ? Json{{"path", "big.txt"}, {"content", proposal}}
                              : Json{{"path", "big.txt"}, {"diff", unified_diff(old_text, proposal, "a", "b")}};
        const ExecutionResult result = run(tool, args, [&](const FileDiff& diff) {
            EXPECT_EQ(diff.old_text.size(), old_text.size());
            ChangeReview review(diff.old_text, diff.new_text);
            EXPECT_EQ(review.hunks().size(), 2u);
            review.set_accepted(1, false);
            DiffVerdict verdict(true);
            verdict.edits.push_back({diff.path, review.result_text(), review.summary()});
            return verdict;
        });
        EXPECT_EQ(result.tool_calls.at(0).status, ToolStatus::OK) << result.tool_calls[0].error.value_or("");
        // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the size instead of two
        // texts of over two million bytes.
        EXPECT_TRUE(read_bytes(dir / "big.txt") == expected) << read_bytes(dir / "big.txt").size() << " bytes";
    }
}

// The file changes while its change waits for review (the user saves it in
// the editor): the reviewed text, made from the old content, is not written.
TEST_F(ReviewedWriteTest, AFileChangedDuringTheReviewIsNotOverwritten) {
    write_bytes(dir / "f.txt", numbered("\n"));
    const ExecutionResult result =
        run("patch_file", {{"path", "f.txt"}, {"search", "l2\n"}, {"replace", "l2X\n"}}, [&](const FileDiff&) {
            // Writing from inside the callback places the save exactly between the executor's read
            // and its write. The verdict approves, yet the call must end as an error and leave the
            // newer content alone.
            write_bytes(dir / "f.txt", "saved meanwhile\n");
            return DiffVerdict(true);
        });
    EXPECT_EQ(read_bytes(dir / "f.txt"), "saved meanwhile\n");
    EXPECT_EQ(result.tool_calls.at(0).status, ToolStatus::ERROR);
    EXPECT_NE(result.tool_calls[0].error.value_or("").find("'f.txt' changed on disk after it was read"),
              std::string::npos)
        << result.tool_calls[0].error.value_or("");
}

TEST_F(ReviewedWriteTest, AnEditedNewFileIsWrittenByteForByte) {
    // Mixes a two-byte UTF-8 character, a CRLF, a tab and a missing final newline, so that any
    // conversion of the text on its way to disk would show.
    const std::string mine = "caf\xc3\xa9\r\n\tno newline at end";
    const ExecutionResult result = run("create_file", {{"path", "n.txt"}, {"content", "proposed\n"}},
                                       [&](const FileDiff& diff) {
                                           DiffVerdict verdict(true);
                                           verdict.edits.push_back({diff.path, mine, "lines 1\u20132 edited"});
                                           return verdict;
                                       });
    EXPECT_EQ(read_bytes(dir / "n.txt"), mine);
    EXPECT_EQ(result.tool_calls.at(0).status, ToolStatus::OK);
    // There is no old file to compare with here, but the reviewer's summary still has to reach the
    // output.
    EXPECT_NE(result.tool_calls[0].output.find("lines 1\u20132 edited"), std::string::npos);
}

TEST_F(ReviewedWriteTest, RejectionAndPlainAnswersBehaveAsBefore) {
    write_bytes(dir / "f.txt", "old\n");
    // A whole rejection, even with texts attached, writes nothing.
    ExecutionResult result = run("write_file", {{"path", "f.txt"}, {"content", "new\n"}}, [](const FileDiff& diff) {
        // The false verdict outranks the attached text: neither "other" nor "new" may be written,
        // and the status is DENIED rather than ERROR.
        DiffVerdict verdict(false);
        verdict.edits.push_back({diff.path, "other\n", ""});
        return verdict;
    });
    EXPECT_EQ(read_bytes(dir / "f.txt"), "old\n");
    EXPECT_EQ(result.tool_calls.at(0).status, ToolStatus::DENIED);
    EXPECT_EQ(result.tool_messages()[0]["content"], "Change rejected in diff viewer");
    // An approval with the proposal's own text is a plain approval.
    result = run("write_file", {{"path", "f.txt"}, {"content", "new\n"}}, [](const FileDiff& diff) {
        DiffVerdict verdict(true);
        // The edit carries the proposal's own text and an empty summary, so the message is the
        // ordinary "Updated f.txt", without a line about the user's changes.
        verdict.edits.push_back({diff.path, diff.new_text, ""});
        return verdict;
    });
    EXPECT_EQ(read_bytes(dir / "f.txt"), "new\n");
    EXPECT_EQ(result.tool_messages()[0]["content"], "Updated f.txt");
}

}  // namespace
}  // namespace brenvik
