/*
 * Compares two texts line by line and lets a reviewer decide on each run of changed lines.
 * diff_lines turns the split texts into an edit script, and the ChangeReview constructor groups
 * neighbouring changes into hunks. Decisions sit in two lists parallel to the hunks, one for
 * acceptance and one for rewritten lines, and the resulting text and the summary are computed from
 * them on demand. The unified diff reuses the script and hunks without any decisions.
 */
#include "agent/change_review.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <unordered_map>

namespace brenvik {

namespace {

constexpr std::size_t CONTEXT_LINES = 3;

// "1", "1 and 3", "1, 3 and 4".
std::string join_and(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> split_lines_keep_ends(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty text gives no lines, and a final newline opens no further one: "a\n\nb" becomes "a\n",
    // "\n" and "b". No piece is empty, which set_edit relies on when it reads a line's last
    // character.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// At most one "\n" and then one "\r" come off: "a\r\r\n" gives "a\r", and an unterminated "a\r"
// gives "a". The view points into the caller's text and must not outlive it.
std::string_view line_body(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<LineOp> diff_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Lines become small integers first, so that the edit-distance search
    // compares numbers instead of strings.
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(a.size() + b.size());
    const auto to_ids = [&ids](const std::vector<std::string>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (const std::string& line : lines) {
            // emplace leaves an existing entry alone, so a repeated line gets its first number
            // back: x, y, x become 0, 1, 0. Terminators are part of the key, so "x\n" and "x\r\n"
            // count as different lines.
            out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
        }
        return out;
    };
    const std::vector<int> ia = to_ids(a);
    const std::vector<int> ib = to_ids(b);
    dtl::Diff<int, std::vector<int>> diff(ia, ib);
    diff.compose();
    std::vector<LineOp> ops;
    const auto& sequence = diff.getSes().getSequence();
    ops.reserve(sequence.size());
    for (const auto& step : sequence) {
        LineOp op;
        // The library counts positions from 1 and the script from 0, hence the subtraction. An
        // index not valid for the kind stays 0.
        if (step.second.type == dtl::SES_COMMON) {
            op.kind = LineOp::COMMON;
            op.old_index = static_cast<std::size_t>(step.second.beforeIdx - 1);
            op.new_index = static_cast<std::size_t>(step.second.afterIdx - 1);
        } else if (step.second.type == dtl::SES_DELETE) {
            op.kind = LineOp::REMOVED;
            op.old_index = static_cast<std::size_t>(step.second.beforeIdx - 1);
        } else {
            op.kind = LineOp::ADDED;
            op.new_index = static_cast<std::size_t>(step.second.afterIdx - 1);
        }
        ops.push_back(op);
    }
    return ops;
}

ChangeReview::ChangeReview(std::string_view old_text, std::string_view new_text)
    : old_lines_(split_lines_keep_ends(old_text)), new_lines_(split_lines_keep_ends(new_text)) {
    ops_ = diff_lines(old_lines_, new_lines_);
    // Positions before each op, so that a hunk knows where it starts even
    // when it only adds or only removes.
    std::size_t old_pos = 0, new_pos = 0;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        LineOp& op = ops_[i];
        if (op.kind != LineOp::COMMON) {
            // A hunk opens at a change with no change directly before it. Old lines a, b, c
            // against new lines a, X, c give one common step, two changes and one common step, so
            // the hunk is old [1, 2), new [1, 2), steps [1, 3).
            if (i == 0 || ops_[i - 1].kind == LineOp::COMMON) {
                ReviewHunk hunk;
                hunk.old_begin = hunk.old_end = old_pos;
                hunk.new_begin = hunk.new_end = new_pos;
                hunk.op_begin = hunk.op_end = i;
                hunks_.push_back(hunk);
            }
            ReviewHunk& hunk = hunks_.back();
            op.hunk = static_cast<int>(hunks_.size() - 1);
            hunk.op_end = i + 1;
            if (op.kind == LineOp::REMOVED) hunk.old_end = ++old_pos;
            else hunk.new_end = ++new_pos;
        } else {
            ++old_pos;
            ++new_pos;
        }
    }
    accepted_.assign(hunks_.size(), true);
    edits_.assign(hunks_.size(), std::nullopt);
    // One "\r\n" anywhere in the new text selects that ending for edited lines. The old text
    // decides only when the new one has no newline at all, as with a proposal of the single line
    // "x".
    if (new_text.find("\r\n") != std::string_view::npos ||
        (new_text.find('\n') == std::string_view::npos && old_text.find("\r\n") != std::string_view::npos)) {
        eol_ = "\r\n";
    }
}

// Stored edits survive a rejection; result_text ignores them until the hunk is accepted again.
void ChangeReview::set_all_accepted(bool accepted) { std::fill(accepted_.begin(), accepted_.end(), accepted); }

void ChangeReview::set_edit(std::size_t hunk, const std::vector<std::string>& lines) {
    const ReviewHunk& h = hunks_.at(hunk);
    // The last line of the file stays unterminated when the proposal left it so.
    const bool open_end = h.new_end == new_lines_.size() && h.new_end > h.new_begin &&
                          new_lines_.back().back() != '\n';
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out.push_back(lines[i] + (open_end && i + 1 == lines.size() ? "" : eol_));
    }
    std::vector<std::string> proposed(new_lines_.begin() + static_cast<std::ptrdiff_t>(h.new_begin),
                                      new_lines_.begin() + static_cast<std::ptrdiff_t>(h.new_end));
    accepted_.at(hunk) = true;
    // Lines equal to the proposal, terminators included, drop the edit, so changed_by_reviewer
    // does not count it. An empty list is stored as an edit when the hunk proposed lines, and then
    // means that its new side is deleted.
    if (out == proposed) edits_.at(hunk).reset();
    else edits_.at(hunk) = std::move(out);
}

std::vector<std::string> ChangeReview::current_new_side(std::size_t hunk) const {
    if (edits_.at(hunk)) return *edits_[hunk];
    const ReviewHunk& h = hunks_.at(hunk);
    return {new_lines_.begin() + static_cast<std::ptrdiff_t>(h.new_begin),
            new_lines_.begin() + static_cast<std::ptrdiff_t>(h.new_end)};
}

bool ChangeReview::changed_by_reviewer() const {
    for (std::size_t i = 0; i < hunks_.size(); ++i) {
        if (!accepted_[i] || edits_[i]) return true;
    }
    return false;
}

std::string ChangeReview::result_text() const {
    std::string out;
    std::size_t old_pos = 0;
    for (std::size_t i = 0; i < hunks_.size(); ++i) {
        const ReviewHunk& h = hunks_[i];
        // Lines between hunks are the same bytes on both sides, so the old text can supply them.
        // old_pos then jumps past the hunk's old lines whichever side was written, or they would
        // appear twice.
        for (; old_pos < h.old_begin; ++old_pos) out += old_lines_[old_pos];
        if (!accepted_[i]) {
            for (std::size_t k = h.old_begin; k < h.old_end; ++k) out += old_lines_[k];
        } else {
            for (const std::string& line : current_new_side(i)) out += line;
        }
        old_pos = h.old_end;
    }
    for (; old_pos < old_lines_.size(); ++old_pos) out += old_lines_[old_pos];
    return out;
}

std::string ChangeReview::summary() const {
    std::vector<std::string> rejected, edited, cleared;
    std::size_t result_line = 0;  // lines of the result written so far
    std::size_t old_pos = 0;
    for (std::size_t i = 0; i < hunks_.size(); ++i) {
        const ReviewHunk& h = hunks_[i];
        // Walks the hunks as result_text does, but counts lines. A first hunk at old [2, 3)
        // rewritten to three lines is reported as 3–5; if the next hunk begins at old index 10, 5
        // + 7 = 12 result lines precede it.
        result_line += h.old_begin - old_pos;
        old_pos = h.old_end;
        // A rejected hunk is named only as rejected, even when an edit is still stored for it.
        if (!accepted_[i]) {
            rejected.push_back(std::to_string(i + 1));
            result_line += h.old_end - h.old_begin;
            continue;
        }
        const std::size_t count = current_new_side(i).size();
        if (edits_[i]) {
            if (count == 0) cleared.push_back(std::to_string(i + 1));
            else if (count == 1) edited.push_back(std::to_string(result_line + 1));
            else edited.push_back(std::to_string(result_line + 1) + "\u2013" + std::to_string(result_line + count));
        }
        result_line += count;
    }
    std::vector<std::string> parts;
    const std::string of_total = " of " + std::to_string(hunks_.size());
    if (!rejected.empty()) {
        parts.push_back((rejected.size() == 1 ? "hunk " : "hunks ") + join_and(rejected) + of_total + " rejected");
    }
    if (!edited.empty()) {
        // A lone range such as "3–5" is one entry but still needs the plural.
        const bool single = edited.size() == 1 && edited[0].find("\u2013") == std::string::npos;
        parts.push_back((single ? "line " : "lines ") + join_and(edited) + " edited");
    }
    if (!cleared.empty()) {
        parts.push_back((cleared.size() == 1 ? "hunk " : "hunks ") + join_and(cleared) + of_total +
                        " edited to nothing");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

std::string unified_diff(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label) {
    if (a == b) return {};
    const ChangeReview review(a, b);
    const auto& ops = review.ops();
    const auto& hunks = review.hunks();
    std::string out = "--- " + a_label + "\n+++ " + b_label + "\n";
    const auto emit_line = [&out](char mark, const std::string& line) {
        // The line as it is, carriage return included, so that the diff
        // applies back byte for byte.
        out += mark;
        out += line;
        if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
    };
    std::size_t h = 0;
    while (h < hunks.size()) {
        // Hunks whose context would touch are written as one.
        std::size_t last = h;
        while (last + 1 < hunks.size() && hunks[last + 1].op_begin - hunks[last].op_end <= 2 * CONTEXT_LINES) ++last;
        // The limit matters at the start of the text, where fewer than three lines may precede the
        // change. Going back over common steps moves both sides equally, so one distance serves
        // both starts below.
        const std::size_t begin = hunks[h].op_begin - std::min(CONTEXT_LINES, hunks[h].op_begin -
                                                                   (h == 0 ? 0 : hunks[h - 1].op_end));
        const std::size_t end = std::min(ops.size(), hunks[last].op_end + CONTEXT_LINES);
        std::size_t old_start = hunks[h].old_begin - (hunks[h].op_begin - begin);
        std::size_t new_start = hunks[h].new_begin - (hunks[h].op_begin - begin);
        std::size_t old_count = 0, new_count = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (ops[i].kind != LineOp::ADDED) ++old_count;
            if (ops[i].kind != LineOp::REMOVED) ++new_count;
        }
        // Numbers count from 1, but a side with no lines names the line before it: two lines added
        // to an empty text give "@@ -0,0 +1,2 @@".
        out += "@@ -" + std::to_string(old_count ? old_start + 1 : old_start) + "," + std::to_string(old_count) +
               " +" + std::to_string(new_count ? new_start + 1 : new_start) + "," + std::to_string(new_count) +
               " @@\n";
        for (std::size_t i = begin; i < end; ++i) {
            const LineOp& op = ops[i];
            if (op.kind == LineOp::COMMON) emit_line(' ', review.old_lines()[op.old_index]);
            else if (op.kind == LineOp::REMOVED) emit_line('-', review.old_lines()[op.old_index]);
            else emit_line('+', review.new_lines()[op.new_index]);
        }
        h = last + 1;
    }
    return out;
}

// The path must match exactly, and the first match wins. The pointer leads into edits, so it holds
// only while the verdict lives and that list is unchanged.
const ReviewedText* DiffVerdict::edit_for(const std::string& path) const {
    for (const ReviewedText& edit : edits) {
        if (edit.path == path) return &edit;
    }
    return nullptr;
}

}  // namespace brenvik
