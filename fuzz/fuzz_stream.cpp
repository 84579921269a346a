// The streaming reader: bytes cut at any places give the same lines as the
// whole body, and every line's event payload goes through the delta reader
// without an exception.

#include "core/json.h"
#include "fuzz_check.h"
#include "inference/brenvik_client_p.h"
#include "inference/line_splitter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace brenvik;

namespace {

std::vector<std::string> read_lines(std::string_view body, std::size_t cut_every) {
    std::vector<std::string> lines;
    detail::LineSplitter splitter;
    const auto collect = [&lines](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    for (std::size_t at = 0; at < body.size(); at += cut_every) {
        splitter.feed(body.substr(at, cut_every), collect);
    }
    splitter.finish(collect);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut_every = 1 + data[0] % 7;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::vector<std::string> whole = read_lines(body, body.size() + 1);
    FUZZ_CHECK(read_lines(body, cut_every) == whole);
    for (const std::string& line : whole) {
        FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
        const auto payload = detail::_iter_sse_payloads(line);
        if (!payload || *payload == "[DONE]") continue;
        if (const auto object = json_parse(*payload)) (void)detail::_delta_from_sse_obj(*object);
    }
    return 0;
}
