// Patch application on arbitrary texts. Invariants: a diff made from two
// texts takes the first to the second; search/replace changes exactly the
// first occurrence; failures are InvalidArgumentError and nothing else.

#include "agent/change_review.h"
#include "agent/patch.h"
#include "agent/patch_p.h"
#include "core/errors.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace brenvik;
using detail::_apply_unified_diff;
using detail::_apply_loose_diff;
using detail::_apply_search_replace;

namespace {

// Texts whose round trip through a unified diff is exact: LF line ends only,
// and a final line break (a diff adds lines ending in LF).
bool plain_lines(const std::string& text) {
    return text.find('\r') == std::string::npos && (text.empty() || text.back() == '\n');
}

bool has_bom(const std::string& text) { return text.rfind("\xEF\xBB\xBF", 0) == 0; }

void check_round_trip(const std::string& a, const std::string& b) {
    if (!plain_lines(a) || !plain_lines(b) || a == b) return;
    // A patch keeps the file's byte-order mark as it is, by design.
    if (has_bom(a) != has_bom(b)) return;
    const std::string diff = unified_diff(a, b, "a/f", "b/f");
    FUZZ_CHECK(!diff.empty());
    FUZZ_CHECK(_apply_unified_diff(a, diff) == b);
    Json args = Json::object();
    args["diff"] = diff;
    FUZZ_CHECK(compute_patched_text(a, args) == b);
}

void check_search_replace(const std::string& old_text, const std::string& search, const std::string& replace) {
    const std::size_t at = old_text.find(search);
    try {
        const std::string result = _apply_search_replace(old_text, search, replace);
        FUZZ_CHECK(at != std::string::npos);
        FUZZ_CHECK(result == old_text.substr(0, at) + replace + old_text.substr(at + search.size()));
    } catch (const InvalidArgumentError&) {
        FUZZ_CHECK(at == std::string::npos);
    }
}

void apply_any(const std::string& old_text, const std::string& diff) {
    try {
        (void)_apply_unified_diff(old_text, diff);
    } catch (const InvalidArgumentError&) {
    }
    // An empty loose diff leaves the text as it is.
    const bool ends_with_newline = !old_text.empty() && (old_text.back() == '\n' || old_text.back() == '\r');
    FUZZ_CHECK(_apply_loose_diff(old_text, {}, ends_with_newline) == old_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;  // the diff of two large texts is slow, not wrong
    const auto fields = fuzz_fields(data, size, 3);
    check_round_trip(fields[0], fields[1]);
    check_search_replace(fields[0], fields[1], fields[2]);
    apply_any(fields[0], fields[1]);
    return 0;
}
