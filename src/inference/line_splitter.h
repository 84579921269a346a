#pragma once
// Internal to the client: the line reader of streamed response bodies, open to
// its tests and fuzz target.

#include "inference/brenvik_client.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik::detail {

// Longest line of a streamed body that is read; a longer one ends the read.
inline constexpr std::size_t MAX_STREAM_LINE_BYTES = 8u << 20;

// Splits streamed bytes into lines ending at CR, LF or CRLF, also when a line
// or a CRLF pair is split across two reads.
class LineSplitter {
public:
    // Calls on_line per complete line; stops and returns false as soon as
    // on_line returns false.
    template <class OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        std::size_t start = 0;
        if (skip_lf_ && !bytes.empty()) {
            skip_lf_ = false;
            if (bytes[0] == '\n') start = 1;
        }
        for (std::size_t i = start; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c != '\n' && c != '\r') continue;
            if (pending_.size() + (i - start) > MAX_STREAM_LINE_BYTES) {
                throw BrenvikClientError(ClientErrorKind::PROTOCOL,
                                         "A line of the streamed response from the inference endpoint is longer "
                                         "than 8 MB; stopped reading");
            }
            bool go;
            if (pending_.empty()) {
                go = on_line(bytes.substr(start, i - start));
            } else {
                pending_.append(bytes.data() + start, i - start);
                go = on_line(std::string_view(pending_));
                pending_.clear();
            }
            if (c == '\r') {
                if (i + 1 < bytes.size()) {
                    if (bytes[i + 1] == '\n') ++i;
                } else {
                    skip_lf_ = true;
                }
            }
            start = i + 1;
            if (!go) return false;
        }
        if (pending_.size() + (bytes.size() - start) > MAX_STREAM_LINE_BYTES) {
            throw BrenvikClientError(ClientErrorKind::PROTOCOL,
                                     "A line of the streamed response from the inference endpoint is longer than "
                                     "8 MB; stopped reading");
        }
        pending_.append(bytes.data() + start, bytes.size() - start);
        return true;
    }

    // The last line when the body does not end with a line break.
    template <class OnLine>
    bool finish(OnLine&& on_line) {
        if (pending_.empty()) return true;
        const std::string line = std::move(pending_);
        pending_.clear();
        return on_line(std::string_view(line));
    }

private:
    std::string pending_;
    bool skip_lf_ = false;
};

}  // namespace brenvik::detail
