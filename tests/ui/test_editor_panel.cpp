// The editor panel on a real project folder: its contract, tabs and saving,
// closing with unsaved edits, changes on disk under clean and dirty tabs,
// files over the read cap, find and replace, and accessible names.

#include "core/errors.h"
#include "ui/meta_probe.h"
#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panel_test_support.h"
#include "ui/panels/editor_panel.h"
#include "ui/panels/editor_style.h"
#include "ui/panels/editor_tab.h"
#include "ui/panels/find_bar.h"
#include "ui/qt_app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Qsci/qscilexer.h>
#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace brenvik {
namespace {

using ::testing::HasSubstr;
using testing::OpenProject;

// Puts an EditorPanel on a project's service and drives it the way a user would, with key presses,
// clicks and direct calls. Checks then compare up to three places: the editor's buffer, the state
// of the tab and the bytes on disk. Disk changes arrive by two routes, through the service or by
// writing behind its back, and the panel has to notice both. Notices that come through the event
// loop are awaited with qWaitFor, while check_disk makes the comparison on the spot. The lexer
// table is tested apart from the panel, as it needs no project.
class EditorPanelTest : public ::testing::Test {
protected:
    // The files are written before the panel exists, so their creation is not a change it could
    // react to. The panel must be shown, because isVisible on a child stays false while a parent
    // is hidden, and the bar and notice checks rely on it.
    void SetUp() override {
        project.write_outside("src/app.py", "def main():\n    return 1\n");
        project.write_outside("lib.rs", "fn main() {}\n");
        panel = std::make_unique<EditorPanel>(&project.service);
        panel->resize(900, 600);
        panel->show();
    }

