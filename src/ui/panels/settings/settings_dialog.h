#pragma once
// The settings dialog: model server (preset, endpoint, provider kind, API
// key, model), request options, system prompt and autonomy. The connection
// test and the model listing run on a thread of their own, can be cancelled
// and never hold up the dialog. Accepting saves the settings file; the API
// key goes to the credential store whenever that store takes it.

#include "core/settings.h"
#include "ui/panel_interfaces.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QGroupBox;
class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QThread;

namespace brenvik {

class Database;

class SettingsDialog : public QDialog, public panel::SettingsForm {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::SettingsForm)

public:
    // `paths` says where OK saves the settings file (default: the
    // application's data directory). `db` is optional.
    SettingsDialog(const Settings& settings, Database* db, QWidget* parent = nullptr,
                   std::optional<Paths> paths = std::nullopt);
    ~SettingsDialog() override;

    // The record as edited so far (the original plus every field shown).
    Settings result_settings() const override;
    // Shows the check after edits of the project at `root` (nothing for an
    // empty root).
    void set_project_root(const QString& root);
    int exec() override { return QDialog::exec(); }

    // Whether a connection test or model listing is under way.
    bool is_busy() const { return probe_thread_ != nullptr; }
    // The text of the last probe's result line.
    QString probe_message() const;

public slots:
    void test_connection() override;
    void refresh_models();
    void cancel_probe();
    void accept() override;
    // Cancel, Escape and closing: a probe under way is abandoned, not awaited.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct ProbeResult;

    void apply_preset(int index);
    void sync_preset();
    void update_validity();
    void start_probe(bool list_models);
    void finish_probe(const std::shared_ptr<ProbeResult>& result);
    // The probe is over (answered or cancelled): buttons and focus back.
    void end_probe();
    void show_probe_message(const QString& text, const QString& kind);
    void set_models(const std::vector<std::string>& models);
    // Offers the models a server serves when the chosen one is not among them.
    void offer_served_models(const std::vector<std::string>& models);
    void use_model(const QString& model);
    // Grows the dialog to the height its wrapped texts need at its width.
    void fit_height();

    Settings original_;
    Database* db_ = nullptr;
    std::optional<Paths> paths_;

    QComboBox* preset_combo_ = nullptr;
    QLineEdit* endpoint_edit_ = nullptr;
    QLabel* endpoint_error_ = nullptr;
    QComboBox* provider_combo_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QCheckBox* show_key_ = nullptr;
    QLabel* key_note_ = nullptr;
    QComboBox* model_combo_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* cancel_probe_button_ = nullptr;
    QPushButton* pick_model_button_ = nullptr;
    QMenu* served_models_menu_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* probe_label_ = nullptr;
    QDoubleSpinBox* temperature_ = nullptr;
    QSpinBox* max_tokens_ = nullptr;
    QDoubleSpinBox* timeout_ = nullptr;
    QCheckBox* streaming_ = nullptr;
    // Checks after edits, for the open project.
    QGroupBox* checks_box_ = nullptr;
    QCheckBox* checks_on_ = nullptr;
    QLineEdit* check_command_ = nullptr;
    std::string project_root_;
    std::optional<std::string> default_check_;
    QSpinBox* context_window_ = nullptr;  // null while the record has no such field
    QPlainTextEdit* system_prompt_ = nullptr;
    QComboBox* autonomy_combo_ = nullptr;
    QComboBox* tool_protocol_combo_ = nullptr;
    QComboBox* sandbox_combo_ = nullptr;
    QLabel* save_error_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;

    QThread* probe_thread_ = nullptr;  // the probe whose answer is awaited
    // The button that started the probe while it had the focus; the focus
    // waits on Cancel meanwhile and comes back to it afterwards.
    QPushButton* probe_focus_ = nullptr;
    bool syncing_ = false;
};

}  // namespace brenvik
