/*
 * Checks that a name is ignored when the whole of it equals a list entry, letter case included,
 * and that the listing list covers .DS_Store on top of what the base list holds.
 */
#include "workspace/ignored_names.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(IgnoredNames, ExactComponentMatchWithEachListsExtras) {
    const struct {
        const char* name;
        bool base, listing;
    } cases[] = {
        {".git", true, true},         {"node_modules", true, true}, {"build", true, true},
        {".idea", true, true},        {".DS_Store", false, true},   {"Build", false, false},
        {"build.gradle", false, false}, {"src/build", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ignored_name(c.name, base_ignored_names()), c.base) << c.name;
        EXPECT_EQ(is_ignored_name(c.name, listing_ignored_names()), c.listing) << c.name;
    }
}

}  // namespace
}  // namespace brenvik
