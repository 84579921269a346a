// The New Project dialog: the template list, the folder preview, creating a
// project by keyboard, and refusing a folder that already holds files.

#include "core/errors.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/wizard/project_wizard.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"
#include "workspace/templates_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace brenvik {
namespace {

using testing::unnamed_focusable_widgets;

// Drives a ProjectWizard through its own widgets and checks what comes back: the folder preview,
// the error text, the dialog result and the projectCreated signal. SetUp builds a new wizard for
// each fixture test and points its location at a temporary directory, so the projects made here
// land there. Typing goes in as key events and buttons are found by accessible name. The last test
// leaves the fixture aside, creates the panel through the registry and runs it with exec.
class ProjectWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parent_.isValid());
        wizard = std::make_unique<ProjectWizard>(&service_);
        name = child<QLineEdit>("Project name");
        location = child<QLineEdit>("Location");
        templates = wizard->findChild<QListWidget*>();
        location->setText(parent_.path());
    }
    template <class T>
    T* child(const QString& accessible_name) const {
        T* found = testing::find_named<T>(wizard.get(), accessible_name);
        if (found == nullptr) ADD_FAILURE() << "no widget named " << accessible_name.toStdString();
        return found;
    }
    QString preview() const { return child<QLabel>("Project folder")->text(); }

    QTemporaryDir parent_;
    // Declaration order matters: the service's path is built from parent_, and the wizard is given
    // a pointer to the service, so they are made in this order and destroyed in reverse.
    TemplatesService service_{std::filesystem::path(parent_.path().toStdString()) / "no-templates"};
    std::unique_ptr<ProjectWizard> wizard;
    QLineEdit* name = nullptr;
    QLineEdit* location = nullptr;
    QListWidget* templates = nullptr;
};

TEST_F(ProjectWizardTest, ListsTheNineTemplatesWithDescriptions) {
    const auto& catalogue = TemplatesService::catalogue();
    ASSERT_EQ(templates->count(), 9);
    for (int i = 0; i < templates->count(); ++i) {
        const auto& info = catalogue[static_cast<std::size_t>(i)];
        EXPECT_EQ(templates->item(i)->data(Qt::UserRole).toString().toStdString(), info.id);
        EXPECT_TRUE(templates->item(i)->text().contains(QString::fromStdString(info.description))) << info.id;
    }
    EXPECT_EQ(templates->currentRow(), 0);
    EXPECT_EQ(ProjectWizard::default_location(), QDir::homePath() + "/BrenvikProjects");
}

TEST_F(ProjectWizardTest, PreviewFollowsTheName) {
    // Letters come out in lower case, a run of other characters becomes one hyphen and hyphens at
    // the ends are dropped, so the second case gives hello-world. When nothing is left, as with
    // !!!, the folder is app.
    const struct {
        const char* typed;
        const char* folder;
    } cases[] = {{"My Cool App!", "my-cool-app"}, {"  --Hello__World--  ", "hello-world"}, {"", "app"}, {"!!!", "app"}};
    for (const auto& c : cases) {
        // keyClicks adds to the text already there; without the clear the second case would be
        // typed after the first.
        name->clear();
        QTest::keyClicks(name, c.typed);
        EXPECT_EQ(preview(), parent_.path() + "/" + c.folder) << c.typed;
    }
    // The name box still holds !!! from the last case, hence app at the end; the tilde must come
    // out as the home directory.
    location->setText("~/elsewhere");
    EXPECT_EQ(preview(), QDir::homePath() + "/elsewhere/app");
}

TEST_F(ProjectWizardTest, CreatesByKeyboardAndReportsTheRoot) {
    QSignalSpy created(wizard.get(), &ProjectWizard::projectCreated);
    // Row 0 is current at the start, so three steps down reach row 3.
    QTest::keyClick(templates, Qt::Key_Down);
    QTest::keyClick(templates, Qt::Key_Down);
    QTest::keyClick(templates, Qt::Key_Down);  // the fourth template: React App
    ASSERT_EQ(templates->currentItem()->data(Qt::UserRole).toString(), "react");
    QTest::keyClicks(name, "Shop Front");
    wizard->show();
    name->setFocus();
    // A line edit leaves Return to the dialog, which clicks its default button only if that button
    // is visible; hence the show above.
    QTest::keyClick(name, Qt::Key_Return);  // the default button: Create

    ASSERT_EQ(created.count(), 1);
    const QString root = created.at(0).at(0).toString();
    // The signal carries the canonical path, which differs from parent_.path() where the temporary
    // directory is reached through a symbolic link.
    EXPECT_EQ(root, QDir(parent_.path()).canonicalPath() + "/shop-front");
    EXPECT_TRUE(QFile::exists(root + "/package.json"));
    EXPECT_TRUE(QFile::exists(root + "/src/main.jsx"));
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
}

