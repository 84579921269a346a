/*
 * Connects the model and autonomy pickers, the settings dialog and the damaged-file notice to one
 * Settings object held by reference. A change in a picker is written to that object, saved and
 * passed to the engine. The dialog works the other way round: its result replaces the object, and
 * apply() then updates the engine and moves the pickers with their signals blocked. The window
 * supplies the engine, the database and the places for messages, and the engine is fetched anew at
 * each use because it may be null.
 */
#include "ui/settings_controller.h"

#include "agent/agent_engine.h"
#include "core/enums.h"
#include "core/logging.h"
#include "ui/bottom_panel.h"
#include "ui/main_window.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QToolButton>

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.settings");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// at_start_ records the settings before a picker can change them; save_if_changed() compares
// against it. The pickers and the notice are made under widget_parent, while the controller itself
// belongs to the window.
SettingsController::SettingsController(MainWindow& window, Settings& settings, const PanelRegistry& panels,
                                       QWidget* widget_parent)
    : QObject(&window), window_(window), settings_(settings), panels_(panels), at_start_(settings.to_dict()) {
    setObjectName(QStringLiteral("SettingsController"));

    model_combo_ = new QComboBox(widget_parent);
    model_combo_->setObjectName(QStringLiteral("ModelPicker"));
    model_combo_->setAccessibleName(QStringLiteral("Model"));
    model_combo_->setEditable(true);
    model_combo_->lineEdit()->setAccessibleName(QStringLiteral("Model"));
    QStringList models;
    // The configured model goes first even if it is not among the defaults, and is then skipped in
    // the loop. With "b" configured and defaults "a" and "b", the picker offers "b", "a".
    if (!settings_.model.empty()) {
        models << qs(settings_.model);
    }
    for (const std::string& model : DEFAULT_MODELS) {
        if (!models.contains(qs(model))) {
            models << qs(model);
        }
    }
    model_combo_->addItems(models);
    if (!settings_.model.empty()) {
        model_combo_->setCurrentText(qs(settings_.model));
    }

    autonomy_combo_ = new QComboBox(widget_parent);
    autonomy_combo_->setObjectName(QStringLiteral("AutonomyPicker"));
    autonomy_combo_->setAccessibleName(QStringLiteral("Autonomy"));
    for (const AutonomyLevel level : members<AutonomyLevel>()) {
        // The label is what the user reads; the value string is kept as item data, and findData()
        // and from_value() work with that, so labels can change without touching the lookups.
        autonomy_combo_->addItem(qs(label(level)), qs(value(level)));
    }
    const int current = autonomy_combo_->findData(qs(value(settings_.autonomy_level)));
    if (current >= 0) {
        autonomy_combo_->setCurrentIndex(current);
    }
    // Connected only now, so that filling the pickers saves nothing.
    connect(model_combo_, &QComboBox::currentTextChanged, this, &SettingsController::on_model_changed);
    connect(autonomy_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &SettingsController::on_autonomy_changed);

    notice_ = new QFrame(widget_parent);
    notice_->setObjectName(QStringLiteral("SettingsNotice"));
    notice_->setAccessibleName(QStringLiteral("Settings notice"));
    notice_->hide();
    auto* notice_row = new QHBoxLayout(notice_);
    notice_row->setContentsMargins(10, 6, 6, 6);
    auto* notice_text = new QLabel(notice_);
    notice_text->setObjectName(QStringLiteral("SettingsNoticeText"));
    // The notice quotes field and file names, which must not be read as rich text.
    notice_text->setTextFormat(Qt::PlainText);
    notice_text->setWordWrap(true);
    notice_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* open_settings = new QPushButton(QStringLiteral("Open Settings"), notice_);
    open_settings->setAccessibleName(QStringLiteral("Open Settings"));
    auto* dismiss = new QToolButton(notice_);
    dismiss->setText(QStringLiteral("\u2715"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss the settings notice"));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    notice_row->addWidget(notice_text, 1);
    notice_row->addWidget(open_settings);
    notice_row->addWidget(dismiss);
    connect(open_settings, &QPushButton::clicked, this, [this] { open_dialog(); });
    connect(dismiss, &QToolButton::clicked, notice_, &QWidget::hide);
}

// Runs the dialog from creation to result. When it cannot be made the user gets a message; a
// failure while it runs is only logged. Nothing in settings_ is replaced here unless the dialog
// was accepted.
void SettingsController::open_dialog(bool test_connection) {
    const auto type = panels_.try_import(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS);
    if (!type) {
        QMessageBox::information(&window_, QStringLiteral("Settings"), QStringLiteral("Settings dialog unavailable."));
        return;
    }
    PanelCollaborators with;
    with.settings = &settings_;
    with.db = window_.db();
    if (const auto& project = window_.current_project()) with.project_root = QString::fromStdString(project->root_path);
    // Owned here although the window is its Qt parent. It is deleted on each way out of this
    // method, and a deleted child takes itself off its parent's list, so it is not deleted twice.
    std::unique_ptr<QWidget> dialog;
    panel::SettingsForm* form = nullptr;
    try {
        dialog.reset(type->create(with, &window_));
        if (dialog == nullptr) {
            throw std::runtime_error("the factory made no dialog");
        }
        // form is another view of the same object as dialog and must not be used after it. A
        // widget without this interface is given up as an error, since it could be neither run nor
        // read.
        form = qobject_cast<panel::SettingsForm*>(dialog.get());
        if (form == nullptr) {
            throw std::runtime_error("the dialog cannot edit the settings");
        }
    } catch (const std::exception& e) {
        plain_message(&window_, QMessageBox::Warning, QStringLiteral("Settings"),
                      QStringLiteral("Could not open settings:\n") + QString::fromUtf8(e.what()));
        return;
    }
    int accepted = 0;
    try {
        if (test_connection) {
            // Started once the dialog shows, so that its answer lands in it.
            QMetaObject::invokeMethod(
                dialog.get(),
                [form] {
                    try {
                        form->test_connection();
                    } catch (const std::exception& e) {
                        log()->debug("settings dialog test_connection failed: {}", e.what());
                    }
                },
                Qt::QueuedConnection);
        }
        accepted = form->exec();
    } catch (const std::exception& e) {
        log()->warn("settings dialog failed: {}", e.what());
        return;
    }
    // Zero is QDialog's code for a rejected dialog; cancelling leaves settings, notice and engine
    // as they are.
    if (accepted == 0) {
        return;
    }
    notice_->hide();  // the settings are stored afresh
    try {
        // Assigned into the referenced object, so other holders of that reference see the new
        // values too.
        settings_ = form->result_settings();
    } catch (const std::exception& e) {
        log()->warn("result_settings failed: {}", e.what());
    }
    apply();
}

void SettingsController::request_autonomy(const QString& level) {
    const int index = autonomy_combo_->findData(level);
    // Moving the picker does the rest: on_autonomy_changed() saves the level and tells the engine.
    // An unknown level gives index -1 and is ignored, and asking for the level already shown emits
    // no signal.
    if (index >= 0) autonomy_combo_->setCurrentIndex(index);
}

// Lists each problem in the bottom panel, but shows the notice only when defaults replaced
// something. Defaults for the whole file take precedence over single fields in the wording. With
// unusable fields "a" and "b" and no kept copy, the text reads "... values of the wrong type (a,
// b); their defaults are in use."
void SettingsController::show_report(const SettingsLoadReport& report) {
    for (const std::string& problem : report.problems) window_.bottom_panel()->add_problem(qs(problem));
    const bool damaged = report.defaults_in_use || !report.unusable_fields.empty();
    if (!damaged) return;
    // Only the file name is shown, not its folder; empty means that no copy was kept.
    const QString kept = report.damaged_copy ? qs(report.damaged_copy->filename().string()) : QString();
    QString text;
    if (!report.defaults_in_use) {
        QStringList fields;
        for (const std::string& field : report.unusable_fields) fields << qs(field);
        text = QStringLiteral("Your settings file had values of the wrong type (%1)").arg(fields.join(QStringLiteral(", ")));
        // Each arg() fills its own literal before the parts are joined, so a "%1" inside a field
        // name is not taken for the placeholder of the file name.
        text += kept.isEmpty() ? QStringLiteral("; their defaults are in use.")
                               : QStringLiteral(" and was kept as %1; their defaults are in use.").arg(kept);
    } else if (!kept.isEmpty()) {
        text = QStringLiteral("Your settings file was damaged and was kept as %1; defaults are in use.").arg(kept);
    } else {
        text = QStringLiteral("Your settings file could not be read; defaults are in use.");
    }
    // Found by the object name given in the constructor. The two names must stay the same, as the
    // result is used without a null check.
    auto* label = notice_->findChild<QLabel*>(QStringLiteral("SettingsNoticeText"));
    label->setText(visible(text));
    label->setAccessibleName(visible(text));
    notice_->show();
}

void SettingsController::save_if_changed() {
    // Unchanged settings are not written again: quitting leaves the file as it was.
    if (settings_.to_dict() != at_start_) save();
}

void SettingsController::to_engine() {
    AgentEngine* engine = window_.agent_engine();
    if (engine == nullptr) {
        return;
    }
    try {
        // Hands over the whole settings object, so settings_ must hold the new values before this
        // is called.
        engine->set_settings(settings_);
    } catch (const std::exception& e) {
        log()->debug("engine.set_settings failed: {}", e.what());
    }
}

// Brings the engine, the pickers and the status line in line with settings_ after the dialog. An
// empty model name leaves the model picker as it is.
void SettingsController::apply() {
    to_engine();
    // Blocked: moving the pickers must neither save again nor tell the engine twice.
    if (!settings_.model.empty()) {
        // The blocker lasts to the end of this if block, after which the user's own changes are
        // heard again.
        const QSignalBlocker block(model_combo_);
        model_combo_->setCurrentText(qs(settings_.model));
    }
    const int index = autonomy_combo_->findData(qs(value(settings_.autonomy_level)));
    if (index >= 0) {
        const QSignalBlocker block(autonomy_combo_);
        autonomy_combo_->setCurrentIndex(index);
    }
    window_.set_status(QStringLiteral("Settings saved"), QStringLiteral("ok"));
}

// Failures are logged and not passed on, so a picker change still reaches the engine when the file
// cannot be written.
void SettingsController::save() {
    try {
        settings_.save();
    } catch (const std::exception& e) {
        log()->debug("settings.save failed: {}", e.what());
    }
}

void SettingsController::on_model_changed(const QString& text) {
    const QString model = text.trimmed();
    // The field is blank for a moment while the user replaces its text; the last model stays in
    // force until there is something to use.
    if (model.isEmpty()) {
        return;
    }
    settings_.model = model.toStdString();
    save();
    to_engine();
    window_.set_status(QStringLiteral("Model: ") + model, QStringLiteral("ok"));
}

// Turns the item's stored value back into a level. A value that from_value() rejects ends the
// method before anything is stored or sent.
void SettingsController::on_autonomy_changed(int index) {
    AutonomyLevel level = AutonomyLevel::SUGGEST;
    try {
        level = from_value<AutonomyLevel>(autonomy_combo_->itemData(index).toString().toStdString());
    } catch (const std::exception& e) {
        log()->debug("unknown autonomy level: {}", e.what());
        return;
    }
    settings_.autonomy_level = level;
    save();
    if (AgentEngine* engine = window_.agent_engine()) {
        try {
            // Only the level is sent, not the whole settings. If the engine throws, the level is
            // already stored in settings_, and the problem text is shown in place of the status
            // line below.
            engine->set_autonomy(level);
        } catch (const std::exception& e) {
            window_.show_problem(QStringLiteral("The agent keeps its autonomy level: ") + QString::fromUtf8(e.what()));
            return;
        }
    }
    window_.set_status(QStringLiteral("Autonomy: ") + qs(label(level)), QStringLiteral("ok"));
}

}  // namespace brenvik
