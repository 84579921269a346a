#include "agent/patch.h"

#include "core/errors.h"

#include <climits>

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

}  // namespace

std::optional<long long> _parse_hunk_old_start(std::string_view header) {
    const auto range = old_range(header);
    if (!range) return std::nullopt;
    return parse_integer(range->substr(0, range->find(',')));
}

std::string _apply_unified_diff(std::string_view old_text, std::string_view diff_text) {
    const std::vector<std::string_view> old_lines = split_lines(old_text, true);
    const bool old_ends_with_newline = old_text.empty() || old_text.back() == '\n';

    // File header lines go wherever they stand; git's other header lines
    // (index, mode) stay and are skipped or read as context like any other.
    std::vector<std::string_view> body;
    bool has_hunk = false;
    for (const std::string_view line : split_lines(diff_text, false)) {
        if (starts_with(line, "--- ") || starts_with(line, "+++ ") || starts_with(line, "diff ")) continue;
        has_hunk = has_hunk || starts_with(line, "@@");
        body.push_back(line);
    }
    if (!has_hunk) return _apply_loose_diff(old_text, std::vector<std::string>(body.begin(), body.end()), old_ends_with_newline);

    std::string out;
    out.reserve(old_text.size() + diff_text.size());
    std::size_t source = 0;  // index into old_lines
    std::size_t i = 0;
    while (!starts_with(body[i], "@@")) ++i;

    const auto copy_context = [&](std::string_view fallback) {
        if (source < old_lines.size()) {
            out += old_lines[source];
        } else {
            out += fallback;
            out += '\n';
        }
        ++source;
    };

    while (i < body.size()) {
        const std::string_view header = body[i];
        const auto old_start = _parse_hunk_old_start(header);
        if (!old_start) throw InvalidArgumentError("Malformed hunk header: '" + std::string(header) + "'");
        // "-N,0" inserts after old line N; any other hunk starts at line N.
        long long target = old_count_is_zero(header) ? *old_start : *old_start - 1;
        if (target < 0) target = 0;
        while (static_cast<unsigned long long>(source) < static_cast<unsigned long long>(target) &&
               source < old_lines.size()) {
            out += old_lines[source++];
        }

        enum class Kind { NONE, CONTEXT, REMOVED, ADDED, MARKER } previous = Kind::NONE;
        for (++i; i < body.size() && !starts_with(body[i], "@@"); ++i) {
            const std::string_view line = body[i];
            if (line.empty() || line[0] == ' ') {
                copy_context(line.substr(line.empty() ? 0 : 1));
                previous = Kind::CONTEXT;
            } else if (line[0] == '-') {
                ++source;
                previous = Kind::REMOVED;
            } else if (line[0] == '+') {
                out += line.substr(1);
                out += '\n';
                previous = Kind::ADDED;
            } else if (line[0] == '\\') {
                // "\ No newline at end of file" belongs to the line before it;
                // after a removed line it changes nothing in the output.
                if ((previous == Kind::CONTEXT || previous == Kind::ADDED) && !out.empty() && out.back() == '\n') {
                    out.pop_back();
                }
                previous = Kind::MARKER;
            } else {
                copy_context(line);
                previous = Kind::CONTEXT;
            }
        }
    }
    while (source < old_lines.size()) out += old_lines[source++];
    return out;
}

std::string _apply_loose_diff(std::string_view old_text, const std::vector<std::string>& body,
                              bool old_ends_with_newline) {
    std::string text(old_text);
    std::vector<std::string_view> added;
    for (const std::string& line : body) {
        if (starts_with(line, "-") && !starts_with(line, "---")) {
            const std::string_view removed = std::string_view(line).substr(1);
            const std::size_t at = text.find(removed);
            if (at != std::string::npos) text.erase(at, removed.size());
        } else if (starts_with(line, "+") && !starts_with(line, "+++")) {
            added.push_back(std::string_view(line).substr(1));
        }
    }
    if (added.empty()) return text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (std::size_t k = 0; k < added.size(); ++k) {
        if (k > 0) text += '\n';
        text += added[k];
    }
    if (old_ends_with_newline && (text.empty() || text.back() != '\n')) text += '\n';
    return text;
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

std::string argument_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compute_patched_text(std::string_view old_text, const Json& args) {
    const auto present = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::nullopt;
        return argument_text(args[key]);
    };
    const auto diff = present("diff");
    if (diff && !diff->empty()) return _apply_unified_diff(old_text, *diff);
    return _apply_search_replace(old_text, present("search"), present("replace"));
}

}  // namespace brenvik
