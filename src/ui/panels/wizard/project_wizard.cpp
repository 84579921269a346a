/*
 * Builds a modal dialog whose template list, name and location fields feed one request to
 * TemplatesService. Each edit of either field recomputes the target folder, refreshes the preview
 * and hides an earlier error. Pressing Create runs the checks in turn: a refusal or an exception
 * is shown in the dialog, which stays open, while success emits the new root and then closes it.
 * The preview's look at the disk only informs; the service call decides whether the project can be
 * made.
 */
#include "ui/panels/wizard/project_wizard.h"

#include "core/errors.h"
#include "core/home_folder.h"
#include "ui/panels/shared/panel_widgets.h"
#include "workspace/templates_service.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace brenvik {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The qualifier is needed: inside this namespace the bare name would find this QString version and
// hide the std::string one.
QString expand_home(const QString& path) { return qs(brenvik::expand_home(path.toStdString())); }

// A missing folder counts as free. Hidden and system entries are included, so a folder holding
// nothing but ".git" is still reported as occupied.
bool holds_entries(const QString& folder) {
    const QDir dir(folder);
    return dir.exists() && !dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

}  // namespace

// The service pointer is kept but not deleted here, so the service must outlive the dialog. The
// widgets are children of the dialog, which deletes them.
ProjectWizard::ProjectWizard(const TemplatesService* service, QWidget* parent) : QDialog(parent), service_(service) {
    if (service_ == nullptr) throw InvalidArgumentError("ProjectWizard requires a TemplatesService");
    setObjectName(QStringLiteral("ProjectWizard"));
    setWindowTitle(QStringLiteral("New Project"));
    setModal(true);
    resize(560, 600);

    // Set as a replaceable function, so that a caller can answer choose_location() without opening
    // the system's dialog.
    choose_directory_ = [](QWidget* parent_widget, const QString& start) {
        return QFileDialog::getExistingDirectory(parent_widget, QStringLiteral("Project Location"), start);
    };

    auto* layout = new QVBoxLayout(this);
    auto* list_label = new QLabel(QStringLiteral("&Template"), this);
    list_label->setObjectName(QStringLiteral("SectionHeader"));
    templates_ = new QListWidget(this);
    templates_->setObjectName(QStringLiteral("TemplateList"));
    templates_->setAccessibleName(QStringLiteral("Project templates"));
    templates_->setWordWrap(true);
    templates_->setSpacing(2);
    for (const TemplateInfo& info : TemplatesService::catalogue()) {
        auto* item = new QListWidgetItem(qs(info.name) + QLatin1Char('\n') + qs(info.description), templates_);
        // The id travels with the row because create_project() hands it to the service; the
        // visible text joins name and description and could not serve as a key.
        item->setData(Qt::UserRole, qs(info.id));
        item->setData(Qt::AccessibleTextRole, qs(info.name));
        item->setData(Qt::AccessibleDescriptionRole, qs(info.description));
        item->setToolTip(qs(info.description));
    }
    // With a row selected from the start, create_project() finds no current item only if the
    // catalogue is empty or the selection is lost.
    templates_->setCurrentRow(0);
    list_label->setBuddy(templates_);
    layout->addWidget(list_label);
    layout->addWidget(templates_, 1);

    auto* form = new QFormLayout;
    name_edit_ = new QLineEdit(this);
    name_edit_->setAccessibleName(QStringLiteral("Project name"));
    name_edit_->setPlaceholderText(QStringLiteral("My Project"));
    form->addRow(QStringLiteral("&Name:"), name_edit_);

    location_edit_ = new QLineEdit(default_location(), this);
    location_edit_->setAccessibleName(QStringLiteral("Location"));
    browse_button_ = new QPushButton(QStringLiteral("&Browse\u2026"), this);
    browse_button_->setAccessibleName(QStringLiteral("Choose location"));
    // Push buttons in a dialog are auto-default unless told otherwise. Turned off here and on
    // Cancel, it keeps Enter bound to Create when focus moves to either of them.
    browse_button_->setAutoDefault(false);
    auto* location_row = new QHBoxLayout;
    location_row->addWidget(location_edit_, 1);
    location_row->addWidget(browse_button_);
    add_form_row(form, QStringLiteral("&Location:"), location_row, location_edit_);

    preview_ = new QLabel(this);
    preview_->setAccessibleName(QStringLiteral("Project folder"));
    preview_->setWordWrap(true);
    preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Folder:"), preview_);
    layout->addLayout(form);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("StatusError"));
    error_->setAccessibleName(QStringLiteral("Problem"));
    error_->setWordWrap(true);
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    create_button_ = buttons->addButton(QStringLiteral("&Create"), QDialogButtonBox::AcceptRole);
    create_button_->setAccessibleName(QStringLiteral("Create project"));
    create_button_->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    buttons->button(QDialogButtonBox::Cancel)->setAutoDefault(false);
    for (QAbstractButton* button : buttons->buttons()) button->setIcon(QIcon());  // text buttons, as elsewhere
    layout->addWidget(buttons);

    setTabOrder(templates_, name_edit_);
    setTabOrder(name_edit_, location_edit_);
    setTabOrder(location_edit_, browse_button_);
    name_edit_->setFocus();

    // Connected only now that preview_ and error_ exist, since update_preview() uses both. The
    // location text was set before this, hence the direct call at the end that fills the first
    // preview.
    connect(name_edit_, &QLineEdit::textChanged, this, &ProjectWizard::update_preview);
    connect(location_edit_, &QLineEdit::textChanged, this, &ProjectWizard::update_preview);
    connect(browse_button_, &QPushButton::clicked, this, &ProjectWizard::choose_location);
    // The button box would close the dialog at once; creating decides that.
    connect(buttons, &QDialogButtonBox::accepted, this, &ProjectWizard::create_project);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProjectWizard::reject);
    update_preview();
}

