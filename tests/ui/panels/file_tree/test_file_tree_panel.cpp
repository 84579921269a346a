// The file tree panel on a real project folder: lazy folders, refresh that
// keeps the view, activation by mouse and keyboard, the filter, and the file
// actions with their errors.

#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panel_test_support.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/editor/editor_tab.h"
#include "ui/panels/file_tree/file_tree_panel.h"
#include "ui/qt_app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <Qsci/qsciscintilla.h>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTreeView>

#include <memory>

namespace brenvik {
namespace {

using ::testing::HasSubstr;
using testing::OpenProject;

// The texts of the rows under `parent`.
QStringList rows(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex()) {
    QStringList texts;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        texts << model->index(r, 0, parent).data().toString();
    }
    return texts;
}

QModelIndex find_row(const QAbstractItemModel* model, const QString& text, const QModelIndex& parent = QModelIndex()) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
        if (model->index(r, 0, parent).data().toString() == text) {
            return model->index(r, 0, parent);
        }
    }
    return {};
}

class FileTreePanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        project.write_outside("README.md", "# demo\n");
        project.write_outside("src/main.py", "print(1)\n");
        project.write_outside("src/deep/util.py", "x = 1\n");
        project.write_outside("node_modules/skip.js", "");
        panel = std::make_unique<FileTreePanel>(&project.service);
        panel->resize(320, 400);
        panel->show();
        // Shortcuts only reach an active window.
        panel->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        panel->set_confirmer([this](const QString& q) {
            questions << q;
            return confirm_answer;
        });
        panel->set_text_asker([this](const QString&, const QString&, const QString& initial) {
            initials << initial;
            return next_text;
        });
    }

    QTreeView* view() const { return panel->view(); }
    QAbstractItemModel* model() const { return view()->model(); }
    void select(const QString& path) { ASSERT_TRUE(panel->select_path(path)) << path.toStdString(); }

    OpenProject project;
    std::unique_ptr<FileTreePanel> panel;
    QStringList questions;
    QStringList initials;
    bool confirm_answer = true;
    std::optional<QString> next_text;
};

TEST_F(FileTreePanelTest, FoldersLoadWhenFirstExpanded) {
    const auto type = PanelRegistry::global().find(panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS);
    ASSERT_TRUE(type);
    PanelCollaborators with;
    with.project_service = &project.service;
    std::unique_ptr<QWidget> made(type->create(with, nullptr));
    EXPECT_NE(qobject_cast<panel::FileTree*>(made.get()), nullptr);

    EXPECT_EQ(rows(model()), (QStringList{"src", "README.md"}));
    const QModelIndex src = find_row(model(), "src");
    EXPECT_EQ(rows(model(), src), QStringList{"Loading\u2026"});
    // The folder is read from disk when it opens, not before.
    project.write_outside("src/late.py", "");
    view()->setCurrentIndex(src);
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_Right);
    EXPECT_TRUE(view()->isExpanded(src));
    EXPECT_EQ(rows(model(), src), (QStringList{"deep", "late.py", "main.py"}));
    EXPECT_FALSE(model()->index(0, 0, src).data(Qt::DecorationRole).isNull());
}

TEST_F(FileTreePanelTest, RefreshKeepsExpansionSelectionAndScroll) {
    for (int i = 0; i < 60; ++i) {
        project.write_outside("src/deep/f" + std::to_string(100 + i) + ".txt", "");
    }
    panel->refresh();
    select("src/deep/f150.txt");
    const int scroll = view()->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    // A change through the service refreshes the panel by itself.
    project.service.create_file("src/deep/f000.txt");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return find_row(model(), "f000.txt", find_row(model(), "deep", find_row(model(), "src"))).isValid(); },
        5000));
    EXPECT_EQ(panel->expanded_paths(), (QStringList{"src", "src/deep"}));
    EXPECT_EQ(panel->selected_path(), "src/deep/f150.txt");
    EXPECT_EQ(view()->verticalScrollBar()->value(), scroll);

    // So does a change made by another program in an open folder.
    project.write_outside("src/deep/f001.txt", "");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return find_row(model(), "f001.txt", find_row(model(), "deep", find_row(model(), "src"))).isValid(); },
        5000));
    EXPECT_EQ(panel->selected_path(), "src/deep/f150.txt");

    // A folder that went away is dropped from the expansion.
    project.service.delete_file("src/deep");
    panel->refresh();
    EXPECT_EQ(panel->expanded_paths(), QStringList{"src"});
}

