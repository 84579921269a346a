#pragma once
// UTF-8 validation and repair shared by file reading, the indexer, process
// output, the inference client and the JSON writer. Well-formed means what
// Unicode calls well-formed: no overlong forms, no surrogates (U+D800 to
// U+DFFF) and nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i] (1 for ASCII), or 0
// when it is broken. For a broken sequence `subpart` receives the length of
// its maximal ill-formed subpart: the lead byte and the continuation bytes
// that still fitted it (at least 1). Precondition: i < bytes.size().
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t& subpart);
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// How many U+FFFD stand for a broken sequence.
enum class Utf8Replacement {
    // One per maximal ill-formed subpart: "\xE2\x82" (a cut-off euro sign)
    // gives one. What Unicode recommends and the decoders of most languages do.
    PerSubpart,
    // One per byte of the broken sequence: "\xE2\x82" gives two.
    PerByte,
};

// The text with every broken sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes, Utf8Replacement mode = Utf8Replacement::PerSubpart);

// The text with every broken sequence left out.
std::string utf8_drop_invalid(std::string_view bytes);

// The first `n` code points of `text` (all of it when it is shorter). A byte
// of a broken sequence counts as one code point, so the cut never falls
// inside a well-formed sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// The number of code points in `text`, counted as utf8_prefix counts them.
std::size_t utf8_length(std::string_view text);

// The code point at bytes[i]; `i` moves past it. A broken sequence gives
// U+FFFD and moves `i` by one byte. Precondition: i < bytes.size().
char32_t utf8_decode(std::string_view bytes, std::size_t& i);

// Appends the UTF-8 form of a code point; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void utf8_append(std::string& out, char32_t cp);

// Length of the longest prefix of streamed bytes that does not end inside a
// sequence which more bytes could still complete; the rest is held back for
// the next read. Only the lead byte's length is looked at, not whether the
// bytes after it fit.
std::size_t utf8_complete_prefix(std::string_view bytes);

}  // namespace brenvik
