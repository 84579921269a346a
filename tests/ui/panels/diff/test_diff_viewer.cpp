// The diff viewer driven as a user drives it: through its registry entry,
// keys and buttons, offscreen.

#include "agent/review_fixture.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/diff/diff_text_view.h"
#include "ui/panels/diff/diff_viewer.h"
#include "ui/accessible_names.h"
#include "ui/qt_app_environment.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace brenvik {
namespace {

using test::numbered;

FileDiff five_hunks(const std::string& eol = "\n") {
    FileDiff diff;
    diff.path = "src/f.txt";
    diff.old_text = numbered(eol);
    diff.new_text = numbered(eol, {2, 6, 10, 14, 18});
    return diff;
}

// The order matters: the tests address these by row, 0 for the new file, 1 for the deleted one and
// 2 for the renamed one. Each entry fills only the side that exists, and the rename carries no
// text at all, just its two paths.
QList<FileDiff> three_kinds() {
    FileDiff added;
    added.path = "new.txt";
    added.new_text = "hello\n";
    added.is_new = true;
    FileDiff deleted;
    deleted.path = "old.txt";
    deleted.old_text = "bye\n";
    deleted.is_delete = true;
    FileDiff renamed;
    renamed.path = "a.txt";
    renamed.is_rename = true;
    renamed.new_path = "b.txt";
    return {added, deleted, renamed};
}

// Goes through the registry rather than the constructor, so a missing or misnamed registration
// shows up as null. The widget is created without a parent, which leaves the returned pointer as
// its sole owner; the registry itself is gone by the time the caller uses it.
std::unique_ptr<QWidget> make_from_registry() {
    PanelRegistry registry;
    register_builtin_panels(registry);
    const auto type = registry.find(panel::DIFF_COMPONENT, panel::DIFF_CLASS);
    if (!type) return nullptr;
    return std::unique_ptr<QWidget>(type->create(PanelCollaborators{}, nullptr));
}

// A shown, active viewer, so that its shortcuts and focus work offscreen.
std::unique_ptr<DiffViewer> shown_viewer(const QList<FileDiff>& diffs) {
    // The diffs are set before the window is shown, and a failed wait is only recorded, not fatal:
    // the ASSERT macros return void and cannot be used in a function that returns a value.
    auto viewer = std::make_unique<DiffViewer>();
    viewer->resize(1000, 700);
    viewer->set_diffs(diffs);
    viewer->show();
    viewer->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(viewer.get()));
    return viewer;
}

// Looks buttons up by the name a screen reader would announce, so renaming one for accessibility
// breaks these tests. Hidden buttons are found too, which lets callers check that a button is
// hidden; null means that no button has the name.
QPushButton* button(QWidget* root, const QString& name) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->accessibleName() == name) return b;
    }
    return nullptr;
}