    // The path must belong to an open tab. tab_for gives nullptr for a closed one, and the result
    // is dereferenced here without a check.
    QsciScintilla* editor(const QString& path) const { return panel->tab_for(path)->editor(); }
    // Searches the whole widget tree of one tab and compares the exact button text, so a changed
    // label makes the lookup end in nullptr.
    QPushButton* bar_button(const QString& path, const QString& text) const {
        for (QPushButton* b : panel->tab_for(path)->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    // Declared before the panel so that it is destroyed after it: the panel was given a pointer to
    // the service inside this object.
    OpenProject project;
    std::unique_ptr<EditorPanel> panel;
};

TEST_F(EditorPanelTest, ContractOpensOrSwitchesAndRefusesWhatItCannotShow) {
    const auto type = PanelRegistry::global().find(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS);
    ASSERT_TRUE(type);
    PanelCollaborators with;
    with.project_service = &project.service;
    // Created without a parent, so the unique_ptr is the sole owner. The type returned is a plain
    // QWidget, which is why methods and signals are looked up by name below.
    std::unique_ptr<QWidget> made(type->create(with, nullptr));
    EXPECT_TRUE(meta::has_method(made.get(), panel::editor::OPEN_FILE));
    EXPECT_TRUE(meta::has_method(made.get(), panel::editor::SAVE_CURRENT));
    EXPECT_TRUE(meta::has_signal(made.get(), panel::editor::SAVE_REQUESTED));
    // No code editor exists before a file is opened.
    EXPECT_TRUE(made->findChildren<QsciScintilla*>().isEmpty());

    panel->open_file("src/app.py");
    panel->open_file("lib.rs");
    // Surrounding spaces and the leading "./" must reduce to the path already open. This third
    // call therefore switches back to the first tab, leaving two open paths instead of three.
    panel->open_file(" ./src/app.py ");
    EXPECT_EQ(panel->open_paths(), (QStringList{"src/app.py", "lib.rs"}));
    EXPECT_EQ(panel->current_path(), "src/app.py");
    EXPECT_STREQ(editor("src/app.py")->lexer()->language(), "Python");
    // The name belongs to the lexer, not to the file's language: Rust files are coloured by the
    // C++ lexer.
    EXPECT_STREQ(editor("lib.rs")->lexer()->language(), "C++");
    EXPECT_EQ(editor("src/app.py")->text(), "def main():\n    return 1\n");

    // The length of 10 has to be given because the bytes include two zeros. Built from the literal
    // alone, the string would end after the first four bytes.
    project.write_outside("blob.bin", std::string("PK\x03\x04\0\0data", 10));
    // There is no zero byte here, so this file must be refused on other grounds: 0xE9 starts a
    // multi-byte UTF-8 sequence and has to be followed by continuation bytes, not by another 0xE9.
    // The next file uses bytes above 0x7F too, but in valid sequences, and must open.
    project.write_outside("latin1.bin", std::string(200, '\xE9'));
    project.write_outside("unicode.txt", "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93\n");
    const struct {
        const char* path;
        const char* message;
    } refused[] = {
        {"missing.py", "File not found: missing.py"},
        {"blob.bin", "binary"},
        {"latin1.bin", "binary"},
        {"src", "Is a directory: src"},
        {"../outside.txt", "Path traversal is not allowed"},
    };
    // ADD_FAILURE runs only when open_file returns normally. It records the failure without
    // leaving the loop, so the remaining paths are still tried.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        try {
            panel->open_file(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    panel->open_file("unicode.txt");
    EXPECT_EQ(editor("unicode.txt")->text(), QString::fromUtf8("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93\n"));
    // Three tabs for three good files shows that the five refused paths left no empty tab behind.
    EXPECT_EQ(panel->tabs()->count(), 3);

    // Tabs switch from the keyboard while an editor has the focus.
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    // The tabs stand in the order app.py, lib.rs, unicode.txt with the last one current, so moving
    // forward wraps round to the first. Focus must move along with the tab, or the next key press
    // would go to a hidden editor.
    QTest::keyClick(editor("unicode.txt"), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(panel->current_path(), "src/app.py");
    EXPECT_TRUE(editor("src/app.py")->hasFocus());
}

// Several languages share a lexer, such as Go and Rust with C++ or TOML with Properties, so the
// second column holds lexer names. CMakeLists.txt and Makefile are matched by their whole names.
TEST(EditorStyle, EveryIndexedLanguageGetsALexer) {
    const struct {
        const char* path;
        const char* language;
    } cases[] = {
        {"a.py", "Python"},     {"a.c", "C++"},         {"a.hpp", "C++"},      {"a.js", "JavaScript"},
        {"a.tsx", "JavaScript"}, {"a.rs", "C++"},       {"a.go", "C++"},       {"A.java", "Java"},
        {"a.rb", "Ruby"},       {"a.sh", "Bash"},       {"a.json", "JSON"},    {"a.yml", "YAML"},
        {"Cargo.toml", "Properties"}, {"README.md", "Markdown"}, {"a.html", "HTML"}, {"a.css", "CSS"},
        {"a.sql", "SQL"},       {"CMakeLists.txt", "CMake"}, {"Makefile", "Makefile"},
    };
    QObject owner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QsciLexer* lexer = editor_style::lexer_for_path(c.path, &owner);
        ASSERT_NE(lexer, nullptr);
        EXPECT_STREQ(lexer->language(), c.language);
    }
    // A null lexer is the normal answer for plain text. CMakeLists.txt has the same extension yet
    // gets the CMake lexer above, so the full name must be considered before the extension.
    EXPECT_EQ(editor_style::lexer_for_path("notes.txt", &owner), nullptr);
}

TEST_F(EditorPanelTest, TypingMarksTheTabAndSavingWritesThroughTheService) {
    panel->open_file("src/app.py");
    // The string form finds the signal by its signature at run time, so the signature must be
    // spelled exactly as the panel declares it.
    QSignalSpy saved(panel.get(), SIGNAL(saveRequested(QString)));
    QSignalSpy tree_changed(&project.service, &ProjectService::fileTreeChanged);
    QsciScintilla* ed = editor("src/app.py");
    ed->setCursorPosition(2, 0);
    QTest::keyClicks(ed, "print(main())");
    EXPECT_TRUE(panel->tabs()->tabText(0).endsWith(QString::fromUtf8(" \u25CF")));

    ASSERT_TRUE(meta::invoke(panel.get(), panel::editor::SAVE_CURRENT));
    EXPECT_EQ(project.read("src/app.py"), "def main():\n    return 1\nprint(main())");
    // A temporary file beside the target must not outlive the save, where it would turn up as a
    // project file.
    EXPECT_FALSE(std::filesystem::exists(project.dir / "src/app.py.tmp"));
    EXPECT_EQ(tree_changed.count(), 1);
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), "src/app.py");
    EXPECT_EQ(panel->tabs()->tabText(0), "app.py");

    // Our own write is not mistaken for a change made by someone else.
    panel->check_disk();
    EXPECT_FALSE(panel->tab_for("src/app.py")->disk_bar_visible());

    // With no tab open there is nothing to save, and the call reports that by throwing instead of
    // returning quietly.
    EditorPanel empty(&project.service);
    EXPECT_THROW(empty.save_current(), StateError);
}

TEST_F(EditorPanelTest, ClosingADirtyTabOffersSaveDiscardOrCancel) {
    const struct {
        EditorPanel::CloseAnswer answer;
        bool closed;
        const char* on_disk;
    } cases[] = {
        {EditorPanel::CloseAnswer::Cancel, false, "fn main() {}\n"},
        {EditorPanel::CloseAnswer::Discard, true, "fn main() {}\n"},
        {EditorPanel::CloseAnswer::Save, true, "// x\nfn main() {}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // Restores the starting content on each pass, so no row depends on what an earlier answer
        // left on disk.
        project.write_outside("lib.rs", "fn main() {}\n");
        panel->open_file("lib.rs");
        QStringList asked;
        // The callback holds references to locals of this pass. It must be replaced before a close
        // can happen in a later pass or after the loop, and the code below does so.
        panel->set_close_asker([&](const QString& path) {
            asked << path;
            return c.answer;
        });
        // A freshly opened file has its cursor at the start, so the text and the Return go in
        // front of the first line. That gives "// x\nfn main() {}\n", which is what the Save row
        // expects on disk.
        QTest::keyClicks(editor("lib.rs"), "// x");
        QTest::keyClick(editor("lib.rs"), Qt::Key_Return);
        QTabBar* bar = panel->tabs()->tabBar();
        // The tab just opened is the last one. Clicking its real button covers the link from the
        // tab bar to the question, which a call to close_file would bypass.
        QWidget* close_button = bar->tabButton(bar->count() - 1, QTabBar::RightSide);
        ASSERT_NE(close_button, nullptr);
        QTest::mouseClick(close_button, Qt::LeftButton);

        EXPECT_EQ(asked, QStringList{"lib.rs"});
        EXPECT_EQ(panel->tab_for("lib.rs") == nullptr, c.closed);
        EXPECT_EQ(project.read("lib.rs"), c.on_disk);
        // After Cancel the tab is still open and dirty. Unless it is closed here, the next
        // open_file would only switch to it and the typing would pile up on the old edits.
        if (!c.closed) {
            panel->set_close_asker([](const QString&) { return EditorPanel::CloseAnswer::Discard; });
            ASSERT_TRUE(panel->close_file("lib.rs"));
        }
    }
    // A clean tab closes without a question.
    panel->open_file("lib.rs");
    // A lambda that only throws would be deduced to return void, so the return type is spelled out
    // to fit the callback.
    panel->set_close_asker([](const QString&) -> EditorPanel::CloseAnswer { throw std::logic_error("asked"); });
    EXPECT_TRUE(panel->close_file("lib.rs"));
}

TEST_F(EditorPanelTest, CleanTabFollowsTheDiskAndKeepsCursorAndScroll) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    project.write_outside("long.txt", text);
    panel->open_file("long.txt");
    QsciScintilla* ed = editor("long.txt");
    ed->setCursorPosition(150, 3);
    ed->setFirstVisibleLine(120);

    // The agent's write goes through the service.
    project.service.write_file("long.txt", "changed\n" + text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ed->text().startsWith("changed\n"); }, 5000));
    int line = -1;
    int index = -1;
    ed->getCursorPosition(&line, &index);
    EXPECT_EQ(line, 150);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(ed->firstVisibleLine(), 120);
    // Replacing the text must not count as an edit. If the tab were left dirty, the outside write
    // below would raise the bar instead of reloading.
    EXPECT_FALSE(ed->isModified());