TEST_F(FileTreePanelTest, FilesActivateOnDoubleClickAndEnterFoldersDoNot) {
    QSignalSpy activated(panel.get(), &FileTreePanel::fileActivated);
    select("src/main.py");
    const QModelIndex main = view()->currentIndex();
    // A real double click: a click, then the second press that doubles it.
    const QPoint at = view()->visualRect(main).center();
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(activated.count(), 1);
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_Return);
    select("src/deep");
    QTest::keyClick(view(), Qt::Key_Enter);
    EXPECT_TRUE(view()->isExpanded(view()->currentIndex()));
    ASSERT_EQ(activated.count(), 2);
    EXPECT_EQ(activated.at(0).at(0).toString(), "src/main.py");
    EXPECT_EQ(activated.at(1).at(0).toString(), "src/main.py");
}

TEST_F(FileTreePanelTest, FilterFindsFilesInFoldersNotYetLoaded) {
    QSignalSpy activated(panel.get(), &FileTreePanel::fileActivated);
    QTest::keyClicks(panel->filter_edit(), "UTIL");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->filter_view()->isVisible(); }, 5000));
    EXPECT_EQ(rows(panel->filter_view()->model()), QStringList{"src/deep/util.py"});
    QTest::keyClick(panel->filter_edit(), Qt::Key_Down);
    EXPECT_TRUE(panel->filter_view()->hasFocus());
    QTest::keyClick(panel->filter_view(), Qt::Key_Return);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).toString(), "src/deep/util.py");

    panel->filter_edit()->clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view()->isVisible(); }, 5000));
}

// Folders come first in the tree; the filter puts the file that was named
// first all the same.
TEST_F(FileTreePanelTest, FilterRanksTheNamedFileFirst) {
    project.write_outside("docs/README.md", "");
    project.write_outside("docs/old_README.md", "");
    project.write_outside("README.md.orig", "");
    const struct {
        const char* typed;
        QStringList expected;
    } cases[] = {
        {"README.md", {"README.md", "docs/README.md", "README.md.orig", "docs/old_README.md"}},
        {"readme.md", {"README.md", "docs/README.md", "README.md.orig", "docs/old_README.md"}},
        {"deep/util.py", {"src/deep/util.py"}},
        {"src", {"src/main.py", "src/deep/util.py"}},
    };
    for (const auto& c : cases) {
        panel->filter_edit()->setText(c.typed);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rows(panel->filter_view()->model()) == c.expected; }, 5000))
            << c.typed << ": " << rows(panel->filter_view()->model()).join(", ").toStdString();
    }
}