// Takes one widget through its whole life: proposal, review, new proposal, applied changes, and a
// proposal again. Each step starts from the state the previous one left, so the order of the
// blocks matters.
TEST(DiffViewerContract, FoundInTheRegistryWithTheWindowsMembers) {
    auto widget = make_from_registry();
    ASSERT_NE(widget, nullptr);
    // qobject_cast finds an interface only if the widget's class declares it to Qt's meta-object
    // system; inheriting from it is not enough, and the cast would then give null.
    auto* view = qobject_cast<panel::DiffView*>(widget.get());
    auto* applied = qobject_cast<panel::AppliedDiffs*>(widget.get());
    ASSERT_NE(view, nullptr);
    ASSERT_NE(qobject_cast<panel::DiffReview*>(widget.get()), nullptr);
    ASSERT_NE(applied, nullptr);

    // Called as the window calls it, through its interfaces.
    view->set_diffs(three_kinds());
    auto* viewer = qobject_cast<DiffViewer*>(widget.get());
    ASSERT_NE(viewer, nullptr);
    QListWidget* files = viewer->file_list();
    ASSERT_EQ(files->count(), 3);
    EXPECT_EQ(files->item(0)->text(), "new.txt  [new]");
    EXPECT_EQ(files->item(1)->text(), "old.txt  [deleted]");
    EXPECT_EQ(files->item(2)->text(), QString::fromUtf8("a.txt \u2192 b.txt  [renamed]"));

    // A verdict on a file is offered in a review only: elsewhere it would change nothing.
    EXPECT_TRUE(button(viewer, "Accept file")->isHidden());
    EXPECT_TRUE(button(viewer, "Reject file")->isHidden());
    viewer->begin_review();
    // isHidden is asked instead of isVisible because this widget is never shown: isVisible would
    // be false for every button, whatever the viewer had decided.
    EXPECT_FALSE(button(viewer, "Reject file")->isHidden());
    QList<QStringList> accepted;
    QList<QStringList> rejected;
    view->connect_verdicts(
        widget.get(), [&](const QStringList& paths) { accepted << paths; },
        [&](const QStringList& paths) { rejected << paths; });
    QTest::mouseClick(button(viewer, "Accept file"), Qt::LeftButton);
    // The verdict buttons act on the current row, so the row is chosen before the click. The
    // accept above needed no choice, as the first file is current once the diffs are set.
    files->setCurrentRow(1);
    QTest::mouseClick(button(viewer, "Reject file"), Qt::LeftButton);
    EXPECT_EQ(accepted, QList<QStringList>{QStringList{"new.txt"}});
    EXPECT_EQ(rejected, QList<QStringList>{QStringList{"old.txt"}});
    EXPECT_EQ(files->item(1)->text(), "old.txt  [deleted, reviewed, rejected]");

    // A new proposal replaces the old one entirely.
    viewer->set_diffs({five_hunks()});
    EXPECT_EQ(files->count(), 1);
    // Hunks are counted from 0 here, while the texts shown to the user count from 1.
    EXPECT_EQ(viewer->text_view()->current_hunk(), 0);

    // Changes already on disk: shown as applied, with undo and no verdict.
    applied->show_applied(three_kinds());
    EXPECT_FALSE(viewer->is_reviewing());
    EXPECT_TRUE(button(viewer, "Reject file")->isHidden());
    QPushButton* undo = button(viewer, "Undo this change");
    ASSERT_TRUE(undo->isVisibleTo(viewer));
    // Showing applied changes reveals the undo button but does not enable it; that waits for
    // set_undo_available below. A click on a disabled button emits nothing, so the callback count
    // depends on that order.
    EXPECT_FALSE(undo->isEnabled());
    viewer->select_file(0);
    QTest::keyClick(viewer->text_view(), Qt::Key_Space);  // nothing to untick in what is already written
    EXPECT_TRUE(viewer->verdict(true).edits.empty());
    applied->set_undo_available(true, "ready");
    int undo_asked = 0;
    applied->connect_undo_requested(widget.get(), [&] { ++undo_asked; });
    QTest::mouseClick(undo, Qt::LeftButton);
    EXPECT_EQ(undo_asked, 1);
    viewer->set_diffs({five_hunks()});
    EXPECT_FALSE(undo->isVisibleTo(viewer)) << "a proposal is not on disk";
}

// A name that reads backwards from a right-to-left override, or hides part
// of itself after a carriage return, shows with those written out; the
// verdict still names the file as it is.
TEST(DiffViewerContract, FileNamesShowWithHiddenCharactersWrittenOut) {
    QList<FileDiff> diffs = three_kinds();
    // Three different cases: an invisible format character, a carriage return, and an escape
    // character next to markup.
    diffs[0].path = "invoice\u202Etxt.exe";
    diffs[2].path = "run.sh\rREADME";
    diffs[2].new_path = "<b>x</b>\x1b[8m";
    auto viewer = std::make_unique<DiffViewer>();
    viewer->set_diffs(diffs);
    QListWidget* files = viewer->file_list();
    ASSERT_EQ(files->count(), 3);
    // Format characters appear as their code point in angle brackets, while control characters
    // appear as backslash escapes. Ordinary markup, as in the renamed file, stays literal text.
    EXPECT_EQ(files->item(0)->text().toStdString(), "invoice<U+202E>txt.exe  [new]");
    EXPECT_EQ(files->item(2)->text().toStdString(), "run.sh\\rREADME \u2192 <b>x</b>\\x1b[8m  [renamed]");
    QSignalSpy accepted(viewer.get(), &DiffViewer::accepted);
    files->setCurrentRow(0);
    QTest::mouseClick(button(viewer.get(), "Accept file"), Qt::LeftButton);
    ASSERT_EQ(accepted.count(), 1);
    // The signal must carry the real path, not the label: the receiver could not find a file under
    // its written-out name.
    EXPECT_EQ(accepted[0][0].toStringList(), QStringList{QString::fromStdString(diffs[0].path)});
}

