#pragma once
// New Project: pick one of the starter templates, name the project, choose
// where it goes, and create it through the TemplatesService. The folder the
// name becomes is shown as it is typed; a folder that already holds files
// is refused with a message and left untouched.

#include "ui/panel_interfaces.h"

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace brenvik {

class TemplatesService;

class ProjectWizard : public QDialog, public panel::Wizard {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Wizard)

public:
    // Asks the user for a folder, starting at the given one; an empty answer
    // means cancelled. The default opens the system's folder chooser.
    using DirectoryChooser = std::function<QString(QWidget* parent, const QString& start)>;

    // `service` must not be null (InvalidArgumentError).
    explicit ProjectWizard(const TemplatesService* service, QWidget* parent = nullptr);

    void set_directory_chooser(DirectoryChooser chooser) { choose_directory_ = std::move(chooser); }
    int exec() override { return QDialog::exec(); }
    void connect_project_created(QObject* context, std::function<void(const QString& root)> handler) override;

    // ~/BrenvikProjects
    static QString default_location();
    // The folder the project would be created in, as the fields stand.
    QString target_folder() const;
    // The last refusal or error shown (empty when none).
    QString error_text() const;

public slots:
    // Creates the project from the fields; on success emits projectCreated
    // and closes the dialog as accepted.
    void create_project();
    void choose_location();

signals:
    void projectCreated(const QString& root);

private:
    void update_preview();
    void show_error(const QString& text);

    const TemplatesService* service_;
    QListWidget* templates_ = nullptr;
    QLabel* description_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QLabel* preview_ = nullptr;
    QLineEdit* location_edit_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QLabel* error_ = nullptr;
    DirectoryChooser choose_directory_;
};

}  // namespace brenvik