TEST_F(ProjectWizardTest, RefusesAFolderThatHoldsFiles) {
    QDir(parent_.path()).mkpath("taken");
    QFile keep(parent_.path() + "/taken/notes.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    keep.close();

    QSignalSpy created(wizard.get(), &ProjectWizard::projectCreated);
    QTest::keyClicks(name, "Taken");
    EXPECT_TRUE(preview().contains("exists and is not empty"));
    QTest::mouseClick(child<QPushButton>("Create project"), Qt::LeftButton);

    EXPECT_EQ(created.count(), 0);
    EXPECT_NE(wizard->result(), QDialog::Accepted);
    EXPECT_EQ(wizard->error_text(), "The folder " + parent_.path() +
                                        "/taken already exists and is not empty. Choose another name or location.");
    // Hidden entries are listed too, so a stray dot file left by the refused attempt would show.
    EXPECT_EQ(QDir(parent_.path() + "/taken").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList({"notes.txt"}));

    // An empty folder of that name is fine.
    QTest::keyClicks(name, " Two");
    // The name box now reads Taken Two, which gives taken-two.
    QDir(parent_.path()).mkpath("taken-two");
    QTest::mouseClick(child<QPushButton>("Create project"), Qt::LeftButton);
    EXPECT_EQ(created.count(), 1);
    EXPECT_EQ(wizard->error_text(), "");
}

TEST_F(ProjectWizardTest, LocationChooserAndEmptyLocation) {
    QString asked_from;
    // Replaces the folder dialog, so the click returns at once; the start path it is given must be
    // the current location.
    wizard->set_directory_chooser([&](QWidget*, const QString& start) {
        asked_from = start;
        return QStringLiteral("/chosen/place");
    });
    QTest::mouseClick(child<QPushButton>("Choose location"), Qt::LeftButton);
    EXPECT_EQ(asked_from, parent_.path());
    EXPECT_EQ(location->text(), "/chosen/place");

    wizard->set_directory_chooser([](QWidget*, const QString&) { return QString(); });  // cancelled
    QTest::mouseClick(child<QPushButton>("Choose location"), Qt::LeftButton);
    EXPECT_EQ(location->text(), "/chosen/place");

    // The name is empty here too, but an empty name falls back to app, so the message is about the
    // location alone.
    location->clear();
    QTest::mouseClick(child<QPushButton>("Create project"), Qt::LeftButton);
    EXPECT_EQ(wizard->error_text(), "Choose a location for the project.");
}

TEST(ProjectWizard, ContractThroughTheRegistry) {
    QTemporaryDir parent;
    TemplatesService service(std::filesystem::path(parent.path().toStdString()) / "none");
    PanelCollaborators with;
    with.templates_service = &service;
    const auto type = PanelRegistry::global().find(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS);
    ASSERT_TRUE(type.has_value());
    std::unique_ptr<QWidget> widget(type->create(with, nullptr));
    auto* wizard = qobject_cast<panel::Wizard*>(widget.get());
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(unnamed_focusable_widgets(widget.get()), "");

    // exec, answered by typing a name and pressing Enter.
    QTimer::singleShot(0, widget.get(), [&] {
        // Runs inside exec, whose event loop fires the zero timer; it is queued first because exec
        // blocks until the dialog closes. Setting the location sends the project to the temporary
        // directory.
        testing::find_named<QLineEdit>(widget.get(), "Location")->setText(parent.path());
        auto* name = testing::find_named<QLineEdit>(widget.get(), "Project name");
        QTest::keyClicks(name, "Via Exec");
        QTest::keyClick(name, Qt::Key_Return);
    });
    QStringList created;
    wizard->connect_project_created(widget.get(), [&](const QString& root) { created << root; });
    EXPECT_EQ(wizard->exec(), 1);
    ASSERT_EQ(created.size(), 1);
    EXPECT_TRUE(created.at(0).endsWith("/via-exec"));

    with.templates_service = nullptr;
    // Without a service the factory must throw; the delete frees the widget should it return one
    // instead.
    EXPECT_THROW(delete type->create(with, nullptr), InvalidArgumentError);
}

}  // namespace
}  // namespace brenvik
