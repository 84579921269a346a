#pragma once
// Words of code as people say them: identifiers are split where their
// writer joined words (parseHttpHeader, snake_case_name, HTTPServer), so a
// request in plain words finds the names, and names find each other.

#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// The lower-case parts of one identifier: "parseHttpHeader" gives parse,
// http, header; "HTTP2Server" gives http2, server; "snake_case" gives snake,
// case. Digits stay with the part before them. Bytes from 0x80 up (letters
// of other scripts) are kept inside parts as they are.
std::vector<std::string> identifier_parts(std::string_view identifier);

// The words of a text for the full-text index, separated by spaces: each
// identifier lower-cased whole and, when it joins several words, its parts
// after it. Other characters are dropped. At most `max_bytes` of `text` are
// read.
std::string code_words(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// The words of a code_words text, as views into it.
std::vector<std::string_view> split_code_words(std::string_view words);

}  // namespace brenvik
