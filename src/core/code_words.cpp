#include "core/code_words.h"

#include <algorithm>
#include <array>

namespace brenvik {

namespace {

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `part` with each part of the identifier, in order.
template <typename Part>
void for_each_part(std::string_view id, Part&& part) {
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > start) part(id.substr(start, end - start));
        start = end;
    };
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c == '_') {
            flush(i);
            start = i + 1;
            continue;
        }
        if (i == start) continue;
        const auto prev = static_cast<unsigned char>(id[i - 1]);
        if (is_upper(c)) {
            // fooBar, foo2Bar, caféBar: a capital after a small letter (of
            // any script) or a digit.
            if (is_lower(prev) || is_digit(prev) || prev >= 0x80) {
                flush(i);
            } else if (is_upper(prev) && i + 1 < id.size() && is_lower(static_cast<unsigned char>(id[i + 1]))) {
                // HTTPServer: the last capital of a run begins the next word.
                flush(i);
            }
        }
    }
    flush(id.size());
}

}  // namespace

std::vector<std::string> identifier_parts(std::string_view identifier) {
    std::vector<std::string> parts;
    for_each_part(identifier, [&](std::string_view p) {
        std::string word(p);
        std::transform(word.begin(), word.end(), word.begin(), lower);
        parts.push_back(std::move(word));
    });
    return parts;
}

std::string code_words(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) {
        text = text.substr(0, max_bytes);
        // Not in the middle of a character.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.remove_suffix(1);
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
    }
    static const auto word_byte = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = is_word_byte(static_cast<unsigned char>(c));
        return table;
    }();
    // An identifier of n bytes gives at most 2n - 1 for its parts, n for
    // the whole and two spaces: 3n + 1.
    std::string out(3 * text.size() + 2, '\0');
    char* o = out.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (!word_byte[static_cast<unsigned char>(*p)]) {
            ++p;
            continue;
        }
        const char* q = p;
        bool mixed = false;  // holds a capital or an underscore: it may split
        while (q < end && word_byte[static_cast<unsigned char>(*q)]) {
            mixed = mixed || is_upper(static_cast<unsigned char>(*q)) || *q == '_';
            ++q;
        }
        const std::string_view id(p, static_cast<std::size_t>(q - p));
        p = q;
        if (!mixed) {
            // The common case: one lower-case word.
            if (o != out.data()) *o++ = ' ';
            o = std::copy(id.begin(), id.end(), o);
            continue;
        }
        char* const at = o;
        if (o != out.data()) *o++ = ' ';
        std::size_t parts = 0;
        // The parts first (lower-cased on the way), the whole after them when
        // it differs from its only part.
        for_each_part(id, [&](std::string_view part) {
            if (parts++ > 0) *o++ = ' ';
            for (const char c : part) *o++ = lower(c);
        });
        if (parts == 0) {
            o = at;  // underscores only
            continue;
        }
        if (parts > 1) {
            *o++ = ' ';
            for (const char c : id) {
                if (c != '_') *o++ = lower(c);
            }
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::vector<std::string_view> split_code_words(std::string_view words) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < words.size()) {
        std::size_t j = words.find(' ', i);
        if (j == std::string_view::npos) j = words.size();
        if (j > i) out.push_back(words.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace brenvik
