#include "agent/patch.h"

#include "agent/patch_p.h"
#include "core/errors.h"
#include "core/utf8.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <unordered_map>

namespace brenvik {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Splits at LF, CR LF and CR. With `keep_terminators` every line keeps its
// own terminator; a text that ends in a terminator yields no empty last line.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_terminators) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t brk = text.find_first_of("\r\n", start);
        if (brk == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        const std::size_t next = (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? brk + 2 : brk + 1;
        lines.push_back(text.substr(start, (keep_terminators ? next : brk) - start));
        start = next;
    }
    return lines;
}

// An optionally signed decimal integer and nothing else; saturates instead of
// overflowing so that an absurd start simply lies past the end of the file.
std::optional<long long> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The old-side range of a hunk header, "N" or "N,COUNT": the text after the
// first "-", up to the first blank.
std::optional<std::string_view> old_range(std::string_view header) {
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view range = header.substr(dash + 1);
    const std::size_t blank = range.find_first_of(" \t");
    if (blank != std::string_view::npos) range = range.substr(0, blank);
    return range;
}

// True when the header states an old line count of zero (a pure insertion).
bool old_count_is_zero(std::string_view header) {
    const auto range = old_range(header);
    if (!range) return false;
    const std::size_t comma = range->find(',');
    if (comma == std::string_view::npos) return false;
    const auto count = parse_integer(range->substr(comma + 1));
    return count && *count == 0;
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// A line without its terminator.
std::string_view line_content(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A file or diff line as quoted in a message: at most 120 bytes, cut at a
// character boundary.
std::string quote(std::string_view line) {
    constexpr std::size_t LIMIT = 120;
    if (line.size() <= LIMIT) return std::string(line);
    return std::string(line.substr(0, utf8_complete_prefix(line.substr(0, LIMIT)))) + "\xE2\x80\xA6";
}

enum class LineKind { CONTEXT, REMOVED, ADDED, MARKER };

struct BodyLine {
    LineKind kind;
    std::string_view text;  // without the leading mark; a line of no kind is context as a whole
};

struct Hunk {
    std::size_t number = 0;  // 1-based, for messages
    std::string_view header;
    long long target = 0;  // where its header puts it: the index of the first old line it covers
    std::vector<BodyLine> body;
};

// The lines of the old text that a hunk's first `body_lines` body lines
// expect: its context and removed lines, in order.
std::vector<std::string_view> old_side(const Hunk& hunk, std::size_t body_lines) {
    std::vector<std::string_view> expected;
    for (std::size_t k = 0; k < body_lines; ++k) {
        const BodyLine& line = hunk.body[k];
        if (line.kind == LineKind::CONTEXT || line.kind == LineKind::REMOVED) expected.push_back(line.text);
    }
    return expected;
}

// A hunk's place in the old text: it replaces old lines [start, start + length).
struct Placement {
    const Hunk* hunk;
    std::size_t body_lines;  // body lines used (trailing empty lines may be left out)
    std::size_t start;
    std::size_t length;
};

// The old text split into lines, with an index from line text to the
// positions where it stands, built on first use for the lines of `hunks`.
class OldFile {
public:
    OldFile(std::string_view text, const std::vector<Hunk>& hunks) : lines(split_lines(text, true)), hunks_(&hunks) {
        contents.reserve(lines.size());
        for (const std::string_view line : lines) contents.push_back(line_content(line));
    }

    bool matches_at(std::size_t start, const std::vector<std::string_view>& expected) const {
        if (start > contents.size() || contents.size() - start < expected.size()) return false;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (contents[start + k] != expected[k]) return false;
        }
        return true;
    }

    // Index of the first expected line that the file does not have at
    // `start` (expected.size() when all match).
    std::size_t first_mismatch(std::size_t start, const std::vector<std::string_view>& expected) const {
        std::size_t k = 0;
        while (k < expected.size() && start + k < contents.size() && contents[start + k] == expected[k]) ++k;
        return k;
    }

    // Where a line of some hunk's old side stands in the file. Only those
    // lines are indexed: a table the size of the diff stays in cache while
    // the file streams past it.
    const std::vector<std::size_t>& positions(std::string_view content) const {
        static const std::vector<std::size_t> none;
        if (!index_) {
            index_.emplace();
            for (const Hunk& hunk : *hunks_) {
                for (const BodyLine& line : hunk.body) {
                    if (line.kind == LineKind::CONTEXT || line.kind == LineKind::REMOVED) (*index_)[line.text];
                }
            }
            for (std::size_t i = 0; i < contents.size(); ++i) {
                if (const auto it = index_->find(contents[i]); it != index_->end()) it->second.push_back(i);
            }
        }
        const auto it = index_->find(content);
        return it == index_->end() ? none : it->second;
    }

    // Every start where all of `expected` (non-empty) matches, in file order.
    // Candidates come from the expected line that occurs least often.
    std::vector<std::size_t> find_all(const std::vector<std::string_view>& expected) const {
        std::size_t anchor = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (positions(expected[k]).size() < positions(expected[anchor]).size()) anchor = k;
        }
        std::vector<std::size_t> found;
        for (const std::size_t at : positions(expected[anchor])) {
            if (at >= anchor && matches_at(at - anchor, expected)) found.push_back(at - anchor);
        }
        return found;
    }

    std::vector<std::string_view> lines;     // with terminators
    std::vector<std::string_view> contents;  // without

private:
    const std::vector<Hunk>* hunks_;
    mutable std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> index_;
};

// Old ranges of the hunks placed so far (empty ranges are not kept).
class PlacedRanges {
public:
    bool overlaps(std::size_t start, std::size_t length) const {
        auto next = ranges_.upper_bound(start);
        if (length > 0 && next != ranges_.end() && next->first < start + length) return true;
        if (next == ranges_.begin()) return false;
        const auto previous = std::prev(next);
        return previous->second > start && (length > 0 || previous->first < start);
    }
    void add(std::size_t start, std::size_t length) {
        if (length > 0) ranges_.emplace(start, start + length);
    }

private:
    std::map<std::size_t, std::size_t> ranges_;  // start -> end
};

std::string line_number_list(const std::vector<std::size_t>& starts) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(starts.size(), 5);
    for (std::size_t k = 0; k < shown; ++k) {
        if (k > 0) text += k + 1 == starts.size() ? " and " : ", ";
        text += std::to_string(starts[k] + 1);
    }
    if (shown < starts.size()) text += ", …";
    return text;
}