TEST_F(FileTreePanelTest, FileActionsGoThroughTheServiceAndShowErrors) {
    // New File and New Folder go into the selected folder.
    select("src/deep");
    next_text = "new.py";
    panel->new_file();
    EXPECT_TRUE(std::filesystem::is_regular_file(project.dir / "src/deep/new.py"));
    EXPECT_EQ(panel->selected_path(), "src/deep/new.py");
    next_text = "pkg";
    panel->new_folder();
    EXPECT_TRUE(std::filesystem::is_directory(project.dir / "src/deep/pkg"));

    // F2 renames in place, offering the current name.
    select("src/main.py");
    next_text = "app.py";
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_F2);
    EXPECT_EQ(initials.last(), "main.py");
    EXPECT_TRUE(std::filesystem::exists(project.dir / "src/app.py"));
    EXPECT_FALSE(std::filesystem::exists(project.dir / "src/main.py"));
    EXPECT_EQ(panel->selected_path(), "src/app.py");

    // Del asks first; a refusal changes nothing.
    confirm_answer = false;
    QTest::keyClick(view(), Qt::Key_Delete);
    EXPECT_THAT(questions.last().toStdString(), HasSubstr("src/app.py"));
    EXPECT_TRUE(std::filesystem::exists(project.dir / "src/app.py"));
    confirm_answer = true;
    QTest::keyClick(view(), Qt::Key_Delete);
    EXPECT_FALSE(std::filesystem::exists(project.dir / "src/app.py"));

    // Errors of the service are shown, never thrown; the next success clears them.
    select("README.md");
    next_text = "src";
    EXPECT_NO_THROW(panel->new_file());
    EXPECT_TRUE(panel->error_label()->isVisible());
    EXPECT_THAT(panel->error_label()->text().toStdString(), HasSubstr("File already exists: src"));
    next_text = "../escape.txt";
    EXPECT_NO_THROW(panel->new_file());
    EXPECT_THAT(panel->error_label()->text().toStdString(), HasSubstr("Path traversal is not allowed"));
    next_text = "../<b>x</b>";  // a name in the error is shown as it is, not as markup
    panel->new_file();
    EXPECT_THAT(panel->error_label()->text().toStdString(), HasSubstr("<b>x</b>"));
    EXPECT_EQ(panel->error_label()->textFormat(), Qt::PlainText);
    next_text = "notes.txt";
    panel->new_file();
    EXPECT_FALSE(panel->error_label()->isVisible());
    EXPECT_FALSE(std::filesystem::exists(project.dir.path().parent_path() / "escape.txt"));
}

// A name is bytes, and not every name is UTF-8: it is shown with those bytes
// written out, and the bytes themselves reach the editor and the disk.
TEST_F(FileTreePanelTest, ANameThatIsNotUtf8OpensWithItsOwnBytes) {
    project.write_outside("d\xFE/bad\xFFname.txt", "hello\n");
    panel->refresh();
    const QModelIndex folder = find_row(model(), "d\\xfe");
    ASSERT_TRUE(folder.isValid()) << rows(model()).join(", ").toStdString();
    view()->expand(folder);
    const QModelIndex file = find_row(model(), "bad\\xffname.txt", folder);
    ASSERT_TRUE(file.isValid()) << rows(model(), folder).join(", ").toStdString();
    // The tooltip is marked up around the escaped name; it reads as the name.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(file.data(Qt::ToolTipRole).toString()).toPlainText(),
              "d\\xfe/bad\\xffname.txt");
    QSignalSpy activated(panel.get(), &FileTreePanel::fileActivated);
    view()->setCurrentIndex(file);
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_Return);
    ASSERT_EQ(activated.count(), 1);
    const QString path = activated.at(0).at(0).toString();
    // The filter finds it and lists it the same way.
    panel->filter_edit()->setText("name");
    panel->apply_filter();
    EXPECT_EQ(rows(panel->filter_view()->model()), QStringList{"d\\xfe/bad\\xffname.txt"});

    EditorPanel editor(&project.service);
    editor.show();
    editor.open_file(path);
    EXPECT_EQ(editor.tab_for(path)->editor()->text(), "hello\n");
    EXPECT_EQ(editor.tabs()->tabText(0), "bad\\xffname.txt");
    editor.tab_for(path)->editor()->insert("well, ");
    editor.save_current();
    EXPECT_EQ(project.read("d\xFE/bad\xFFname.txt"), "well, hello\n");
}

TEST_F(FileTreePanelTest, EveryKeyboardReachableWidgetHasAnAccessibleName) {
    EXPECT_EQ(testing::unnamed_focusable(panel.get()).join(", ").toStdString(), "");
}

}  // namespace
}  // namespace brenvik
