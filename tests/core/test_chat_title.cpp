#include "core/chat_title.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

TEST(ChatTitle, TakenFromTheFirstLineOfTheRequest) {
    const std::string sixty(60, 'x');
    const std::string words = "Explain how the request budget is computed and why the context builder trims";
    const struct {
        std::string request;
        std::string title;
    } cases[] = {
        {"Fix the failing test", "Fix the failing test"},
        {"\n  \r\n\tRename the module\nand update its imports", "Rename the module"},
        {"Why   does\tthis\xC2\xA0" "fail?  ", "Why does this\xC2\xA0" "fail?"},
        {sixty, sixty},
        // Longer: cut at the last blank that keeps most of it, or in the word.
        {words, "Explain how the request budget is computed and why the\xE2\x80\xA6"},
        {sixty + "y", std::string(59, 'x') + "\xE2\x80\xA6"},
        {"", ""},
        {" \n\t\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chat_title_from_request(c.request), c.title) << c.request;
    }
    // Code points, not bytes: a cut never splits a character.
    std::string greek;  // two bytes a letter
    for (int i = 0; i < 61; ++i) greek += "\xCE\xB1";
    const std::string title = chat_title_from_request(greek);
    EXPECT_EQ(utf8_length(title), MAX_CHAT_TITLE_LENGTH);
    EXPECT_TRUE(is_valid_utf8(title));
}

TEST(ChatTitle, UntitledIsTheDefaultOrNothing) {
    EXPECT_TRUE(is_untitled("New Chat"));
    EXPECT_TRUE(is_untitled(""));
    EXPECT_TRUE(is_untitled("  "));
    EXPECT_FALSE(is_untitled("New Chat about tests"));
    EXPECT_FALSE(is_untitled("Chat"));
}

}  // namespace
}  // namespace brenvik