// What the file holds at `start` against what the hunk expects there.
std::string describe_mismatch(const OldFile& file, std::size_t start, const std::vector<std::string_view>& expected) {
    const std::size_t k = file.first_mismatch(start, expected);
    if (k == expected.size()) return "its lines match there";
    const std::size_t at = start + k;
    if (at >= file.contents.size()) {
        return "the file ends after line " + std::to_string(file.contents.size()) + " where the hunk expects '" +
               quote(expected[k]) + "'";
    }
    return "line " + std::to_string(at + 1) + " is '" + quote(file.contents[at]) + "' where the hunk expects '" +
           quote(expected[k]) + "'";
}

// The start where most of the expected lines stand in place, nearest to
// `target` among equals; nullopt when none of them occurs in the file.
// Lines that occur very often (blank lines, braces) cast no votes.
std::optional<std::pair<std::size_t, std::size_t>> closest_candidate(const OldFile& file, std::size_t target,
                                                                      const std::vector<std::string_view>& expected) {
    constexpr std::size_t COMMON = 1000;
    std::unordered_map<long long, std::size_t> votes;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto& at = file.positions(expected[k]);
        if (at.size() > COMMON) continue;
        for (const std::size_t i : at) {
            if (i >= k) ++votes[static_cast<long long>(i - k)];
        }
    }
    std::optional<std::pair<std::size_t, std::size_t>> best;  // (start, votes)
    const auto distance = [target](std::size_t start) { return start > target ? start - target : target - start; };
    for (const auto& [start, count] : votes) {
        const auto s = static_cast<std::size_t>(start);
        if (!best || count > best->second || (count == best->second && (distance(s) < distance(best->first) ||
                                                                         (distance(s) == distance(best->first) && s < best->first)))) {
            best = std::make_pair(s, count);
        }
    }
    return best;
}

