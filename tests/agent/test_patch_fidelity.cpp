// Applying real `git diff` output to the old text must give exactly the new
// text. Realistic edits to a few of our own source files, in LF and CR LF
// form, are diffed by git with several context sizes and algorithms.

#include "agent/patch.h"
#include "agent/patch_p.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace brenvik {
namespace {

using detail::_apply_unified_diff;

using Lines = std::vector<std::string>;  // each line with its terminator

// Cuts after each LF and leaves the terminator on its line, so joining the pieces gives back the
// same bytes. "a\nb" becomes "a\n" and "b", a CR stays in front of its LF, and an empty text has
// no lines.
Lines split_keep(const std::string& text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // One past the LF, or the end of the text when the last line has no break. Either way the
        // next start moves forward, so the loop ends.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Adds no separators, because the lines still carry their own. This makes it the inverse of
// split_keep.
std::string join(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

// Binary mode keeps CR LF bytes as they are. A file that cannot be opened reads as empty text,
// which the line count check in the test then catches.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is closed when the function returns, so the git command that follows sees the
// complete file.
void write_all(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A throwaway repository in a temporary directory. One instance serves the whole test, which
// overwrites the same file for each case.
class GitRepo {
public:
    GitRepo() : temp_("patch-fidelity"), dir_(temp_.path()) {
        git("init -q");
        // Line endings must reach the diff untouched, or the CR LF cases would compare converted
        // text. The next setting turns off git's line ending warnings, which would otherwise be
        // mixed into the output.
        git("config core.autocrlf false");
        git("config core.safecrlf false");
    }
    const fs::path& dir() const { return dir_; }

    // Runs git through the shell and returns stdout and stderr as one string. The two variables
    // shut out system and user configuration, so personal diff settings cannot change the result.
    // `args` is put into the command unquoted: the shell splits it, and special characters need
    // quoting by the caller.
    std::string git(const std::string& args) const {
        const std::string cmd = "cd '" + dir_.string() +
                                "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git " + args + " 2>&1";
        std::string out;
        FILE* pipe = popen(cmd.c_str(), "r");
        // Without a pipe the output is empty; for a diff, the test's check for "@@" then reports
        // it.
        if (!pipe) return out;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
        return out;
    }

private:
    // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
    // built from its path.
    brenvik::testing::TempDir temp_;
    fs::path dir_;
};

// New lines are written with LF, as an editor or the agent writes them.
void replace(Lines& lines, std::size_t at, std::size_t count, const Lines& with) {
    // The position is clamped first, so that the subtraction on the next line cannot wrap below
    // zero. With 10 lines, at 12 and count 3 become 10 and 0, which turns the call into an append.
    at = std::min(at, lines.size());
    count = std::min(count, lines.size() - at);
    lines.erase(lines.begin() + at, lines.begin() + at + count);
    lines.insert(lines.begin() + at, with.begin(), with.end());
}

// Removes LF and CR alike, so a CR LF ending goes completely. A last line that was nothing but a
// break stays in the list as an empty string.
void strip_final_break(Lines& lines) {
    if (lines.empty()) return;
    std::string& last = lines.back();
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
}

struct Edit {
    const char* name;
    // When set, the old text loses its final break before the edit runs, so `apply` already sees
    // the shortened last line.
    bool old_without_final_break;
    // Changes the lines in place. The test hands it a copy, since the old lines are still needed
    // as the patch input.
    std::function<void(Lines&)> apply;
};

// Built on the first call and shared afterwards. Several edits use fixed indices or count back
// from the end, so they need a source of some length; the test asserts more than 40 lines.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> list = {
        {"insert_at_start", false, [](Lines& l) { replace(l, 0, 0, {"// new header\n", "\n"}); }},
        {"delete_first_line", false, [](Lines& l) { replace(l, 0, 1, {}); }},
        {"change_first_line", false, [](Lines& l) { replace(l, 0, 1, {"#pragma once  // changed\n"}); }},
        {"insert_in_middle", false, [](Lines& l) { replace(l, l.size() / 2, 0, {"    int added = 1;\n", "    (void)added;\n"}); }},
        {"delete_middle_block", false, [](Lines& l) { replace(l, l.size() / 2, 3, {}); }},
        {"change_middle_line", false, [](Lines& l) { replace(l, l.size() / 2, 1, {"    // rewritten line\n"}); }},
        {"append_at_end", false, [](Lines& l) { replace(l, l.size(), 0, {"\n", "// trailer\n"}); }},
        {"delete_last_line", false, [](Lines& l) { replace(l, l.size() - 1, 1, {}); }},
        {"change_last_line", false, [](Lines& l) { replace(l, l.size() - 1, 1, {"}  // end\n"}); }},
        {"several_hunks", false,
         [](Lines& l) {
             // Back to front so the indices refer to the original file.
             replace(l, l.size() - 5, 2, {});
             // Sizes are taken anew after each step. With 60 lines, the step before removes
             // indices 55 and 56 and leaves 58, this one changes index 43 and makes it 59, and the
             // next inserts at 29.
             replace(l, l.size() * 3 / 4, 1, {"    one();\n", "    two();\n"});
             replace(l, l.size() / 2, 0, {"    middle();\n"});
             replace(l, 20, 1, {"// twenty\n"});
             replace(l, 4, 1, {});
         }},
        {"adjacent_hunks_merge", false,
         [](Lines& l) {
             // Three unchanged lines remain between indices 10 and 14. With git's default of three
             // context lines both changes share one hunk; with -U0 they come as two.
             replace(l, 14, 1, {"// b\n"});
             replace(l, 10, 1, {"// a\n"});
         }},
        {"remove_final_break", false, [](Lines& l) { strip_final_break(l); }},
        {"change_last_and_remove_final_break", false,
         [](Lines& l) {
             replace(l, l.size() - 1, 1, {"// last\n"});
             strip_final_break(l);
         }},
        {"add_final_break", true, [](Lines& l) { l.back() += "\n"; }},
        {"no_final_break_change_last", true, [](Lines& l) { replace(l, l.size() - 1, 1, {"// still no break"}); }},
        {"no_final_break_append", true, [](Lines& l) { l.back() += "\n"; l.push_back("// appended\n"); l.push_back("// and no break"); }},
        {"no_final_break_change_middle", true, [](Lines& l) { replace(l, l.size() / 3, 1, {"// mid\n"}); }},
        {"replace_everything", false, [](Lines& l) { l = {"fresh\n", "content\n"}; }},
        {"delete_everything", false, [](Lines& l) { l.clear(); }},
    };
    return list;
}

// Expects text with plain LF endings; a CR already in front of an LF would be doubled.
std::string to_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(PatchFidelity, GitDiffOutputReproducesNewText) {
    // Fixtures of their own: code with repeated closing lines, and prose with
    // repeated items and blank lines, where a hunk could fit more than one place.
    const fs::path root = fs::path(BRENVIK_TEST_SOURCE_DIR) / "tests/agent/fixtures/patch";
    const std::vector<std::string> sources = {"shelf.py", "queue.c", "notes.md"};
    // -U0 gives hunks without context, where a pure insertion can be placed by its line number
    // alone. The empty entry is git's default context, and the last one groups changes with
    // another algorithm.
    const std::vector<std::string> variants = {"-U0", "", "--diff-algorithm=histogram -U1"};

    GitRepo repo;
    int checked = 0;
    for (const std::string& source : sources) {
        const std::string original = read_all(root / source);
        ASSERT_GT(split_keep(original).size(), 40u) << source;
        for (const bool crlf : {false, true}) {
            for (const Edit& edit : edits()) {
                Lines old_lines = split_keep(crlf ? to_crlf(original) : original);
                if (edit.old_without_final_break) strip_final_break(old_lines);
                const std::string old_text = join(old_lines);
                Lines new_lines = old_lines;
                edit.apply(new_lines);
                const std::string new_text = join(new_lines);
                // An edit without effect would give an empty diff, so it is stopped here under its
                // own name.
                ASSERT_NE(old_text, new_text) << edit.name;

                const fs::path file = repo.dir() / "file.txt";
                write_all(file, old_text);
                // Staging is enough: a plain git diff compares the working file with the index, so
                // the old text need not be committed.
                repo.git("add file.txt");
                write_all(file, new_text);
                for (const std::string& variant : variants) {
                    const std::string diff = repo.git("diff --no-color --no-ext-diff " + variant + " -- file.txt");
                    // Also catches a failed git command, whose error text has no hunk header and
                    // is printed here.
                    ASSERT_NE(diff.find("@@"), std::string::npos) << diff;
                    EXPECT_EQ(_apply_unified_diff(old_text, diff), new_text)
                        << source << " / " << edit.name << (crlf ? " / CRLF" : "") << " / git diff " << variant
                        << "\n" << diff;
                    ++checked;
                }
            }
        }
    }
    // Guards against loops that silently run too little. With 19 edits this is 3 sources * 2 line
    // endings * 19 * 3 variants = 342 comparisons.
    EXPECT_EQ(checked, 3 * 2 * static_cast<int>(edits().size()) * 3);
}

}  // namespace
}  // namespace brenvik
