// Paths carried in a QString keep every byte of a name that is not UTF-8.

#include "ui/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

TEST(PathText, EveryNameComesBackAsTheSameBytes) {
    const struct {
        const char* what;
        std::string bytes;
        const char* shown;
    } cases[] = {
        {"plain", "src/main.py", "src/main.py"},
        {"UTF-8, a character outside the basic plane too", "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt",
         "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt"},
        {"a Latin-1 byte", "bad\xFFname.txt", "bad\\xffname.txt"},
        {"a cut sequence before a character outside the basic plane", "a\xE2\x82\xF0\x9F\x98\x80", "a\\xe2\\x82\xF0\x9F\x98\x80"},
        {"an encoded surrogate", "x\xED\xA0\x80y", "x\\xed\\xa0\\x80y"},
        {"a backslash", "a\\b", "a\\\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString text = path_text(c.bytes);
        EXPECT_EQ(path_bytes(text), c.bytes);
        EXPECT_EQ(shown_path(text).toStdString(), c.shown);
    }
    // What the user types is UTF-8.
    EXPECT_EQ(path_bytes(QString::fromUtf8("n\xC3\xA9w.txt")), "n\xC3\xA9w.txt");
}

}  // namespace
}  // namespace brenvik