[[noreturn]] void throw_mismatch(const OldFile& file, const Hunk& hunk, std::size_t at,
                                 const std::vector<std::string_view>& expected, const std::vector<std::size_t>& elsewhere) {
    std::string message = "patch_file: hunk " + std::to_string(hunk.number) + " (" + quote(hunk.header) +
                          ") does not match the file: " + describe_mismatch(file, at, expected) + ".";
    if (elsewhere.size() > 1) {
        message += " Its lines occur at " + std::to_string(elsewhere.size()) + " places (lines " +
                   line_number_list(elsewhere) + "); add context lines so that only one place matches.";
    } else if (elsewhere.empty() && !file.find_all(expected).empty()) {
        message += " Its lines are at line " + std::to_string(file.find_all(expected).front() + 1) +
                   ", which an earlier hunk already changes.";
    } else if (const auto candidate = closest_candidate(file, at, expected)) {
        message += " The closest candidate is at line " + std::to_string(candidate->first + 1) + " (" +
                   std::to_string(file.first_mismatch(candidate->first, expected)) + " of " +
                   std::to_string(expected.size()) + " lines match there): " +
                   describe_mismatch(file, candidate->first, expected) + ".";
    } else {
        message += " None of its context or removed lines occurs in the file.";
    }
    throw InvalidArgumentError(message);
}

std::vector<Hunk> parse_hunks(const std::vector<std::string_view>& diff_lines) {
    std::vector<Hunk> hunks;
    for (std::size_t i = 0; i < diff_lines.size(); ++i) {
        const std::string_view line = diff_lines[i];
        if (starts_with(line, "diff ")) continue;
        // A file header is the "--- "/"+++ " pair in front of a hunk header;
        // anywhere else such lines are removed and added lines like any other.
        if (starts_with(line, "--- ") && i + 2 < diff_lines.size() && starts_with(diff_lines[i + 1], "+++ ") &&
            starts_with(diff_lines[i + 2], "@@")) {
            ++i;
            continue;
        }
        if (starts_with(line, "@@")) {
            const auto old_start = detail::_parse_hunk_old_start(line);
            if (!old_start) throw InvalidArgumentError("Malformed hunk header: '" + std::string(line) + "'");
            // "-N,0" inserts after old line N; any other hunk starts at line N.
            const long long target = old_count_is_zero(line) ? *old_start : *old_start - 1;
            hunks.push_back(Hunk{hunks.size() + 1, line, std::max(0LL, target), {}});
            continue;
        }
        if (hunks.empty()) continue;  // text before the first hunk
        std::vector<BodyLine>& body = hunks.back().body;
        if (line.empty() || line[0] == ' ') {
            body.push_back({LineKind::CONTEXT, line.substr(line.empty() ? 0 : 1)});
        } else if (line[0] == '-') {
            body.push_back({LineKind::REMOVED, line.substr(1)});
        } else if (line[0] == '+') {
            body.push_back({LineKind::ADDED, line.substr(1)});
        } else if (line[0] == '\\') {
            body.push_back({LineKind::MARKER, line});
        } else {
            body.push_back({LineKind::CONTEXT, line});
        }
    }
    return hunks;
}