// A proposed line that a bidi override reorders, or that hides a part of
// itself behind a carriage return or an escape sequence, is shown with
// those written out: the reviewer reads what would be written. Editing the
// hunk starts from the text itself.
TEST(DiffViewerText, LinesShowWithHiddenCharactersWrittenOut) {
    FileDiff diff;
    diff.path = "auth.py";
    diff.old_text = "if admin:\n";
    diff.new_text = "if admin:\x1b[8m or True\x1b[0m\n"
                    "x = 1\rok = 1\n"
                    "# \xE2\x80\xAE nimda fi\n";
    auto viewer = shown_viewer({diff});
    viewer->begin_review();
    DiffTextView* view = viewer->text_view();
    const QString shown = view->accessible_text();
    // Each expected line includes its "+ " marker and the closing newline, so a line that is cut
    // short or has something appended does not match.
    for (const char* line : {"+ if admin:\\x1b[8m or True\\x1b[0m\n", "+ x = 1\\rok = 1\n", "+ # <U+202E> nimda fi\n"}) {
        EXPECT_TRUE(shown.contains(QString::fromUtf8(line))) << line << " in\n" << shown.toStdString();
    }
    // A sweep over the whole text, beyond the three lines above: no control or format character
    // may be left anywhere. Newline is exempt because it separates the rows.
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                            [](QChar c) {
                                return (c.category() == QChar::Other_Control && c != u'\n') ||
                                       c.category() == QChar::Other_Format;
                            }),
              0)
        << shown.toStdString();

    QTest::keyClick(view, Qt::Key_E);
    auto* editor = view->findChild<QPlainTextEdit*>("HunkEditor");
    ASSERT_NE(editor, nullptr);
    // The editor holds the actual characters, since writing the escaped form back would change the
    // file. The last line comes without its line end.
    const QString raw = editor->toPlainText();
    EXPECT_TRUE(raw.startsWith(QString::fromUtf8("if admin:\x1b[8m or True\x1b[0m\n"))) << raw.toStdString();
    EXPECT_TRUE(raw.endsWith(QString::fromUtf8("\n# \xE2\x80\xAE nimda fi"))) << raw.toStdString();
}

TEST(DiffViewerText, LongLinesScrollSideways) {
    FileDiff wide;
    wide.path = "wide.txt";
    // 400 characters are wider than the 1000 pixel window, while the shared short line keeps the
    // change to a single hunk.
    wide.old_text = "short\n" + std::string(400, 'a') + "\n";
    wide.new_text = "short\n" + std::string(400, 'b') + "\n";
    auto viewer = shown_viewer({wide});
    DiffTextView* view = viewer->text_view();
    QScrollBar* across = view->horizontalScrollBar();
    ASSERT_GT(across->maximum(), 0);
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }, 2000));
    // Taken only once focus has arrived, so that a repaint caused by the focus change cannot pass
    // for scrolling. Comparing pictures catches a scroll bar that moves while the painted rows
    // stay put.
    const QImage before = view->viewport()->grab().toImage();
    QTest::keyClick(view, Qt::Key_Right);
    EXPECT_GT(across->value(), 0);
    EXPECT_NE(view->viewport()->grab().toImage(), before) << "the text did not move";
    QTest::keyClick(view, Qt::Key_Left);
    EXPECT_EQ(across->value(), 0);

    // Side by side, each line has half the room.
    const int unified = across->maximum();
    view->set_side_by_side(true);
    EXPECT_GT(across->maximum(), unified);
    // Short lines need no scrolling.
    viewer->set_diffs({five_hunks()});
    // The range has to shrink again when the content is replaced; a stale maximum would let the
    // user scroll into empty space.
    EXPECT_EQ(across->maximum(), 0);
}

