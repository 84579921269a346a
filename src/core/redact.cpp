#include "core/redact.h"

#include "core/regex.h"

#include <algorithm>

namespace brenvik {

namespace {

constexpr const char* MASK = "***";

// keyword, optional separator and quote, then a value of six or more
// token characters. Deliberately without word boundaries.
const Regex& pair_pattern() {
    static const Regex pattern(
        R"((?i)(api[_-]?key|authorization|bearer|secret|token|password|passwd|private[_-]?key)\s*[:=]?\s*['\"]?([A-Za-z0-9._\-/+=]{6,}))",
        Regex::CASELESS);
    return pattern;
}

// The credential of an HTTP authorization header. The pair rule takes the
// scheme word "Bearer" for the value (leaving the token after it) and does
// not match "Basic"/"Token" schemes at all, so the credential is found here.
const Regex& scheme_pattern() {
    static const Regex pattern(
        R"((?i)authorization['"]?[ \t]*[:=][ \t]*['"]?[ \t]*(?:bearer|basic|token)[ \t]+([^\s'"\\,;]+))",
        Regex::CASELESS);
    return pattern;
}

// A quoted key/value pair ("api_key": "...", 'password': '...', and the same
// with backslash-escaped quotes as found in JSON embedded in a string) whose
// key holds one of the secret keywords. Group 1 is the escaping backslash,
// groups 3 and 4 the double- or single-quoted value.
const Regex& quoted_pair_pattern() {
    static const Regex pattern(
        R"re((?i)(\\)?(["'])[\w.\-]*?(?:api[_-]?key|authorization|bearer|secret|token|password|passwd|private[_-]?key)[\w.\-]*(?(1)\\)\2)re"
        R"re(\s*[:=]\s*(?(1)\\))re"
        R"re((?:"((?(1)(?:(?!\\")[^\r\n])*|(?:\\.|[^"\\\r\n])*))(?(1)\\)")re"
        R"re(|'((?(1)(?:(?!\\')[^\r\n])*|(?:\\.|[^'\\\r\n])*))(?(1)\\)'))re",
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

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    if (text.empty()) return std::string();

    // Work on a view of the input until something actually changes, so that
    // a clean text is copied once.
    std::string step1;
    std::string_view masked = text;
    for (const std::string& secret : secrets) {
        if (secret.empty() || masked.find(secret) == std::string_view::npos) continue;
        std::string next = replace_all(masked, secret);
        step1 = std::move(next);
        masked = step1;
    }

    // Keyword pairs become "<keyword>=***".
    std::vector<Edit> edits;
    const auto pairs = pair_pattern().find_all(masked);
    edits.reserve(pairs.size());
    for (const auto& m : pairs) edits.push_back({m.start(), m.end(), m.str(masked, 1) + "=" + MASK});

    // Authorization credentials: mask whatever part the pair rule left.
    const auto credentials = scheme_pattern().find_all(masked);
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
    if (edits.empty()) {
        result = masked.data() == step1.data() ? std::move(step1) : std::string(masked);
    } else {
        std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        result.reserve(masked.size());
        std::size_t from = 0;
        for (const Edit& edit : edits) {
            result.append(masked, from, edit.begin - from);
            result += edit.replacement;
            from = edit.end;
        }
        result.append(masked, from, std::string_view::npos);
    }

    // Quoted pairs: the whole value, unless it is empty or already masked.
    const Regex& quoted = quoted_pair_pattern();
    if (!quoted.search(result)) return result;
    return quoted.replace(result, [](const Regex::Match& m, std::string_view subject) {
        const std::size_t group = m.has(3) ? 3 : 4;
        const auto [begin, end] = *m.groups[group];
        std::string match(subject.substr(m.start(), m.end() - m.start()));
        if (begin == end || subject.substr(begin, end - begin) == MASK) return match;
        match.replace(begin - m.start(), end - begin, MASK);
        return match;
    });
}

}  // namespace brenvik
