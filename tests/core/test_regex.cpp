/*
 * Exercises the Regex wrapper through search, find, find_all and replace. Matches carry no text of
 * their own here: callers pass the subject back in to read a group, so it has to outlive them.
 * Later tests cover the failure side, where a search that runs out of resources throws
 * RegexMatchError, so that false can be read as a true "no match".
 */
#include "core/errors.h"
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace brenvik;

TEST(Regex, UnicodeAwareClassesAndCaseless) {
    Regex word(R"(^\w+$)");
    // Each é is two bytes, so this matches only if \w works on decoded characters.
    EXPECT_TRUE(word.search("\xC3\xA9t\xC3\xA9"));  // "été"
    Regex caseless("stra(ss|\xC3\x9F)e", Regex::CASELESS);
    EXPECT_TRUE(caseless.search("STRASSE"));
    Regex boundary(R"(\bfoo\b)");
    // The literal is split because f is a hex digit and would otherwise be read as part of \xA9.
    EXPECT_FALSE(boundary.search("\xC3\xA9" "foo"));  // letter before: no word boundary
}

TEST(Regex, FindAllGroupsAndReplace) {
    Regex pair(R"((\w+)=(\d+)?)");
    const std::string text = "a=1 b= c=33";
    auto all = pair.find_all(text);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].str(text, 1), "a");
    // In "b=" the optional group took no part in the match, which has() tells apart from a group.
    EXPECT_FALSE(all[1].has(2));
    EXPECT_EQ(all[2].str(text, 2), "33");
    EXPECT_EQ(pair.replace(text, [](const Regex::Match& m, std::string_view s) { return m.str(s, 1) + "#"; }),
              "a# b# c#");
    Regex empty("x*");
    // x* matches nothing at 0, 1 and the end, so replace must step on by one character after each
    // empty match.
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
                // One compiled pattern serves four threads with no lock; 4 × 2000 hits give 8000.
                if (digits.find("abc " + std::to_string(i))) {
                    ++found;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found.load(), 8000);
}

// A long subject needs more than the JIT's default stack; that is still an
// answer, not "no match".
TEST(Regex, LongSubjectsGetAnAnswer) {
    const std::string many(200000, 'a');
    // The second row lacks the closing y, so its false must come from a finished search.
    const struct {
        const char* pattern;
        std::string subject;
        bool expected;
    } cases[] = {
        {R"(x(?:a|b)*y)", "x" + many + "y", true},
        {R"(x(?:a|b)*y)", "x" + many, false},
        {R"("(?:\\.|[^"\\])*")", "\"" + many + "\"", true},
        {R"(\brm\s+(-\S+\s+)*-\S*[rf])", "rm " + [] {
             std::string flags;
             for (int i = 0; i < 5000; ++i) flags += "-a ";
             return flags;
         }() + "-rf /", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern).search(c.subject), c.expected) << c.pattern;
    }
}

// A search that cannot finish is an error carrying where it started.
TEST(Regex, MatchErrorIsTypedNeverNoMatch) {
    // Forty a's can be split between the two repeats in 2^39 ways, and the "!" after them fits
    // neither b nor c, so the attempts run into the match limit.
    const Regex explosive(R"((?:a+)+[bc])");
    const std::string subject = "ok " + std::string(40, 'a') + "!";
    try {
        explosive.find(subject, 2);
        FAIL() << "no error";
    } catch (const RegexMatchError& e) {
        EXPECT_EQ(e.offset(), 2u);
    }
    EXPECT_THROW(explosive.search(subject), RegexMatchError);
    EXPECT_THROW(explosive.find_all(subject), RegexMatchError);

    const Regex word(R"(\w+\s+\w+)");
    {
        // The limit acts on a pattern compiled before it, so it belongs to the matching, not to
        // the Regex object.
        Regex::ScopedMatchLimit limit(1);
        EXPECT_THROW(word.search("alpha beta"), RegexMatchError);
    }
    EXPECT_TRUE(word.search("alpha beta"));  // the limit ends with its scope
}
