#pragma once
// A small change with five separate hunks, shared by the review tests of the
// agent and of the diff viewer.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace brenvik::test {

// Twenty lines "l1".."l20" with the given ending; the listed lines (from 1)
// end in "X". Against numbered(eol), {2, 6, 10, 14, 18} makes five hunks.
inline std::string numbered(const std::string& eol, const std::vector<int>& changed = {}) {
    std::string out;
    for (int i = 1; i <= 20; ++i) {
        out += "l" + std::to_string(i);
        if (std::find(changed.begin(), changed.end(), i) != changed.end()) out += "X";
        out += eol;
    }
    return out;
}

}  // namespace brenvik::test