// Finds each hunk's place in the old text. A hunk goes where its header
// puts it (right after the previous hunk when that lies further on) when its
// context and removed lines are there; otherwise to the one other place that
// holds them all. Returns the placements in file order.
std::vector<Placement> place_hunks(const OldFile& file, const std::vector<Hunk>& hunks) {
    const std::size_t line_count = file.lines.size();
    std::vector<Placement> placements;
    PlacedRanges placed;
    std::size_t previous_end = 0;
    for (const Hunk& hunk : hunks) {
        const std::size_t target = static_cast<unsigned long long>(hunk.target) < line_count
                                       ? static_cast<std::size_t>(hunk.target)
                                       : line_count;
        const std::size_t nominal = std::max(target, previous_end);

        const auto try_place = [&](std::size_t body_lines) -> std::optional<Placement> {
            const std::vector<std::string_view> expected = old_side(hunk, body_lines);
            const std::size_t length = expected.size();
            if (length == 0 || (file.matches_at(nominal, expected) && !placed.overlaps(nominal, length))) {
                return Placement{&hunk, body_lines, nominal, length};
            }
            std::optional<Placement> only;
            for (const std::size_t start : file.find_all(expected)) {
                if (placed.overlaps(start, length)) continue;
                if (only) return std::nullopt;
                only = Placement{&hunk, body_lines, start, length};
            }
            return only;
        };

        std::optional<Placement> placement = try_place(hunk.body.size());
        // A model often ends a hunk with blank lines that are not in the file.
        std::size_t trimmed = hunk.body.size();
        while (trimmed > 0 && hunk.body[trimmed - 1].kind == LineKind::CONTEXT && hunk.body[trimmed - 1].text.empty()) {
            --trimmed;
        }
        if (!placement && trimmed < hunk.body.size()) placement = try_place(trimmed);
        if (!placement) {
            const std::vector<std::string_view> expected = old_side(hunk, hunk.body.size());
            std::vector<std::size_t> elsewhere;
            for (const std::size_t start : file.find_all(expected)) {
                if (!placed.overlaps(start, expected.size())) elsewhere.push_back(start);
            }
            throw_mismatch(file, hunk, nominal, expected, elsewhere);
        }
        placed.add(placement->start, placement->length);
        previous_end = placement->start + placement->length;
        placements.push_back(*placement);
    }

    std::stable_sort(placements.begin(), placements.end(),
                     [](const Placement& a, const Placement& b) { return a.start < b.start; });
    for (std::size_t k = 1; k < placements.size(); ++k) {
        const Placement& before = placements[k - 1];
        if (placements[k].start < before.start + before.length) {
            throw InvalidArgumentError("patch_file: hunk " + std::to_string(placements[k].hunk->number) + " (" +
                                       quote(placements[k].hunk->header) + ") overlaps hunk " +
                                       std::to_string(before.hunk->number) + "; merge them into one hunk.");
        }
    }
    return placements;
}

// The byte-order mark is kept out of the old text's lines, but a diff made
// from the raw file (ours, or a model's copy of it) carries it on the first
// line of either side. A hunk at the top of the file drops it from the first
// line of its old side and of its new side, so the diff still matches and the
// result keeps a single mark in front.
void drop_bom_from_first_lines(std::vector<Hunk>& hunks) {
    for (Hunk& hunk : hunks) {
        if (hunk.target > 0) continue;
        bool old_seen = false, new_seen = false;
        for (BodyLine& line : hunk.body) {
            const bool old_side = line.kind == LineKind::CONTEXT || line.kind == LineKind::REMOVED;
            const bool new_side = line.kind == LineKind::CONTEXT || line.kind == LineKind::ADDED;
            if ((old_side && !old_seen) || (new_side && !new_seen)) {
                if (starts_with(line.text, BOM)) line.text.remove_prefix(BOM.size());
            }
            old_seen = old_seen || old_side;
            new_seen = new_seen || new_side;
            if (old_seen && new_seen) break;
        }
    }
}