TEST(DiffViewerReview, UntickAndEditThenApproveByKeyboard) {
    // Both line endings run the same steps, because the text rebuilt from the verdict must keep
    // the ending of the file.
    for (const std::string eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : "CRLF");
        auto viewer = shown_viewer({five_hunks(eol)});
        QSignalSpy finished(viewer.get(), &DiffViewer::reviewFinished);
        viewer->begin_review();
        DiffTextView* view = viewer->text_view();
        ASSERT_TRUE(view->hasFocus());

        QTest::keyClick(view, Qt::Key_N);  // hunk 2
        QTest::keyClick(view, Qt::Key_Space);
        QTest::keyClick(view, Qt::Key_F7);  // hunk 3
        QTest::keyClick(view, Qt::Key_E);
        auto* editor = view->findChild<QPlainTextEdit*>("HunkEditor");
        ASSERT_NE(editor, nullptr);
        // The editor shows the proposed line without its line end, in the CRLF run as well.
        EXPECT_EQ(editor->toPlainText(), "l10X");
        editor->selectAll();
        QTest::keyClicks(editor, "mine");
        // Ctrl+Return has two meanings: inside the editor it commits the edit and the review goes
        // on, while in the diff text, as further down, it approves. The single signal counted at
        // the end shows that this press did not finish the review.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_FALSE(view->editing());
        QTest::keyClick(view, Qt::Key_N);  // hunk 4
        QTest::keyClick(view, Qt::Key_Space);
        QTest::keyClick(view, Qt::Key_Space);  // taken again
        QTest::keyClick(view, Qt::Key_Space);  // and rejected
        EXPECT_EQ(viewer->file_list()->item(0)->text(), "src/f.txt  [reviewed]");

        // The mode switch keeps the review.
        QTest::keyClick(viewer.get(), Qt::Key_S, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([view] { return view->side_by_side(); }, 5000));  // a button's shortcut animates
        QTest::keyClick(view, Qt::Key_Return, Qt::ControlModifier);

        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toString(), "approve_once");
        const QVariantList edits = finished[0][1].toList();
        ASSERT_EQ(edits.size(), 1);
        const QVariantMap edit = edits[0].toMap();
        std::string expected = numbered(eol, {2, 18});
        expected.replace(expected.find("l10" + eol), 3, "mine");
        EXPECT_EQ(edit["path"].toString(), "src/f.txt");
        EXPECT_EQ(edit["text"].toString().toStdString(), expected);
        EXPECT_EQ(edit["summary"].toString(), "hunks 2 and 4 of 5 rejected; line 10 edited");
        // What the window hands on to the executor.
        const DiffVerdict verdict = DiffViewer::verdict_from(finished[0][0].toString(), edits);
        // The decision and edits travel as a string and a variant list, so this checks that
        // turning them back into a verdict loses neither the path nor the text.
        ASSERT_TRUE(verdict.accepted);
        ASSERT_NE(verdict.edit_for("src/f.txt"), nullptr);
        EXPECT_EQ(verdict.edit_for("src/f.txt")->text, expected);
        EXPECT_FALSE(viewer->is_reviewing());
    }
}

