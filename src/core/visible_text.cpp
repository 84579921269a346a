/*
 * Rewrites text so that hidden characters show as escapes, and tells whether a text holds any.
 * Both public functions drive one scanner, walk, which hands unchanged runs to one callback and
 * escapes to the other: visible_text appends both to a string, has_hidden_characters ignores the
 * runs and stops at the first escape. Sharing the scanner keeps the two in agreement for equal
 * options.
 */
#include "core/visible_text.h"

#include "core/utf8.h"

#include <cstdio>

namespace brenvik {

namespace {

// Format characters that are invisible or reorder what follows them.
bool is_hidden_format(char32_t cp) {
    // These are decoded code points: U+0080 arrives as the bytes C2 80, while a lone byte 80 is
    // broken UTF-8 and is escaped in walk instead.
    return (cp >= 0x80 && cp <= 0x9F)                 // C1 controls
           || cp == 0x00AD                            // soft hyphen
           || cp == 0x061C                            // Arabic letter mark
           || cp == 0x180E                            // Mongolian vowel separator
           || (cp >= 0x200B && cp <= 0x200F)          // zero-width characters, LRM, RLM
           || (cp >= 0x2028 && cp <= 0x202E)          // line/paragraph separators, bidi embeddings
           || (cp >= 0x2060 && cp <= 0x2069)          // word joiner, invisible operators, bidi isolates
           || cp == 0xFEFF                            // zero-width no-break space
           || (cp >= 0xFFF9 && cp <= 0xFFFB)          // interlinear annotation
           || (cp >= 0xE0000 && cp <= 0xE007F);       // tag characters
}

// Calls `plain(begin, length)` for runs that pass unchanged and
// `escape(text)` for each escape, in order; stops early when one returns true.
template <typename Plain, typename Escape>
void walk(std::string_view text, const VisibleTextOptions& options, Plain&& plain, Escape&& escape) {
    // The longest escape, "<U+E007F>", takes 9 characters and the terminator.
    char buf[16];
    // Start of the bytes not yet handed to `plain`; everything before it is already passed on or
    // escaped.
    std::size_t run = 0;
    std::size_t i = 0;
    const auto flush = [&](std::size_t end) {
        if (end > run) plain(run, end - run);
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const char* esc = nullptr;
            if (c == '\n') {
                if (!options.keep_newlines) esc = "\\n";
            } else if (c == '\t') {
                if (!options.keep_tabs) esc = "\\t";
            } else if (c == '\r') {
                esc = "\\r";
            } else if (c == '\\') {
                // Without doubling, the four typed characters \x1b would look the same as an
                // escaped ESC byte.
                if (options.escape_backslash) esc = "\\\\";
            } else if (c < 0x20 || c == 0x7F) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                esc = buf;
            }
            if (esc != nullptr) {
                flush(i);
                // The view may point into `buf`, which the next escape overwrites, so a callback
                // that keeps the text must copy it.
                if (escape(std::string_view(esc))) return;
                run = i + 1;
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        // Steps one byte at a time, so a cut-off E2 82 gives two escapes, \xe2 and \x82.
        if (length == 0) {
            flush(i);
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            if (escape(std::string_view(buf))) return;
            ++i;
            run = i;
            continue;
        }
        // Decoding moves its index, and `i` must stay at the character's start for the flush.
        std::size_t at = i;
        const char32_t cp = utf8_decode(text, at);
        if (is_hidden_format(cp)) {
            flush(i);
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(cp));
            if (escape(std::string_view(buf))) return;
            // With U+202E between "a" and "b", "a" is flushed at i = 1 and the next run starts at
            // 1 + 3 = 4.
            run = i + length;
        }
        i += length;
    }
    flush(text.size());
}

}  // namespace

std::string visible_text(std::string_view text, VisibleTextOptions options) {
    std::string out;
    out.reserve(text.size());
    walk(
        text, options, [&](std::size_t begin, std::size_t length) { out.append(text, begin, length); },
        [&](std::string_view escape) {
            out += escape;
            return false;
        });
    return out;
}

bool has_hidden_characters(std::string_view text, VisibleTextOptions options) {
    bool hidden = false;
    walk(
        text, options, [](std::size_t, std::size_t) {},
        [&](std::string_view) {
            hidden = true;
            return true;
        });
    return hidden;
}

}  // namespace brenvik
