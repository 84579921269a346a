#pragma once
// Hunk-level review of one proposed file change: the change split into
// hunks (line level), each of which the reviewer may reject or rewrite, the
// text that results, and a sentence that tells the model what the reviewer
// did. Also the answer a diff review gives back to the tool executor.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct FileDiff;

// Lines keep their terminators ("\n", "\r\n" or none for an unterminated
// last line), so joining them gives the text back byte for byte.
std::vector<std::string> split_lines_keep_ends(std::string_view text);

// The line's text without its terminator.
std::string_view line_body(std::string_view line);

// One step of the line-level edit script.
struct LineOp {
    enum Kind { COMMON, REMOVED, ADDED };
    Kind kind = COMMON;
    std::size_t old_index = 0;  // valid for COMMON and REMOVED
    std::size_t new_index = 0;  // valid for COMMON and ADDED
    int hunk = -1;              // the hunk of a REMOVED or ADDED step
};

// A run of consecutive changes: old lines [old_begin, old_end) become new
// lines [new_begin, new_end); ops [op_begin, op_end) of the script.
struct ReviewHunk {
    std::size_t old_begin = 0, old_end = 0;
    std::size_t new_begin = 0, new_end = 0;
    std::size_t op_begin = 0, op_end = 0;
};

class ChangeReview {
public:
    ChangeReview() = default;
    ChangeReview(std::string_view old_text, std::string_view new_text);

    const std::vector<std::string>& old_lines() const { return old_lines_; }
    const std::vector<std::string>& new_lines() const { return new_lines_; }
    const std::vector<LineOp>& ops() const { return ops_; }
    const std::vector<ReviewHunk>& hunks() const { return hunks_; }

    bool is_accepted(std::size_t hunk) const { return accepted_.at(hunk); }
    void set_accepted(std::size_t hunk, bool accepted) { accepted_.at(hunk) = accepted; }
    void set_all_accepted(bool accepted);

    // The new side of a hunk as the reviewer rewrote it (lines without
    // terminators; the file's own line ending is added), or nothing when
    // the proposal stands. Editing a hunk also accepts it.
    void set_edit(std::size_t hunk, const std::vector<std::string>& lines);
    void clear_edit(std::size_t hunk) { edits_.at(hunk).reset(); }
    const std::optional<std::vector<std::string>>& edit(std::size_t hunk) const { return edits_.at(hunk); }
    // The lines the hunk's new side shows now (edited or proposed), with terminators.
    std::vector<std::string> current_new_side(std::size_t hunk) const;

    // True when the result differs from taking every hunk as proposed.
    bool changed_by_reviewer() const;
    // The text with rejected hunks kept as they were and edits applied.
    std::string result_text() const;
    // "hunks 2 and 4 of 5 rejected; lines 10–12 edited" (line numbers of the
    // result, from 1); empty when the reviewer changed nothing.
    std::string summary() const;

private:
    std::vector<std::string> old_lines_, new_lines_;
    std::vector<LineOp> ops_;
    std::vector<ReviewHunk> hunks_;
    std::vector<bool> accepted_;
    std::vector<std::optional<std::vector<std::string>>> edits_;
    std::string eol_ = "\n";
};

// The line-level edit script between two texts (their lines as above).
std::vector<LineOp> diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A unified diff (three lines of context) from `a` to `b`; empty when equal.
std::string unified_diff(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label);

// What the reviewer settled on for one file.
struct ReviewedText {
    std::string path;
    std::string text;     // the text to write instead of the proposal
    std::string summary;  // what the reviewer changed, as ChangeReview::summary says
};

// The answer of a diff review. Converts from a plain yes/no.
struct DiffVerdict {
    DiffVerdict(bool accepted_ = false) : accepted(accepted_) {}  // NOLINT: implicit on purpose
    bool accepted = false;
    std::vector<ReviewedText> edits;  // only the files the reviewer changed
    explicit operator bool() const { return accepted; }
    const ReviewedText* edit_for(const std::string& path) const;
};

// The proposed file changes -> the reviewer's verdict.
using DiffReviewFn = std::function<DiffVerdict(const std::vector<FileDiff>& diffs)>;

}  // namespace brenvik
