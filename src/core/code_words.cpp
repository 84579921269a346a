#include "core/code_words.h"

#include <algorithm>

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
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) ++end;
        const std::string_view id = text.substr(i, end - i);
        i = end;
        const std::size_t whole_at = out.size();
        std::size_t parts = 0;
        if (!out.empty()) out += ' ';
        // The parts first (lower-cased on the way), the whole after them when
        // it differs from its only part.
        for_each_part(id, [&](std::string_view p) {
            if (parts++ > 0) out += ' ';
            for (const char c : p) out += lower(c);
        });
        if (parts == 0) {
            out.resize(whole_at);  // underscores only
            continue;
        }
        if (parts > 1) {
            out += ' ';
            for (const char c : id) {
                if (c != '_') out += lower(c);
            }
        }
    }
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