    // Another program writes the file directly.
    project.write_outside("long.txt", "outside\n" + text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ed->text().startsWith("outside\n"); }, 5000));
    EXPECT_FALSE(panel->tab_for("long.txt")->disk_bar_visible());
}

TEST_F(EditorPanelTest, DirtyTabAsksBeforeEitherSideIsLost) {
    panel->open_file("src/app.py");
    EditorTab* tab = panel->tab_for("src/app.py");
    QsciScintilla* ed = tab->editor();
    ed->setCursorPosition(0, 0);
    QTest::keyClicks(ed, "# mine");
    // Taken after typing and before the disk changes, as the reference for showing that neither
    // the notice nor Compare alters the buffer.
    const QString mine = ed->text();

    project.service.write_file("src/app.py", "# theirs\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->disk_bar_visible(); }, 5000));
    EXPECT_EQ(ed->text(), mine);
    const QStringList labels = [&] {
        QStringList texts;
        for (const QLabel* l : tab->findChildren<QLabel*>()) {
            texts << l->text();
        }
        return texts;
    }();
    EXPECT_TRUE(labels.contains("Changed on disk:"));

    // Compare shows both sides without touching either.
    QTest::mouseClick(bar_button("src/app.py", "Compare"), Qt::LeftButton);
    // The click has returned with the dialog still open, so the dialog must not run a blocking
    // loop of its own. It is found as a child of the panel.
    QDialog* compare = panel->findChild<QDialog*>();
    ASSERT_NE(compare, nullptr);
    EXPECT_TRUE(compare->isVisible());
    compare->close();
    EXPECT_EQ(ed->text(), mine);
    EXPECT_EQ(project.read("src/app.py"), "# theirs\n");

    // Keeping the buffer settles the question but saves nothing. The tab stays modified, and only
    // the save that follows overwrites "# theirs\n".
    QTest::mouseClick(bar_button("src/app.py", "Keep mine"), Qt::LeftButton);
    EXPECT_FALSE(tab->disk_bar_visible());
    EXPECT_TRUE(tab->is_modified());
    panel->save_current();
    EXPECT_EQ(QString::fromStdString(project.read("src/app.py")), mine);

    // Next time the user takes the disk's version.
    QTest::keyClicks(ed, "# again");
    project.write_outside("src/app.py", "# newer\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->disk_bar_visible(); }, 5000));
    QTest::mouseClick(bar_button("src/app.py", "Reload"), Qt::LeftButton);
    EXPECT_EQ(ed->text(), "# newer\n");
    EXPECT_FALSE(ed->isModified());
    EXPECT_FALSE(tab->disk_bar_visible());

    // A deleted file leaves the buffer as unsaved work.
    project.service.delete_file("src/app.py");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->disk_bar_visible(); }, 5000));
    EXPECT_EQ(ed->text(), "# newer\n");
    // The tab was clean after the reload, so it is the deletion alone that makes it modified: the
    // buffer may now be the last copy of the text.
    EXPECT_TRUE(tab->is_modified());
    EXPECT_TRUE(panel->tabs()->tabText(0).endsWith(QString::fromUtf8(" \u25CF")));
}

