#include "core/redact.h"

#include "core/regex.h"

#include <algorithm>

namespace brenvik {

namespace {

constexpr const char* MASK = "***";

// Every pattern below uses possessive repeats (and a look-ahead in place of a
// lazy prefix), so no subject makes it backtrack: matching stays linear and
// needs no stack that grows with the length of a value.

// keyword, optional separator and quote, then a value of six or more
// token characters. Deliberately without word boundaries.
const Regex& pair_pattern() {
    static const Regex pattern(
        R"((?i)(api[_-]?key|authorization|bearer|secret|token|password|passwd|private[_-]?key)\s*+[:=]?\s*+['\"]?([A-Za-z0-9._\-/+=]{6,}+))",
        Regex::CASELESS);
    return pattern;
}

// The credential of an HTTP authorization header. The pair rule takes the
// scheme word "Bearer" for the value (leaving the token after it) and does
// not match "Basic"/"Token" schemes at all, so the credential is found here.
const Regex& scheme_pattern() {
    static const Regex pattern(
        R"((?i)authorization['"]?[ \t]*+[:=][ \t]*+['"]?[ \t]*+(?:bearer|basic|token)[ \t]++([^\s'"\\,;]++))",
        Regex::CASELESS);
    return pattern;
}

// A quoted key/value pair ("api_key": "...", 'password': '...', and the same
// with backslash-escaped quotes as found in JSON embedded in a string) whose
// key holds one of the secret keywords. Group 1 is the escaping backslash,
// groups 3 and 4 the double- or single-quoted value.
const Regex& quoted_pair_pattern() {
    static const Regex pattern(
        R"re((?i)(\\)?(["'])(?=[\w.\-]*?(?:api[_-]?key|authorization|bearer|secret|token|password|passwd|private[_-]?key))re"
        R"re()[\w.\-]*+(?(1)\\)\2)re"
        R"re(\s*+[:=]\s*+(?(1)\\))re"
        R"re((?:"((?(1)(?:[^\\\r\n]++|\\(?!"))*+|(?:[^"\\\r\n]++|\\.)*+))(?(1)\\)")re"
        R"re(|'((?(1)(?:[^\\\r\n]++|\\(?!'))*+|(?:[^'\\\r\n]++|\\.)*+))(?(1)\\)'))re",
        Regex::CASELESS);
    return pattern;
}

std::string replace_all(std::string_view text, std::string_view needle) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out += MASK;
        from = at + needle.size();
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
};

constexpr std::size_t NO_CUT = std::string_view::npos;

// Matches of `pattern` left to right. A search that ends in an error stops
// the scan and lowers `cut` to the start of the line where it failed: from
// there on nothing is known to be clean, so the caller masks it all.
std::vector<Regex::Match> scan(const Regex& pattern, std::string_view text, std::size_t& cut) {
    std::vector<Regex::Match> matches;
    std::size_t pos = 0;
    while (pos <= text.size() && pos < cut) {
        std::optional<Regex::Match> match;
        try {
            match = pattern.find(text, pos);
        } catch (const RegexMatchError& error) {
            const std::size_t at = std::min(error.offset(), text.size());
            const std::size_t line = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
            cut = std::min(cut, line == std::string_view::npos ? std::size_t{0} : line + 1);
            break;
        }
        if (!match) break;
        pos = match->end() > match->start() ? match->end() : match->end() + 1;
        matches.push_back(std::move(*match));
    }
    return matches;
}

// `text` up to `cut` with the edits applied; an edit that reaches past the
// cut moves the cut back to where the edit begins.
std::string apply(std::string_view text, std::vector<Edit>& edits, std::size_t& cut) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(std::min(text.size(), cut));
    std::size_t from = 0;
    for (const Edit& edit : edits) {
        if (edit.begin >= cut) break;
        if (edit.end > cut) {
            cut = edit.begin;
            break;
        }
        out.append(text, from, edit.begin - from);
        out += edit.replacement;
        from = edit.end;
    }
    out.append(text, from, (cut == NO_CUT ? text.size() : cut) - from);
    return out;
}

bool holds_any(std::string_view text, const std::vector<std::string>& secrets) {
    return std::any_of(secrets.begin(), secrets.end(), [text](const std::string& secret) {
        return !secret.empty() && text.find(secret) != std::string_view::npos;
    });
}

}  // namespace

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string masked;
    std::string_view current = text;
    for (const std::string& secret : secrets) {
        if (secret.empty() || current.find(secret) == std::string_view::npos) continue;
        masked = replace_all(current, secret);
        current = masked;
    }
    return current.data() == masked.data() ? std::move(masked) : std::string(current);
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    if (text.empty()) return std::string();

    // Work on a view of the input until something actually changes, so that
    // a clean text is copied once.
    std::string step1;
    std::string_view masked = text;
    if (holds_any(text, secrets)) {
        step1 = mask_secrets(text, secrets);
        masked = step1;
    }

    // Keyword pairs become "<keyword>=***".
    std::size_t cut = NO_CUT;
    std::vector<Edit> edits;
    const auto pairs = scan(pair_pattern(), masked, cut);
    edits.reserve(pairs.size());
    for (const auto& m : pairs) edits.push_back({m.start(), m.end(), m.str(masked, 1) + "=" + MASK});

    // Authorization credentials: mask whatever part the pair rule left.
    const auto credentials = scan(scheme_pattern(), masked, cut);
    std::size_t next_pair = 0;
    for (const auto& c : credentials) {
        const auto [begin, end] = *c.groups[1];
        std::size_t cursor = begin;
        while (next_pair < pairs.size() && pairs[next_pair].end() <= begin) ++next_pair;
        for (std::size_t i = next_pair; i < pairs.size() && pairs[i].start() < end; ++i) {
            if (pairs[i].start() > cursor) edits.push_back({cursor, pairs[i].start(), MASK});
            cursor = std::max(cursor, pairs[i].end());
        }
        if (cursor < end) edits.push_back({cursor, end, MASK});
    }

    std::string result;
    if (edits.empty() && cut == NO_CUT) {
        result = masked.data() == step1.data() ? std::move(step1) : std::string(masked);
    } else {
        result = apply(masked, edits, cut);
    }
    bool failed = cut != NO_CUT;

    // Quoted pairs: the whole value, unless it is empty or already masked.
    std::size_t quoted_cut = NO_CUT;
    const auto quoted = scan(quoted_pair_pattern(), result, quoted_cut);
    if (!quoted.empty() || quoted_cut != NO_CUT) {
        std::vector<Edit> value_edits;
        for (const auto& m : quoted) {
            const auto [begin, end] = *m.groups[m.has(3) ? 3 : 4];
            if (begin == end || std::string_view(result).substr(begin, end - begin) == MASK) continue;
            value_edits.push_back({begin, end, MASK});
        }
        result = apply(result, value_edits, quoted_cut);
        failed = failed || quoted_cut != NO_CUT;
    }
    if (failed) result += MASK;
    return result;
}

}  // namespace brenvik