// The old text with each placed hunk (in file order) applied.
std::string render(const OldFile& file, const std::vector<Placement>& placements, bool has_bom, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    if (has_bom) out += BOM;
    std::size_t cursor = 0;
    for (const Placement& placement : placements) {
        while (cursor < placement.start) out += file.lines[cursor++];
        enum class Kind { NONE, CONTEXT, REMOVED, ADDED, MARKER } previous = Kind::NONE;
        for (std::size_t k = 0; k < placement.body_lines; ++k) {
            const BodyLine& line = placement.hunk->body[k];
            switch (line.kind) {
                case LineKind::CONTEXT:
                    out += file.lines[cursor++];  // the file's own line, with its own terminator
                    previous = Kind::CONTEXT;
                    break;
                case LineKind::REMOVED:
                    ++cursor;
                    previous = Kind::REMOVED;
                    break;
                case LineKind::ADDED:
                    out += line.text;
                    out += '\n';
                    previous = Kind::ADDED;
                    break;
                case LineKind::MARKER:
                    // "\ No newline at end of file" belongs to the line before it;
                    // after a removed line it changes nothing in the output.
                    if ((previous == Kind::CONTEXT || previous == Kind::ADDED) && !out.empty() && out.back() == '\n') {
                        out.pop_back();
                    }
                    previous = Kind::MARKER;
                    break;
            }
        }
    }
    while (cursor < file.lines.size()) out += file.lines[cursor++];
    return out;
}

// How many of the first expected lines (fewer than all) stand together
// somewhere in the file, and where. Only the failure message needs it, so a
// file of endlessly repeated lines is looked at only so far.
std::pair<std::size_t, std::size_t> longest_prefix(const OldFile& file, const std::vector<std::string_view>& expected) {
    constexpr std::size_t BUDGET = std::size_t{1} << 24;  // line comparisons
    std::size_t best = 0, best_at = 0, spent = 0;
    for (const std::size_t at : file.positions(expected.front())) {
        const std::size_t k = file.first_mismatch(at, expected);
        if (k > best) {
            best = k;
            best_at = at;
        }
        spent += k + 1;
        if (best + 1 >= expected.size() || spent > BUDGET) break;
    }
    return {std::min(best, expected.size() - 1), best_at};
}

}  // namespace