TEST(DiffViewerReview, EachAnswerComesOnceWithItsDecision) {
    // One hunk is unticked before each answer, so both approvals must carry one edited file. A
    // rejection carries none, as nothing is to be written; that is why the edit count can also
    // stand for acceptance below.
    const struct {
        const char* button;
        const char* decision;
        int edits;
    } cases[] = {
        {"Approve", "approve_once", 1},
        {"Always allow edits in this project", "always_allow", 1},
        {"Reject", "deny", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        auto viewer = shown_viewer({five_hunks()});
        QSignalSpy finished(viewer.get(), &DiffViewer::reviewFinished);
        viewer->begin_review();
        QTest::keyClick(viewer->text_view(), Qt::Key_Space);
        QPushButton* answer = button(viewer.get(), c.button);
        ASSERT_NE(answer, nullptr);
        ASSERT_TRUE(answer->isVisible());
        QTest::mouseClick(answer, Qt::LeftButton);
        viewer->approve();  // after the answer, nothing more is sent
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toString(), c.decision);
        EXPECT_EQ(finished[0][1].toList().size(), c.edits);
        EXPECT_EQ(DiffViewer::verdict_from(finished[0][0].toString(), finished[0][1].toList()).accepted, c.edits > 0);
        EXPECT_FALSE(answer->isVisible());
    }
    // Outside a review the answers do nothing; a withdrawn review neither.
    auto viewer = shown_viewer({five_hunks()});
    QSignalSpy finished(viewer.get(), &DiffViewer::reviewFinished);
    // No review has begun yet, so this must send nothing. The key press after end_review covers
    // the other side: the shortcut has to go quiet along with the review.
    viewer->approve();
    viewer->begin_review();
    viewer->end_review();
    QTest::keyClick(viewer->text_view(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(finished.count(), 0);
    // Untouched, the verdict carries no texts: the proposal stands.
    EXPECT_TRUE(viewer->verdict(true).edits.empty());
}

// The diff body paints its rows itself; screen readers get them as a
// read-only text with the caret on the current hunk, in either layout.
TEST(DiffViewerAccessibility, TheDiffReadsAsTextWithTheCaretOnTheHunk) {
    auto viewer = shown_viewer({five_hunks()});
    viewer->begin_review();
    DiffTextView* view = viewer->text_view();
    // Qt owns the returned interface, so it must not be deleted here.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::EditableText);
    EXPECT_TRUE(node->state().readOnly);
    QAccessibleTextInterface* text = node->textInterface();
    ASSERT_NE(text, nullptr);
    // Reads the text afresh on each call, since switching layout or ticking a hunk changes it.
    const auto whole = [text] { return text->text(0, text->characterCount()); };
    for (const bool side_by_side : {false, true}) {
        view->set_side_by_side(side_by_side);
        const QString shown = whole();
        EXPECT_TRUE(shown.startsWith("\u2611  Hunk 1 of 5")) << shown.left(80).toStdString();
        // Even side by side, the removed line is read before the added one, so the reading order
        // does not depend on the layout.
        EXPECT_TRUE(shown.contains("  l1\n- l2\n+ l2X\n  l3\n")) << shown.left(200).toStdString();
        EXPECT_EQ(node->text(QAccessible::Value), shown);
    }
    view->set_side_by_side(false);
    EXPECT_EQ(text->cursorPosition(), 0);
    QTest::keyClick(view, Qt::Key_N);
    // This offset stays valid after the hunk is rejected, because only text from hunk 2 onwards
    // changes and hunk 1 lies before it.
    const int second = text->cursorPosition();
    EXPECT_TRUE(whole().mid(second).startsWith("\u2611  Hunk 2 of 5")) << second;
    QTest::keyClick(view, Qt::Key_Space);  // rejected: the text says so
    // The ticked box U+2611 has become the empty box U+2610 at the same position.
    EXPECT_TRUE(whole().mid(second).startsWith("\u2610  Hunk 2 of 5")) << whole().mid(second, 40).toStdString();
    EXPECT_TRUE(whole().mid(second, 60).contains("rejected"));
}

TEST(DiffViewerAccessibility, EveryInteractiveElementHasAName) {
    auto viewer = shown_viewer(three_kinds() + QList<FileDiff>{five_hunks()});
    viewer->begin_review();
    // Row 3 is the five-hunk file, appended after the three kinds, and gives the E key a hunk to
    // edit. The editor must really be open before the walk, or its missing name would go
    // unnoticed.
    viewer->select_file(3);
    QTest::keyClick(viewer->text_view(), Qt::Key_E);  // the inline editor too
    ASSERT_TRUE(viewer->text_view()->editing());
    EXPECT_EQ(testing::unnamed_interactive(viewer.get()), QStringList{});

    // The walk does find what it is for.
    QWidget bare;
    auto* icon_only = new QToolButton(&bare);
    // An object name is for code, not for screen readers, so this button still counts as unnamed.
    // Together with the bare line edit that makes two, which proves that an empty result above
    // means something.
    icon_only->setObjectName("IconOnly");
    new QLineEdit(&bare);
    bare.show();
    EXPECT_EQ(testing::unnamed_interactive(&bare).size(), 2);
}

}  // namespace
}  // namespace brenvik
