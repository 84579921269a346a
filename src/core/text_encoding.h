#pragma once
// The encodings text files are read and written in. A file is UTF-8 when its
// bytes are well-formed UTF-8; any other text is taken as Windows-1252 (the
// Latin-1 superset most such files are in), where every byte stands for one
// character, so that decoding and encoding again give back the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

enum class TextEncoding { UTF8, WINDOWS_1252 };

// "UTF-8", "Windows-1252".
const char* encoding_name(TextEncoding encoding);

// The encoding of a file's bytes. With `cut`, the bytes are the start of a
// longer file, and a sequence broken off at their end does not count.
TextEncoding detect_encoding(std::string_view bytes, bool cut = false);

// The bytes as UTF-8 text. UTF-8 is taken as it is (a broken sequence becomes
// U+FFFD); in Windows-1252 the five bytes it leaves undefined stand for the
// C1 controls of the same number, as in Latin-1.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

struct EncodedText {
    std::string bytes;
    // The characters of the text the encoding cannot hold, each once, in
    // order of appearance (as UTF-8); `bytes` holds a "?" for each of them.
    std::string unencodable;
};

// UTF-8 `text` in `encoding`.
EncodedText encode_text(std::string_view text, TextEncoding encoding);

}  // namespace brenvik