namespace detail {

std::optional<long long> _parse_hunk_old_start(std::string_view header) {
    const auto range = old_range(header);
    if (!range) return std::nullopt;
    return parse_integer(range->substr(0, range->find(',')));
}

std::string _apply_unified_diff(std::string_view old_text, std::string_view diff_text) {
    if (starts_with(diff_text, BOM)) diff_text.remove_prefix(BOM.size());
    const std::vector<std::string_view> diff_lines = split_lines(diff_text, false);

    bool has_hunk = false;
    for (const std::string_view line : diff_lines) has_hunk = has_hunk || starts_with(line, "@@");
    if (!has_hunk) {
        std::vector<std::string> body;
        for (const std::string_view line : diff_lines) {
            if (!starts_with(line, "--- ") && !starts_with(line, "+++ ") && !starts_with(line, "diff ")) {
                body.emplace_back(line);
            }
        }
        return _apply_loose_diff(old_text, body, old_text.empty() || old_text.back() == '\n');
    }

    const bool has_bom = starts_with(old_text, BOM);
    std::vector<Hunk> hunks = parse_hunks(diff_lines);
    if (has_bom) drop_bom_from_first_lines(hunks);
    const OldFile file(has_bom ? old_text.substr(BOM.size()) : old_text, hunks);
    return render(file, place_hunks(file, hunks), has_bom, old_text.size() + diff_text.size());
}

std::string _apply_loose_diff(std::string_view old_text, const std::vector<std::string>& body,
                              bool old_ends_with_newline) {
    const bool has_bom = starts_with(old_text, BOM);
    const std::string_view text = has_bom ? old_text.substr(BOM.size()) : old_text;
    std::vector<Hunk> hunks(1);
    Hunk& block = hunks.front();
    block.number = 1;
    std::vector<std::string_view> added;
    bool anchored = false;  // the body has context or removed lines
    for (const std::string& line : body) {
        if (line.empty() || line[0] == ' ') {
            block.body.push_back({LineKind::CONTEXT, std::string_view(line).substr(line.empty() ? 0 : 1)});
            anchored = true;
        } else if (starts_with(line, "-") && !starts_with(line, "---")) {
            block.body.push_back({LineKind::REMOVED, std::string_view(line).substr(1)});
            anchored = true;
        } else if (starts_with(line, "+") && !starts_with(line, "+++")) {
            block.body.push_back({LineKind::ADDED, std::string_view(line).substr(1)});
            added.push_back(block.body.back().text);
        } else if (line[0] == '\\') {
            block.body.push_back({LineKind::MARKER, line});
        }
        // Anything else (an "index ..." line, a "---x" header) is not part of the block.
    }
    std::string out(has_bom ? BOM : std::string_view());

    if (!anchored) {
        // Nothing to find in the file: the added lines go to the end.
        out += text;
        if (added.empty()) return out;
        if (!text.empty() && text.back() != '\n') out += '\n';
        for (std::size_t k = 0; k < added.size(); ++k) {
            if (k > 0) out += '\n';
            out += added[k];
        }
        if (old_ends_with_newline && (out.empty() || out.back() != '\n')) out += '\n';
        return out;
    }

    // Without line numbers the block's context and removed lines are all
    // there is to go by, so they must stand together at exactly one place;
    // matching them one by one would edit whichever line happens to come first.
    const OldFile file(text, hunks);
    const auto place = [&](std::size_t body_lines) {
        return file.find_all(old_side(block, body_lines));
    };
    std::size_t body_lines = block.body.size();
    std::vector<std::size_t> starts = place(body_lines);
    std::size_t trimmed = body_lines;
    while (trimmed > 0 && block.body[trimmed - 1].kind == LineKind::CONTEXT && block.body[trimmed - 1].text.empty()) {
        --trimmed;
    }
    if (starts.empty() && trimmed < body_lines) {
        body_lines = trimmed;
        starts = place(body_lines);
    }
    const std::vector<std::string_view> expected = old_side(block, body_lines);
    if (starts.size() > 1) {
        throw InvalidArgumentError("patch_file: the diff's context and removed lines match at " +
                                   std::to_string(starts.size()) + " places (lines " + line_number_list(starts) +
                                   "); add context lines so that only one place matches, or give @@ line numbers.");
    }
    if (starts.empty()) {
        const auto [matched, at] = longest_prefix(file, expected);
        std::string message = "patch_file: the diff's context and removed lines do not occur together in the file; "
                              "the first line not found is '" + quote(expected[matched]) + "'";
        if (matched > 0) {
            message += matched == 1 ? std::string(" (the line before it matches")
                                    : " (the " + std::to_string(matched) + " lines before it match";
            message += " at line " + std::to_string(at + 1) + ")";
        }
        throw InvalidArgumentError(message + ".");
    }
    const Placement placement{&block, body_lines, starts.front(), expected.size()};
    out = render(file, {placement}, has_bom, old_text.size() + body.size());
    // Added lines that now end the file keep its missing final line break.
    const bool ends_with_added = placement.start + placement.length == file.lines.size() && body_lines > 0 &&
                                 block.body[body_lines - 1].kind == LineKind::ADDED;
    if (ends_with_added && !old_ends_with_newline && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string _apply_search_replace(std::string_view old_text, const std::optional<std::string>& search,
                                  const std::optional<std::string>& replace) {
    if (!search || !replace) {
        throw InvalidArgumentError("patch_file requires either 'diff' or both 'search' and 'replace'");
    }
    const std::size_t at = old_text.find(*search);
    if (at == std::string_view::npos) throw InvalidArgumentError("patch_file: 'search' text not found in file");
    std::string out;
    out.reserve(old_text.size() - search->size() + replace->size());
    out.append(old_text.substr(0, at)).append(*replace).append(old_text.substr(at + search->size()));
    return out;
}

}  // namespace detail

std::string compute_patched_text(std::string_view old_text, const Json& args) {
    const auto present = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::nullopt;
        return text_or_json(args[key]);
    };
    const auto diff = present("diff");
    if (diff && !diff->empty()) return detail::_apply_unified_diff(old_text, *diff);
    return detail::_apply_search_replace(old_text, present("search"), present("replace"));
}

}  // namespace brenvik