// `context` bounds the connection: once that object is destroyed, the handler is no longer called.
void ProjectWizard::connect_project_created(QObject* context, std::function<void(const QString& root)> handler) {
    connect(this, &ProjectWizard::projectCreated, context, std::move(handler));
}

QString ProjectWizard::default_location() { return QDir::homePath() + QStringLiteral("/BrenvikProjects"); }

// Cleaning the joined path drops doubled slashes: location "/work/" with slug "demo" gives
// "/work//demo", then "/work/demo".
QString ProjectWizard::target_folder() const {
    const QString slug = qs(TemplatesService::slugify(name_edit_->text().toStdString()));
    return QDir::cleanPath(expand_home(location_edit_->text().trimmed()) + QLatin1Char('/') + slug);
}

// Asks isHidden() rather than isVisible(), because a label inside a dialog not yet on screen is
// never visible, even after show_error().
QString ProjectWizard::error_text() const { return !error_->isHidden() ? error_->text() : QString(); }

void ProjectWizard::update_preview() {
    const QString target = target_folder();
    preview_->setText(holds_entries(target) ? target + QStringLiteral("  (exists and is not empty)") : target);
    error_->hide();
}

void ProjectWizard::show_error(const QString& text) {
    error_->setText(text);
    error_->show();
}

void ProjectWizard::choose_location() {
    // An unset chooser is treated like a cancelled one: the empty answer leaves the location as it
    // was.
    const QString chosen = choose_directory_ ? choose_directory_(this, expand_home(location_edit_->text().trimmed()))
                                             : QString();
    // setText() fires textChanged when the text differs, so the preview follows without a call
    // here.
    if (!chosen.isEmpty()) location_edit_->setText(chosen);
}

void ProjectWizard::create_project() {
    const QListWidgetItem* item = templates_->currentItem();
    if (item == nullptr) {
        show_error(QStringLiteral("Choose a template."));
        templates_->setFocus();
        return;
    }
    const QString location = location_edit_->text().trimmed();
    if (location.isEmpty()) {
        show_error(QStringLiteral("Choose a location for the project."));
        location_edit_->setFocus();
        return;
    }
    // Taken for the message below; the service gets the location and name themselves and works out
    // the folder on its own.
    const QString target = target_folder();
    QString root;
    // Either handler returns with the dialog open and the fields unchanged, so the user can
    // correct them and press Create again.
    try {
        root = qs(service_->create(item->data(Qt::UserRole).toString().toStdString(), location.toStdString(),
                                   name_edit_->text().trimmed().toStdString()));
    } catch (const AlreadyExistsError&) {
        show_error(QStringLiteral("The folder %1 already exists and is not empty. Choose another name or location.")
                       .arg(target));
        name_edit_->setFocus();
        return;
    } catch (const std::exception& error) {
        show_error(QStringLiteral("Could not create the project: ") + QString::fromUtf8(error.what()));
        return;
    }
    // Emitted before accept(), so directly connected handlers have run by the time exec() returns.
    emit projectCreated(root);
    accept();
}

}  // namespace brenvik
