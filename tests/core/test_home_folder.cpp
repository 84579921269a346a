/*
 * Checks which spellings expand_home rewrites and which it returns unchanged.
 */
#include "core/home_folder.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace brenvik {
namespace {

TEST(HomeFolder, ExpandsALeadingTildeOnly) {
    const std::string home = home_folder();
    ASSERT_FALSE(home.empty());
    // The result points to static storage that a later lookup may overwrite, so the table below
    // copies pw_dir into strings before expand_home runs.
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    const struct {
        std::string in, out;
    } cases[] = {
        {"~", home},
        {"~/src/app", home + "/src/app"},
        {"~root", root->pw_dir},
        {"~root/x", std::string(root->pw_dir) + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel/x", "rel/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brenvik
