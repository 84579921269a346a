// The editor panel on a real project folder: its contract, tabs and saving,
// closing with unsaved edits, changes on disk under clean and dirty tabs,
// files over the read cap, find and replace, and accessible names.

#include "core/errors.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panel_test_support.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/editor/editor_style.h"
#include "ui/panels/editor/editor_tab.h"
#include "ui/panels/editor/find_bar.h"
#include "ui/qt_app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Qsci/qscilexer.h>
#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace brenvik {
namespace {

using ::testing::HasSubstr;
using testing::OpenProject;

// Types text as a keyboard with those keys would, also characters QTest
// has no key for.
void type_text(QWidget* widget, const QString& text) {
    // Key code 0 leaves the character to travel in the event's text alone. sendEvent delivers at
    // once, so the widget has handled one character before the next is sent. The loop steps over
    // UTF-16 units, so a character beyond U+FFFF would arrive as two halves.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

class EditorPanelTest : public ::testing::Test {
protected:
    // The files are written before the panel is built on the service, and the panel is shown
    // because later checks ask isVisible() and hasFocus(), which are false for a hidden window.
    void SetUp() override {
        project.write_outside("src/app.py", "def main():\n    return 1\n");
        project.write_outside("lib.rs", "fn main() {}\n");
        panel = std::make_unique<EditorPanel>(&project.service);
        panel->resize(900, 600);
        panel->show();
    }

    // The path must belong to an open tab: tab_for gives null for a closed one, and the result is
    // dereferenced here without a check.
    QsciScintilla* editor(const QString& path) const { return panel->tab_for(path)->editor(); }
    // Finds a button anywhere below the tab by its exact label, and gives null when none has it.
    // The tab for the path must be open.
    QPushButton* bar_button(const QString& path, const QString& text) const {
        for (QPushButton* b : panel->tab_for(path)->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    // Declared before the panel, so it is destroyed after it: the panel was given the address of
    // project.service and must not outlive it.
    OpenProject project;
    std::unique_ptr<EditorPanel> panel;
};

TEST_F(EditorPanelTest, ContractOpensOrSwitchesAndRefusesWhatItCannotShow) {
    const auto type = PanelRegistry::global().find(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS);
    ASSERT_TRUE(type);
    PanelCollaborators with;
    with.project_service = &project.service;
    // Created without a parent, so the unique_ptr is the sole owner.
    std::unique_ptr<QWidget> made(type->create(with, nullptr));
    EXPECT_NE(qobject_cast<panel::Editor*>(made.get()), nullptr);
    EXPECT_NE(qobject_cast<panel::EditorFiles*>(made.get()), nullptr);
    // No code editor exists before a file is opened.
    EXPECT_TRUE(made->findChildren<QsciScintilla*>().isEmpty());

    panel->open_file("src/app.py");
    panel->open_file("lib.rs");
    // The blanks and the "./" are stripped before the path is compared with the open tabs. This
    // third call therefore switches back to the first tab, and the list below holds two paths, not
    // three.
    panel->open_file(" ./src/app.py ");
    EXPECT_EQ(panel->open_paths(), (QStringList{"src/app.py", "lib.rs"}));
    EXPECT_EQ(panel->current_path(), "src/app.py");
    EXPECT_STREQ(editor("src/app.py")->lexer()->language(), "Python");
    // language() names the lexer, not the file's language: Rust is coloured by the C++ lexer.
    EXPECT_STREQ(editor("lib.rs")->lexer()->language(), "C++");
    EXPECT_EQ(editor("src/app.py")->text(), "def main():\n    return 1\n");

    // The length is given because the data holds NUL bytes. Without it the string would end at the
    // first one, after 4 of the 10 bytes.
    project.write_outside("blob.bin", std::string("PK\x03\x04\0\0data", 10));
    std::string noise;
    // Bytes without a single NUL: even steps give 0x80 to 0xE2, odd steps give control codes from
    // 2 to 20. The file has to be recognised as binary by something other than a zero byte.
    for (int i = 0; i < 200; ++i) noise += static_cast<char>(i % 2 == 0 ? 0x80 + i % 100 : 1 + i % 20);
    project.write_outside("noise.bin", noise);
    // The counterpart to the noise: these bytes above 0x7F form valid UTF-8, so the file must open
    // as text.
    project.write_outside("unicode.txt", "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93\n");
    const struct {
        const char* path;
        const char* message;
    } refused[] = {
        {"missing.py", "File not found: missing.py"},
        {"blob.bin", "binary"},
        {"noise.bin", "binary"},
        {"src", "Is a directory: src"},
        {"../outside.txt", "Path traversal is not allowed"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        try {
            panel->open_file(c.path);
            // Records the failure without leaving the test, so the remaining paths are still
            // tried.
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    panel->open_file("unicode.txt");
    EXPECT_EQ(editor("unicode.txt")->text(), QString::fromUtf8("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93\n"));
    // app.py, lib.rs and unicode.txt: the five refused files left no tab behind.
    EXPECT_EQ(panel->tabs()->count(), 3);

    // Tabs switch from the keyboard while an editor has the focus.
    panel->activateWindow();
    // Keyboard focus needs an active window; without this wait the hasFocus() check below could
    // fail for reasons outside the panel.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    // unicode.txt is the last of three tabs, so going to the next one wraps round to the first.
    QTest::keyClick(editor("unicode.txt"), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(panel->current_path(), "src/app.py");
    EXPECT_TRUE(editor("src/app.py")->hasFocus());
}

TEST(EditorStyle, EveryIndexedLanguageGetsALexer) {
    // Whole names count as well as extensions: CMakeLists.txt gets the CMake lexer although
    // notes.txt, with the same extension, gets none. C, Rust and Go share the C++ lexer.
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
    // Null is the normal answer for plain text, so callers have to allow for it.
    EXPECT_EQ(editor_style::lexer_for_path("notes.txt", &owner), nullptr);
}

TEST_F(EditorPanelTest, TypingMarksTheTabAndSavingWritesThroughTheService) {
    panel->open_file("src/app.py");
    QStringList saved;
    // Goes through the panel::Editor interface, as code that knows the panel by its contract
    // would. The lambda writes to a local, and the connection is tied to a panel that outlives it,
    // so nothing may be saved after this test body ends.
    qobject_cast<panel::Editor*>(panel.get())->connect_saved(panel.get(), [&](const QString& path) { saved << path; });
    QSignalSpy tree_changed(&project.service, &ProjectService::fileTreeChanged);
    QsciScintilla* ed = editor("src/app.py");
    ed->setCursorPosition(2, 0);
    QTest::keyClicks(ed, "print(main())");
    EXPECT_TRUE(panel->tabs()->tabText(0).endsWith(QString::fromUtf8(" \u25CF")));

    qobject_cast<panel::Editor*>(panel.get())->save_current();
    EXPECT_EQ(project.read("src/app.py"), "def main():\n    return 1\nprint(main())");
    // No temporary file may stay beside the saved one, where it would show up in the project.
    EXPECT_FALSE(std::filesystem::exists(project.dir / "src/app.py.tmp"));
    // The count is read without running the event loop, so the signal has to come during the save
    // itself, and once.
    EXPECT_EQ(tree_changed.count(), 1);
    EXPECT_EQ(saved, QStringList{"src/app.py"});
    EXPECT_EQ(panel->tabs()->tabText(0), "app.py");

    // Our own write is not mistaken for a change made by someone else.
    panel->check_disk();
    EXPECT_FALSE(panel->tab_for("src/app.py")->disk_bar_visible());

    // With no tab open there is nothing to save, and the panel reports that with an exception
    // instead of returning quietly.
    EditorPanel empty(&project.service);
    EXPECT_THROW(empty.save_current(), StateError);
}

TEST_F(EditorPanelTest, ClosingADirtyTabOffersSaveDiscardOrCancel) {
    // Cancel keeps both the tab and the old file, Discard closes and leaves the file alone, Save
    // closes after writing the edit.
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
        // Resets the file so that a case does not depend on what an earlier one left on disk.
        project.write_outside("lib.rs", "fn main() {}\n");
        panel->open_file("lib.rs");
        QStringList asked;
        // The asker refers to this round's locals, so it has to be replaced before they are used
        // again; the next round or the code after the loop does so.
        panel->set_close_asker([&](const QString& path) {
            asked << path;
            return c.answer;
        });
        QTest::keyClicks(editor("lib.rs"), "// x");
        // Return is sent as a key of its own. With the cursor at the start of a freshly opened
        // file, the buffer becomes "// x", a line break, then the old text, as the Save case
        // expects.
        QTest::keyClick(editor("lib.rs"), Qt::Key_Return);
        QTabBar* bar = panel->tabs()->tabBar();
        // The file was opened last, so its tab is the last one; the click goes to the real close
        // button and not straight to close_file.
        QWidget* close_button = bar->tabButton(bar->count() - 1, QTabBar::RightSide);
        ASSERT_NE(close_button, nullptr);
        QTest::mouseClick(close_button, Qt::LeftButton);

        EXPECT_EQ(asked, QStringList{"lib.rs"});
        EXPECT_EQ(panel->tab_for("lib.rs") == nullptr, c.closed);
        EXPECT_EQ(project.read("lib.rs"), c.on_disk);
        // After Cancel the edited tab is still open. Left there, the next open_file would switch
        // to it and the typing would add to the old edit.
        if (!c.closed) {
            panel->set_close_asker([](const QString&) { return EditorPanel::CloseAnswer::Discard; });
            ASSERT_TRUE(panel->close_file("lib.rs"));
        }
    }
    // A clean tab closes without a question.
    panel->open_file("lib.rs");
    // An asker that throws in place of answering, so any question makes the test fail.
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
    // Cursor first, then scroll: moving the cursor brings it into view and would undo a scroll
    // position set earlier.
    ed->setCursorPosition(150, 3);
    ed->setFirstVisibleLine(120);

    // The agent's write goes through the service.
    project.service.write_file("long.txt", "changed\n" + text);
    // The reload arrives through the event loop, so the test has to keep it running; 5000 ms is
    // the limit, not a fixed delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ed->text().startsWith("changed\n"); }, 5000));
    int line = -1;
    int index = -1;
    ed->getCursorPosition(&line, &index);
    EXPECT_EQ(line, 150);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(ed->firstVisibleLine(), 120);
    // Text loaded from disk does not count as an edit, otherwise the tab would be dirty and would
    // stop following the disk.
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
    const QString mine = ed->text();

    project.service.write_file("src/app.py", "# theirs\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->disk_bar_visible(); }, 5000));
    // The bar alone appears; the buffer is not replaced until the user chooses.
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
    // The click has returned while the dialog is still open, so Compare must not block in a modal
    // loop. The dialog is found as a descendant of the panel.
    QDialog* compare = panel->findChild<QDialog*>();
    ASSERT_NE(compare, nullptr);
    EXPECT_TRUE(compare->isVisible());
    compare->close();
    EXPECT_EQ(ed->text(), mine);
    EXPECT_EQ(project.read("src/app.py"), "# theirs\n");

    QTest::mouseClick(bar_button("src/app.py", "Keep mine"), Qt::LeftButton);
    EXPECT_FALSE(tab->disk_bar_visible());
    // Keeping the buffer settles the question but not the difference: the file still holds the
    // other text, so the tab stays dirty until it is saved over it.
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
    // Nothing was typed since the reload, yet the tab counts as modified because the buffer is now
    // the last copy of the text.
    EXPECT_TRUE(tab->is_modified());
    EXPECT_TRUE(panel->tabs()->tabText(0).endsWith(QString::fromUtf8(" \u25CF")));
}

TEST_F(EditorPanelTest, FileOverTheReadCapOpensWholeButReadOnly) {
    std::string big;
    while (big.size() <= static_cast<std::size_t>(ProjectService::DEFAULT_MAX_READ_BYTES)) big += std::string(99, 'a') + "\n";
    project.write_outside("big.log", big);
    panel->open_file("big.log");
    EditorTab* tab = panel->tab_for("big.log");
    // Checked before waiting for the load, so that there is no moment in which the user could type
    // into a partly loaded file.
    EXPECT_TRUE(tab->editor()->isReadOnly());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->is_loading(); }, 20000));
    // length() counts bytes, and the text is ASCII, so equality with the file size shows that
    // nothing was cut at the cap.
    EXPECT_EQ(tab->editor()->length(), static_cast<int>(big.size()));
    const QLabel* notice = tab->findChild<QLabel*>("ReadOnlyNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_THAT(notice->text().toStdString(), HasSubstr("Read-only"));
    EXPECT_THROW(panel->save_current(), StateError);
    EXPECT_EQ(project.read("big.log"), big);
}

// A file is saved in the encoding it was read in, with its own line ends
// and its final line end or the lack of one; the panel's status says which.
TEST_F(EditorPanelTest, AFileIsSavedInItsOwnEncodingAndLineEnds) {
    // The first two files are not valid UTF-8 and are read as Windows-1252. In the first, a typed
    // "é" is two bytes in this source but must be saved as the one byte 0xE9. The last file is
    // pure ASCII and reports UTF-8. The first and last lack a final line end.
    const struct {
        const char* path;
        std::string bytes;
        const char* typed;        // at the start of the text
        std::string typed_bytes;  // as the file then holds it
        const char* status;
    } cases[] = {
        {"latin1.txt", "caf\xE9\r\nna\xEFve", "\xC3\xA9!", "\xE9!", "Windows-1252 \xC2\xB7 CRLF"},
        {"quotes.txt", "\x93quoted\x94 \x80 5\n", "x", "x", "Windows-1252 \xC2\xB7 LF"},
        {"utf8.txt", "caf\xC3\xA9\nna\xC3\xAFve\n", "\xC3\xA9", "\xC3\xA9", "UTF-8 \xC2\xB7 LF"},
        {"crlf.txt", "one\r\ntwo", "x", "x", "UTF-8 \xC2\xB7 CRLF"},
    };
    QLabel* status = qobject_cast<QLabel*>(panel->status_widget());
    ASSERT_NE(status, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        project.write_outside(c.path, c.bytes);
        panel->open_file(c.path);
        EXPECT_EQ(status->text().toStdString(), c.status);
        EXPECT_TRUE(status->isVisible());
        QsciScintilla* ed = editor(c.path);
        ed->setCursorPosition(0, 0);
        type_text(ed, QString::fromUtf8(c.typed));
        panel->save_current();
        // The old bytes must follow the typed ones unchanged, which covers encoding, line ends and
        // the missing final line end in one comparison.
        EXPECT_EQ(project.read(c.path), c.typed_bytes + c.bytes);
        // The saved bytes read back as the same text.
        panel->check_disk();
        EXPECT_FALSE(panel->tab_for(c.path)->disk_bar_visible());
        ASSERT_TRUE(panel->close_file(c.path));
    }
    EXPECT_FALSE(status->isVisibleTo(panel.get())) << "no file, no status";
}

TEST_F(EditorPanelTest, ACharacterTheEncodingCannotHoldIsAskedAboutFirst) {
    project.write_outside("latin1.txt", "caf\xE9\n");
    panel->open_file("latin1.txt");
    QStringList asked;
    bool as_utf8 = false;
    // The answer is read from as_utf8 at the time of the question, so changing the variable
    // further down changes the reply without a new asker.
    panel->set_encoding_asker([&](const QString& path, const QString& encoding, const QString& characters) {
        asked << path + "|" + encoding + "|" + characters;
        return as_utf8;
    });
    QsciScintilla* ed = editor("latin1.txt");
    ed->setCursorPosition(0, 0);
    type_text(ed, QString::fromUtf8("\xE2\x86\x92 \xC4\x81\xE2\x86\x92 "));
    EXPECT_THROW(panel->save_current(), StateError);
    // The arrow was typed twice but is listed once: characters come without repeats, in order of
    // first appearance.
    EXPECT_EQ(asked, QStringList{QString::fromUtf8("latin1.txt|Windows-1252|\xE2\x86\x92\xC4\x81")});
    EXPECT_EQ(project.read("latin1.txt"), "caf\xE9\n") << "left as it was";
    EXPECT_TRUE(panel->tab_for("latin1.txt")->is_modified());

    as_utf8 = true;
    panel->save_current();
    // Agreeing converts the whole file, not just the new characters: the old "é" goes from the
    // byte 0xE9 to 0xC3 0xA9.
    EXPECT_EQ(project.read("latin1.txt"), "\xE2\x86\x92 \xC4\x81\xE2\x86\x92 caf\xC3\xA9\n");
    EXPECT_EQ(qobject_cast<QLabel*>(panel->status_widget())->text().toStdString(), "UTF-8 \xC2\xB7 LF");
}

// The panel's own question boxes name the file as it is: a name that looks
// like markup stays text.
TEST_F(EditorPanelTest, TheQuestionBoxesShowTheFileNameAsText) {
    const struct {
        const char* name;
        const char* bytes;
        const char* typed;
        // Runs the action that opens the box, and does not return until the box is answered.
        std::function<void()> ask;
    } cases[] = {
        {"<b>draft</b>.txt", "draft\n", "x", [&] { EXPECT_TRUE(panel->close_file("<b>draft</b>.txt")); }},
        {"<i>caf\xC3\xA9</i>.txt", "caf\xE9\n", "\xE2\x86\x92",
         [&] { EXPECT_THROW(panel->save_current(), StateError); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        project.write_outside(c.name, c.bytes);
        panel->open_file(QString::fromUtf8(c.name));
        type_text(editor(QString::fromUtf8(c.name)), QString::fromUtf8(c.typed));
        QString text;
        // Starts at a value other than the expected one, so the check below also fails if no box
        // was ever seen.
        Qt::TextFormat format = Qt::AutoText;
        // The box runs its own event loop inside c.ask(), so the test cannot go on to answer it
        // afterwards. A timer firing within that loop does it instead.
        auto* timer = new QTimer(panel.get());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The box may not be up yet; the timer keeps running and looks again at the next tick.
            if (box == nullptr) return;
            timer->stop();
            text = box->text();
            format = box->textFormat();
            // Discard for the unsaved question; Cancel for the encoding one.
            if (QAbstractButton* discard = box->button(QMessageBox::Discard)) {
                discard->click();
            } else {
                box->button(QMessageBox::Cancel)->click();
            }
        });
        timer->start();
        c.ask();
        // The timer's lambda refers to locals of this round, so it must go before they do.
        // Deleting it also takes it out of the panel's children.
        delete timer;
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.name))) << text.toStdString();
    }
}

// Long lines cost the code editor in proportion to their length each time
// they are laid out.
TEST_F(EditorPanelTest, VeryLongLinesAreShownPlainOrInPiecesReadOnly) {
    const std::string unit = "var a=function(b){return b+1};";
    // Repeats whole 30-byte units until the size is reached, so the result can be longer than
    // asked: 2,000 gives 67 units, or 2,010 bytes. The lines of short.js are thus over 2,000
    // characters and still highlighted and editable.
    const auto line_of = [&](std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) text += unit;
        return text;
    };
    const struct {
        const char* path;
        std::string bytes;
        bool highlighted;
        bool read_only;
    } cases[] = {
        {"short.js", line_of(2'000) + "\n" + line_of(2'000) + "\n", true, false},
        {"long.js", "x\n" + line_of(20'000) + "\nend\n", false, false},
        {"bundle.min.js", line_of(600'000), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        project.write_outside(c.path, c.bytes);
        panel->open_file(c.path);
        EditorTab* tab = panel->tab_for(c.path);
        QsciScintilla* ed = tab->editor();
        EXPECT_EQ(ed->lexer() != nullptr, c.highlighted);
        EXPECT_EQ(tab->is_read_only(), c.read_only);
        if (c.read_only) {
            // The text is all there, each line cut at 2,000 characters at most.
            EXPECT_THAT(tab->findChild<QLabel*>("ReadOnlyNotice")->text().toStdString(), HasSubstr("pieces"));
            // The file has no line ends of its own, so removing those of the view must give back
            // the exact original.
            QString joined = ed->text();
            joined.remove('\n');
            EXPECT_EQ(joined.toStdString(), c.bytes);
            // lineLength counts the line break too, hence 2,000 characters plus one.
            for (int line = 0; line < ed->lines(); ++line) ASSERT_LE(ed->lineLength(line), 2001) << line;
            EXPECT_THROW(panel->save_current(), StateError);
        } else {
            EXPECT_EQ(ed->text().toStdString(), c.bytes);
        }
        // The cuts exist in the view alone; opening must leave the file as it is.
        EXPECT_EQ(project.read(c.path), c.bytes);
    }
}

// A large file is read and handed to the code editor a piece at a time, so
// that the window keeps answering meanwhile; over 10 MB with a progress bar.
TEST_F(EditorPanelTest, ALargeFileLoadsInTheBackgroundWithProgress) {
    std::string big;
    const std::string line = "2024-05-01T12:00:00Z INFO request handled path=/api/items status=200\n";
    while (big.size() < 12'000'000) big += line;
    project.write_outside("run.log", big);
    panel->open_file("run.log");
    EditorTab* tab = panel->tab_for("run.log");
    ASSERT_NE(tab, nullptr);
    // Checked right after open_file, before the event loop has run again, so the call has to
    // return with the load still under way.
    EXPECT_TRUE(tab->is_loading());
    QProgressBar* progress = tab->findChild<QProgressBar*>("LoadProgress");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(qobject_cast<QLabel*>(panel->status_widget())->text().toStdString(), "Loading\xE2\x80\xA6");
    // The buffer holds part of the file at this point, and writing it out would cut the file
    // short.
    EXPECT_THROW(panel->save_current(), StateError);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->is_loading(); }, 30000));
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(tab->editor()->length(), static_cast<int>(big.size()));
    EXPECT_EQ(tab->editor()->text(0), QString::fromStdString(line));
    EXPECT_TRUE(tab->is_read_only());
    int line_at = -1, index = -1;
    tab->editor()->getCursorPosition(&line_at, &index);
    // Adding the text in pieces must not drag the cursor to the end.
    EXPECT_EQ(line_at, 0);

    // Closing a tab while it loads stops the read.
    panel->close_file("run.log");
    panel->open_file("run.log");
    // No wait since the reopening, so the tab is closed in the middle of its load.
    EXPECT_TRUE(panel->close_file("run.log"));
    EXPECT_TRUE(panel->open_paths().isEmpty());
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
    bar->replace_edit()->setText("foox");
    EXPECT_EQ(bar->replace_all(), 4);  // case-insensitive by default, "foox" not found again
    EXPECT_EQ(ed->text(), "foox bar foox fooxfoox\n");
    // One undo takes back all four replacements, so they have to form a single undo step.
    ed->undo();
    EXPECT_EQ(ed->text(), "foo bar Foo foofoo\n");

    // "zzz" occurs nowhere in the file, so the search fails whether the typing replaces the
    // earlier "foo" or is added to it.
    QTest::keyClicks(bar->find_edit(), "zzz");
    QTest::keyClick(bar->find_edit(), Qt::Key_Return);
    EXPECT_EQ(bar->status()->text(), "No matches");
    QTest::keyClick(bar->find_edit(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(EditorPanelTest, EveryKeyboardReachableWidgetHasAnAccessibleName) {
    panel->open_file("src/app.py");
    panel->show_find();
    // The file changes and the tab is then edited before check_disk runs. The check meets a dirty
    // tab, the case in which the disk bar appears, so its buttons are examined along with the find
    // bar.
    project.service.write_file("src/app.py", "# changed\n");
    QTest::keyClicks(editor("src/app.py"), "x");
    panel->check_disk();
    // Compared as joined text instead of a count, so a failure prints which widgets lack a name.
    EXPECT_EQ(testing::unnamed_focusable(panel.get()).join(", ").toStdString(), "");
}

}  // namespace
}  // namespace brenvik
