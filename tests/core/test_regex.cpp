#include "core/errors.h"
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace brenvik;

TEST(Regex, UnicodeAwareClassesAndCaseless) {
    Regex word(R"(^\w+$)");
    EXPECT_TRUE(word.search("\xC3\xA9t\xC3\xA9"));  // "été"
    Regex caseless("stra(ss|\xC3\x9F)e", Regex::CASELESS);
    EXPECT_TRUE(caseless.search("STRASSE"));
    Regex boundary(R"(\bfoo\b)");
    EXPECT_FALSE(boundary.search("\xC3\xA9" "foo"));  // letter before: no word boundary
}

TEST(Regex, FindAllGroupsAndReplace) {
    Regex pair(R"((\w+)=(\d+)?)");
    const std::string text = "a=1 b= c=33";
    auto all = pair.find_all(text);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].str(text, 1), "a");
    EXPECT_FALSE(all[1].has(2));
    EXPECT_EQ(all[2].str(text, 2), "33");
    EXPECT_EQ(pair.replace(text, [](const Regex::Match& m, std::string_view s) { return m.str(s, 1) + "#"; }),
              "a# b# c#");
    Regex empty("x*");
    EXPECT_EQ(empty.replace("ab", [](const Regex::Match&, std::string_view) { return "-"; }), "-a-b-");
}

TEST(Regex, MultilineAndInvalidInput) {
    Regex def(R"(^def (\w+))", Regex::MULTILINE);
    const std::string src = "x\ndef one():\n  def two():\ndef three(): pass";
    auto all = def.find_all(src);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].str(src, 1), "three");
    EXPECT_TRUE(Regex("ok").search("\xFF\xFE ok"));  // invalid UTF-8 does not fail the match
    EXPECT_THROW(Regex("(unclosed"), InvalidArgumentError);
}

TEST(Regex, SharedAcrossThreads) {
    Regex digits(R"(\d+)");
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (digits.find("abc " + std::to_string(i))) {
                    ++found;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found.load(), 8000);
}