TEST_F(EditorPanelTest, FileOverTheReadCapOpensWholeButReadOnly) {
    const std::string big(static_cast<std::size_t>(ProjectService::DEFAULT_MAX_READ_BYTES) + 100, 'a');
    project.write_outside("big.log", big);
    panel->open_file("big.log");
    EditorTab* tab = panel->tab_for("big.log");
    EXPECT_TRUE(tab->editor()->isReadOnly());
    // The length counts bytes. It equals the file size because the content is plain ASCII, and so
    // proves that nothing was cut off at the cap.
    EXPECT_EQ(tab->editor()->length(), static_cast<int>(big.size()));
    const QLabel* notice = tab->findChild<QLabel*>("ReadOnlyNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_THAT(notice->text().toStdString(), HasSubstr("Read-only"));
    // Saving is refused with an exception, not skipped in silence, and the file on disk keeps its
    // full content.
    EXPECT_THROW(panel->save_current(), StateError);
    EXPECT_EQ(project.read("big.log"), big);
}

TEST_F(EditorPanelTest, FindAndReplaceFromTheKeyboard) {
    project.write_outside("words.txt", "foo bar Foo foofoo\n");
    panel->open_file("words.txt");
    QsciScintilla* ed = editor("words.txt");
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    ed->setFocus();
    QTest::keyClick(ed, Qt::Key_F, Qt::ControlModifier);
    FindBar* bar = panel->find_bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->find_edit()->hasFocus());

    QTest::keyClicks(bar->find_edit(), "foo");
    QTest::keyClick(bar->find_edit(), Qt::Key_Return);
    EXPECT_EQ(ed->selectedText(), "foo");
    // The replacement contains the search word, so each search must go on after the inserted text
    // or it would match forever. The four hits are "foo", "Foo" and both halves of "foofoo"; the
    // capital is lost because the replacement is used as it stands.
    bar->replace_edit()->setText("foox");
    EXPECT_EQ(bar->replace_all(), 4);  // case-insensitive by default, "foox" not found again
    EXPECT_EQ(ed->text(), "foox bar foox fooxfoox\n");
    // One undo has to take back all four replacements, so they must form a single undo step.
    ed->undo();
    EXPECT_EQ(ed->text(), "foo bar Foo foofoo\n");

    // Whether the typing replaces "foo" or is added to it, the field ends in "zzz", which the text
    // does not contain.
    QTest::keyClicks(bar->find_edit(), "zzz");
    QTest::keyClick(bar->find_edit(), Qt::Key_Return);
    EXPECT_EQ(bar->status()->text(), "No matches");
    QTest::keyClick(bar->find_edit(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(EditorPanelTest, EveryKeyboardReachableWidgetHasAnAccessibleName) {
    panel->open_file("src/app.py");
    panel->show_find();
    // The find bar, a disk change and a dirty tab are set up together so that widgets which appear
    // only in those states are present for the check.
    project.service.write_file("src/app.py", "# changed\n");
    QTest::keyClicks(editor("src/app.py"), "x");
    panel->check_disk();
    // Comparing a joined list with an empty string makes a failure print the names of the
    // offending widgets.
    EXPECT_EQ(testing::unnamed_focusable(panel.get()).join(", ").toStdString(), "");
}

}  // namespace
}  // namespace brenvik
