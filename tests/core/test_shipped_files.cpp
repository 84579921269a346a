/*
 * Checks that shipped_dir derives a data folder from the program's path, from bin/ across to
 * share/brenvik-studio/ under the same prefix, and gives nothing when no such directory exists.
 */
#include "core/shipped_files.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

TEST(ShippedFiles, FollowTheProgramWhenItsPrefixMoves) {
    testing::TempDir dir("brenvik-prefix");
    fs::create_directories(dir / "a/bin");
    fs::create_directories(dir / "a/share/brenvik-studio/assets");
    std::ofstream(dir / "a/share/brenvik-studio/templates") << "a file, not a folder";

    EXPECT_EQ(shipped_dir("assets", dir / "a/bin/brenvik-studio"), dir / "a/share/brenvik-studio/assets");
    EXPECT_EQ(shipped_dir("templates", dir / "a/bin/brenvik-studio"), std::nullopt);
    EXPECT_EQ(shipped_dir("assets", fs::path()), std::nullopt);

    // Renaming the prefix catches a location that was remembered or fixed at build time: the old
    // path must stop working too.
    fs::rename(dir / "a", dir / "moved");
    EXPECT_EQ(shipped_dir("assets", dir / "moved/bin/brenvik-studio"), dir / "moved/share/brenvik-studio/assets");
    EXPECT_EQ(shipped_dir("assets", dir / "a/bin/brenvik-studio"), std::nullopt);
}

}  // namespace
}  // namespace brenvik
