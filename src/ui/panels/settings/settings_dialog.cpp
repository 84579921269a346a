/*
 * Shows a Settings record as a form, checks the endpoint as it is typed, and saves the edited
 * record when the dialog is accepted. result_settings is the one way from the widgets back to a
 * record, and both saving and the server probes use it, so a probe tests what is on screen. A
 * probe runs on its own thread: start_probe sets it up, and finish_probe or cancel_probe ends it
 * through end_probe. probe_thread_ names the probe whose answer still counts, and an answer from
 * another thread is dropped. original_ keeps the record the dialog was opened with, so that
 * untouched fields come back exactly as they were.
 */
#include "ui/panels/settings/settings_dialog.h"

#include "agent/model_server_probe.h"
#include "core/credential_store.h"
#include "ui/panels/shared/panel_widgets.h"
#include "ui/widget_helpers.h"
#include "workspace/check_command.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QIcon>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

namespace brenvik {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The context-window field comes with the request-budget work. Until the
// record has it, these answer "absent" and the dialog leaves its row out;
// once it is there, the row appears without further change.
template <class S, class = void>
struct HasContextWindow : std::false_type {};
// Chosen only when the expression settings.context_window compiles for S; otherwise substitution
// fails quietly and the false case above stands.
template <class S>
struct HasContextWindow<S, std::void_t<decltype(std::declval<S&>().context_window)>> : std::true_type {};

template <class S>
std::optional<std::int64_t> context_window_of(const S& settings) {
    // The branch not taken is discarded only because this is a template; in a plain function the
    // missing field would fail to compile.
    if constexpr (HasContextWindow<S>::value) {
        return static_cast<std::int64_t>(settings.context_window);
    } else {
        (void)settings;
        return std::nullopt;
    }
}

// Does nothing for a record without the field, so callers need no check of their own.
template <class S>
void set_context_window(S& settings, std::int64_t tokens) {
    if constexpr (HasContextWindow<S>::value) {
        settings.context_window = tokens;
    } else {
        (void)settings;
        (void)tokens;
    }
}

struct Preset {
    QString label;
    QString url;
    ProviderKind kind;
};

// The endpoints offered ready-made; "Custom" follows them.
const std::vector<Preset>& presets() {
    // Built once, on the first call. The order here is the order in the preset box, so a position
    // in this list is also the box's index, and apply_preset and sync_preset rely on that.
    static const std::vector<Preset> list = [] {
        const auto& p = ENDPOINT_PRESETS;  // pool, local 8000, api, ollama
        return std::vector<Preset>{
            {QStringLiteral("Brenvik hosted (pool)"), qs(p[0].url), p[0].kind},
            {QStringLiteral("Brenvik hosted (API)"), qs(p[2].url), p[2].kind},
            {QStringLiteral("Local OpenAI-compatible server (port 8000)"), qs(p[1].url), ProviderKind::OPENAI},
            {QStringLiteral("Ollama (port 11434)"), qs(p[3].url), p[3].kind},
        };
    }();
    return list;
}

QString without_trailing_slashes(QString url) {
    while (url.endsWith(u'/')) url.chop(1);
    return url;
}

bool is_http_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

}  // namespace

// Shared by the dialog and the probe's thread. The thread writes the answer before it finishes and
// the dialog reads it only after the finished signal, so no lock is needed.
struct SettingsDialog::ProbeResult {
    bool list_models = false;
    ServerAnswer answer;
};

SettingsDialog::SettingsDialog(const Settings& settings, Database* db, QWidget* parent, std::optional<Paths> paths)
    : QDialog(parent), original_(settings), db_(db), paths_(std::move(paths)) {
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    resize(620, 680);

    // ---- Model server
    auto* server_box = new QGroupBox(QStringLiteral("Model server"), this);
    auto* server = new QFormLayout(server_box);

    preset_combo_ = named(new QComboBox(server_box), QStringLiteral("Endpoint preset"));
    for (const Preset& preset : presets()) preset_combo_->addItem(preset.label);
    preset_combo_->addItem(QStringLiteral("Custom"));
    server->addRow(QStringLiteral("&Preset:"), preset_combo_);

    endpoint_edit_ = named(new QLineEdit(qs(settings.endpoint), server_box), QStringLiteral("Endpoint URL"));
    endpoint_edit_->setPlaceholderText(QStringLiteral("http://localhost:8000/v1"));
    server->addRow(QStringLiteral("&Endpoint:"), endpoint_edit_);
    endpoint_error_ = new QLabel(server_box);
    endpoint_error_->setObjectName(QStringLiteral("StatusError"));
    endpoint_error_->setWordWrap(true);
    endpoint_error_->hide();
    server->addRow(QString(), endpoint_error_);

    provider_combo_ = named(new QComboBox(server_box), QStringLiteral("Provider kind"));
    provider_combo_->addItem(QStringLiteral("Brenvik"), qs(value(ProviderKind::BRENVIK)));
    provider_combo_->addItem(QStringLiteral("OpenAI-compatible"), qs(value(ProviderKind::OPENAI)));
    provider_combo_->addItem(QStringLiteral("Ollama"), qs(value(ProviderKind::OLLAMA)));
    // The boxes store each choice's saved string as item data, so the selection doesn't depend on
    // labels or order. The items must be added before this lookup.
    provider_combo_->setCurrentIndex(provider_combo_->findData(qs(value(settings.provider_kind))));
    server->addRow(QStringLiteral("Provider &kind:"), provider_combo_);

    key_edit_ = named(new QLineEdit(qs(settings.api_key), server_box), QStringLiteral("API key"));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setPlaceholderText(QStringLiteral("Not needed for most local servers"));
    show_key_ = named(new QCheckBox(QStringLiteral("S&how"), server_box), QStringLiteral("Show API key"));
    auto* key_row = new QHBoxLayout;
    key_row->addWidget(key_edit_, 1);
    key_row->addWidget(show_key_);
    add_form_row(server, QStringLiteral("API &key:"), key_row, key_edit_);
    // Only picks the wording of the note below; a store that is absent or not available gives the
    // settings file text.
    const auto store = credential_store();
    key_note_ = new QLabel(store && store->available()
                               ? QStringLiteral("Kept in the system's secret store, never in the settings file.")
                               : QStringLiteral("No secret store is running: the key is kept in the settings "
                                                "file, readable by you only."),
                           server_box);
    key_note_->setWordWrap(true);
    server->addRow(QString(), key_note_);

    model_combo_ = named(new QComboBox(server_box), QStringLiteral("Model"));
    model_combo_->setEditable(true);
    model_combo_->lineEdit()->setAccessibleName(QStringLiteral("Model"));
    // Text typed and confirmed with Enter stays in the field without becoming an entry in the
    // list.
    model_combo_->setInsertPolicy(QComboBox::NoInsert);
    // Fills the list with the saved model and the defaults. As the field is still empty,
    // set_models also puts the first entry in it, so the saved model has to be set afterwards.
    set_models({});
    model_combo_->setCurrentText(qs(settings.model));
    refresh_button_ =
        named(new QPushButton(QStringLiteral("&Refresh"), server_box), QStringLiteral("Refresh model list"));
    auto* model_row = new QHBoxLayout;
    model_row->addWidget(model_combo_, 1);
    model_row->addWidget(refresh_button_);
    add_form_row(server, QStringLiteral("&Model:"), model_row, model_combo_);

    test_button_ = named(new QPushButton(QStringLiteral("&Test connection"), server_box),
                         QStringLiteral("Test connection"));
    busy_ = named(new QProgressBar(server_box), QStringLiteral("Working"));
    busy_->setRange(0, 0);  // an endless sweep while a probe runs
    busy_->setTextVisible(false);
    busy_->setMaximumWidth(90);
    busy_->hide();
    cancel_probe_button_ =
        named(new QPushButton(QStringLiteral("C&ancel"), server_box), QStringLiteral("Cancel connection check"));
    cancel_probe_button_->hide();
    auto* test_row = new QHBoxLayout;
    test_row->addWidget(test_button_);
    test_row->addWidget(busy_);
    test_row->addWidget(cancel_probe_button_);
    test_row->addStretch(1);
    server->addRow(QString(), test_row);
    // The server's own words may be in the result (an error page, say).
    probe_label_ = named(plain_label(QString(), server_box), QStringLiteral("Connection result"));
    probe_label_->setWordWrap(true);
    probe_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    server->addRow(QString(), probe_label_);
    pick_model_button_ = named(new QPushButton(QStringLiteral("Use a ser&ved model"), server_box),
                               QStringLiteral("Use a served model"));
    // Stays empty until offer_served_models fills it after a check that finds the chosen model is
    // not served.
    served_models_menu_ = new QMenu(pick_model_button_);
    pick_model_button_->setMenu(served_models_menu_);
    pick_model_button_->hide();
    auto* pick_row = new QHBoxLayout;
    pick_row->addWidget(pick_model_button_);
    pick_row->addStretch(1);
    server->addRow(QString(), pick_row);

    // ---- Requests
    auto* request_box = new QGroupBox(QStringLiteral("Requests"), this);
    auto* requests = new QFormLayout(request_box);
    temperature_ = named(new QDoubleSpinBox(request_box), QStringLiteral("Temperature"));
    // One step below zero stands for "no temperature": the request omits it.
    temperature_->setRange(-0.01, 2.0);
    temperature_->setSingleStep(0.05);
    temperature_->setDecimals(2);
    temperature_->setSpecialValueText(QStringLiteral("Server default"));
    // An absent temperature becomes -0.01 and shows as "Server default", while a saved 0 stays a
    // real temperature of 0.00.
    temperature_->setValue(settings.temperature.value_or(temperature_->minimum()));
    requests->addRow(QStringLiteral("T&emperature:"), temperature_);

    max_tokens_ = named(new QSpinBox(request_box), QStringLiteral("Maximum tokens"));
    max_tokens_->setRange(0, 10'000'000);
    max_tokens_->setSingleStep(256);
    max_tokens_->setSpecialValueText(QStringLiteral("Server default"));
    // Clamped while still 64 bits wide, so the cast to int can't overflow. An absent or negative
    // limit shows as 0, "Server default", and 20,000,000 shows as 10,000,000.
    max_tokens_->setValue(static_cast<int>(std::clamp<std::int64_t>(settings.max_tokens.value_or(0), 0, 10'000'000)));
    requests->addRow(QStringLiteral("Max &tokens:"), max_tokens_);

    timeout_ = named(new QDoubleSpinBox(request_box), QStringLiteral("Request timeout in seconds"));
    timeout_->setRange(0.0, 3600.0);
    timeout_->setDecimals(1);
    timeout_->setSuffix(QStringLiteral(" s"));
    timeout_->setSpecialValueText(QStringLiteral("Default (120 s)"));
    // Shown with one decimal; result_settings allows for that rounding when it looks for a change.
    timeout_->setValue(settings.request_timeout);
    requests->addRow(QStringLiteral("Request time&out:"), timeout_);

    streaming_ = named(new QCheckBox(QStringLiteral("&Stream replies as they are written"), request_box),
                       QStringLiteral("Streaming"));
    streaming_->setChecked(settings.streaming);
    requests->addRow(QString(), streaming_);

    // Without the field there is no row, and result_settings tests context_window_ for null before
    // reading it.
    if (const auto window = context_window_of(settings)) {
        context_window_ = named(new QSpinBox(request_box), QStringLiteral("Context window in tokens"));
        context_window_->setRange(0, 100'000'000);
        context_window_->setSingleStep(1024);
        context_window_->setSpecialValueText(QStringLiteral("Detect from the server"));
        context_window_->setValue(static_cast<int>(std::clamp<std::int64_t>(*window, 0, 100'000'000)));
        requests->addRow(QStringLiteral("Context &window:"), context_window_);
    }

    // ---- Agent
    auto* agent_box = new QGroupBox(QStringLiteral("Agent"), this);
    auto* agent = new QFormLayout(agent_box);
    autonomy_combo_ = named(new QComboBox(agent_box), QStringLiteral("Autonomy level"));
    for (const AutonomyLevel level : EnumMembers<AutonomyLevel>::all) {
        autonomy_combo_->addItem(qs(label(level)), qs(value(level)));
    }
    autonomy_combo_->setCurrentIndex(autonomy_combo_->findData(qs(value(settings.autonomy_level))));
    agent->addRow(QStringLiteral("A&utonomy:"), autonomy_combo_);
    system_prompt_ = named(new QPlainTextEdit(agent_box), QStringLiteral("System prompt override"));
    system_prompt_->setPlaceholderText(QStringLiteral("Leave empty to use the built-in persona."));
    // An absent override and an empty one look the same here; result_settings writes the field
    // only if the text was changed.
    system_prompt_->setPlainText(qs(settings.system_prompt_override.value_or(std::string())));
    // Tab moves on to the next field instead of typing a tab character, so the keyboard can leave
    // the editor.
    system_prompt_->setTabChangesFocus(true);
    system_prompt_->setMinimumHeight(80);
    agent->addRow(QStringLiteral("System &prompt:"), system_prompt_);

    // ---- Tool calls: how they travel
    auto* tools_box = new QGroupBox(QStringLiteral("Tool calls"), this);
    auto* tools = new QFormLayout(tools_box);
    tool_protocol_combo_ = named(new QComboBox(tools_box), QStringLiteral("Tool call protocol"));
    tool_protocol_combo_->addItem(QStringLiteral("Automatic (ask the server)"), qs(value(ToolProtocol::AUTO)));
    tool_protocol_combo_->addItem(QStringLiteral("Native tool calls"), qs(value(ToolProtocol::NATIVE)));
    tool_protocol_combo_->addItem(QStringLiteral("Text (fenced blocks in the reply)"), qs(value(ToolProtocol::TEXT)));
    tool_protocol_combo_->setCurrentIndex(tool_protocol_combo_->findData(qs(value(settings.tool_protocol))));
    tool_protocol_combo_->setToolTip(
        QStringLiteral("Native: the server's own function calling. Text: works with every server and model. "
                       "Automatic asks the server what the model supports."));
    tools->addRow(QStringLiteral("&Carried as:"), tool_protocol_combo_);
    // ---- Commands: how the agent's commands are confined
    auto* commands_box = new QGroupBox(QStringLiteral("Agent commands"), this);
    auto* commands = new QFormLayout(commands_box);
    sandbox_combo_ = named(new QComboBox(commands_box), QStringLiteral("Command sandbox"));
    sandbox_combo_->addItem(QStringLiteral("Auto: sandboxed whenever bubblewrap works"), qs(value(CommandSandboxMode::AUTO)));
    sandbox_combo_->addItem(QStringLiteral("Required: never run a command without it"),
                            qs(value(CommandSandboxMode::REQUIRED)));
    sandbox_combo_->addItem(QStringLiteral("Off: commands run unconfined"), qs(value(CommandSandboxMode::OFF)));
    sandbox_combo_->setCurrentIndex(sandbox_combo_->findData(qs(value(settings.command_sandbox))));
    sandbox_combo_->setToolTip(QStringLiteral("In the sandbox a command can write only in the project (not its .git), "
                                              "cannot read your keys or this program's files, and has no network "
                                              "unless it is an install or you approve a network command."));
    commands->addRow(QStringLiteral("Command sa&ndbox:"), sandbox_combo_);
    // ---- Checks after edits (shown once a project is known)
    checks_box_ = new QGroupBox(QStringLiteral("Checks after edits (this project)"), this);
    auto* checks = new QFormLayout(checks_box_);
    checks_on_ = named(new QCheckBox(QStringLiteral("&Check the files the agent changes"), checks_box_),
                       QStringLiteral("Check the files the agent changes"));
    check_command_ = named(new QLineEdit(checks_box_), QStringLiteral("Check command"));
    checks->addRow(checks_on_);
    checks->addRow(QStringLiteral("Co&mmand:"), check_command_);
    // Fires only when the state changes, so set_project_root also sets the enabled state itself.
    connect(checks_on_, &QCheckBox::toggled, check_command_, &QWidget::setEnabled);
    // Shown by set_project_root, since the command belongs to one project.
    checks_box_->hide();

    // ---- Buttons
    save_error_ = plain_label(QString(), this);
    save_error_->setObjectName(QStringLiteral("StatusError"));
    save_error_->setWordWrap(true);
    save_error_->hide();
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setAccessibleName(QStringLiteral("Save settings"));
    buttons_->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    for (QAbstractButton* button : buttons_->buttons()) button->setIcon(QIcon());  // text buttons, as elsewhere

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(server_box);
    layout->addWidget(request_box);
    // The only box with a stretch factor, so spare height goes to the prompt editor.
    layout->addWidget(agent_box, 1);
    layout->addWidget(tools_box);
    layout->addWidget(commands_box);
    layout->addWidget(checks_box_);
    layout->addWidget(save_error_);
    layout->addWidget(buttons_);

    // Called by hand because the signals are connected below, after the fields were filled;
    // nothing has yet matched the preset or checked the endpoint.
    sync_preset();
    update_validity();

    // activated fires only when the user picks an entry, so sync_preset can move the box by code
    // without overwriting the fields.
    connect(preset_combo_, qOverload<int>(&QComboBox::activated), this, &SettingsDialog::apply_preset);
    connect(endpoint_edit_, &QLineEdit::textChanged, this, [this] {
        update_validity();
        sync_preset();
        pick_model_button_->hide();  // the offer was for another server
    });
    // Changes made by code count too, which is why offer_served_models fills the list first and
    // shows the button last.
    connect(model_combo_, &QComboBox::currentTextChanged, pick_model_button_, &QWidget::hide);
    connect(provider_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { sync_preset(); });
    connect(show_key_, &QCheckBox::toggled, this, [this](bool shown) {
        key_edit_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    connect(refresh_button_, &QPushButton::clicked, this, &SettingsDialog::refresh_models);
    connect(test_button_, &QPushButton::clicked, this, &SettingsDialog::test_connection);
    connect(cancel_probe_button_, &QPushButton::clicked, this, &SettingsDialog::cancel_probe);
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
}

// An abandoned probe finishes on its own thread and deletes itself; its
// answer is no longer connected to anything.
SettingsDialog::~SettingsDialog() = default;

Settings SettingsDialog::result_settings() const {
    // Starting from the original carries over the settings that have no widget here, and the
    // fields below that are written only when changed.
    Settings result = original_;
    result.endpoint = endpoint_edit_->text().trimmed().toStdString();
    result.provider_kind = from_value<ProviderKind>(provider_combo_->currentData().toString().toStdString());
    result.api_key = key_edit_->text().trimmed().toStdString();
    result.model = model_combo_->currentText().trimmed().toStdString();
    result.streaming = streaming_->isChecked();
    // Spin boxes round what they show; an untouched one keeps the exact value.
    const double shown_temperature =
        original_.temperature ? temperature_->valueFromText(temperature_->textFromValue(*original_.temperature))
                              : temperature_->minimum();
    // A saved 0.333 shows as 0.33, and passing the saved value through the box's own text gives
    // 0.33 as well, so an untouched field counts as unchanged and 0.333 is kept. A change down to
    // the minimum clears the temperature.
    if (temperature_->value() != shown_temperature) {
        result.temperature = temperature_->value() > temperature_->minimum()
                                 ? std::optional<double>(temperature_->value())
                                 : std::nullopt;
    }
    // Same round trip as for the temperature: a saved 12.34 shows as 12.3 and stays 12.34 unless
    // the field is changed.
    if (timeout_->value() != timeout_->valueFromText(timeout_->textFromValue(original_.request_timeout))) {
        result.request_timeout = timeout_->value();
    }
    // Compared with the clamped value that was shown, so a saved limit above the box's range
    // survives if untouched. A change to 0 clears the limit.
    if (max_tokens_->value() != std::clamp<std::int64_t>(original_.max_tokens.value_or(0), 0, max_tokens_->maximum())) {
        result.max_tokens = max_tokens_->value() > 0 ? std::optional<std::int64_t>(max_tokens_->value()) : std::nullopt;
    }
    // An absent window counts as 0, the value that shows as "Detect from the server".
    if (context_window_ != nullptr && context_window_->value() != context_window_of(original_).value_or(0)) {
        set_context_window(result, context_window_->value());
    }
    const QString prompt = system_prompt_->toPlainText();
    // An untouched prompt keeps its saved form, even if that is an empty string; one changed to
    // nothing but white space clears the override.
    if (prompt != qs(original_.system_prompt_override.value_or(std::string()))) {
        result.system_prompt_override =
            prompt.trimmed().isEmpty() ? std::nullopt : std::optional<std::string>(prompt.toStdString());
    }
    result.autonomy_level = from_value<AutonomyLevel>(autonomy_combo_->currentData().toString().toStdString());
    result.tool_protocol = from_value<ToolProtocol>(tool_protocol_combo_->currentData().toString().toStdString());
    // A string that stands for no known mode gives AUTO.
    result.command_sandbox = command_sandbox_mode_from(sandbox_combo_->currentData().toString().toStdString())
                                 .value_or(CommandSandboxMode::AUTO);
    if (!project_root_.empty()) {
        // No entry: the project's default; an empty one: no checks.
        const std::string typed = check_command_->text().trimmed().toStdString();
        if (!checks_on_->isChecked()) {
            // An empty entry is what records "off". With neither a default nor an earlier entry no
            // check would run anyway, so nothing is written.
            if (default_check_ || original_.check_commands.count(project_root_) != 0) {
                result.check_commands[project_root_] = "";
            }
        } else if (typed.empty() || (default_check_ && typed == *default_check_)) {
            // A command left empty or equal to the default is stored as no entry, so the project
            // follows its default even if that changes later.
            result.check_commands.erase(project_root_);
        } else {
            result.check_commands[project_root_] = typed;
        }
    }
    return result;
}

// Until this is called with a path, the checks box stays hidden and result_settings passes the
// saved check commands through unchanged.
void SettingsDialog::set_project_root(const QString& root) {
    project_root_ = root.toStdString();
    checks_box_->setVisible(!project_root_.empty());
    if (project_root_.empty()) return;
    default_check_ = default_check_command(project_root_);
    check_command_->setPlaceholderText(default_check_ ? qs(*default_check_)
                                                      : QStringLiteral("None found for this project; type one"));
    const auto chosen = original_.check_commands.find(project_root_);
    // An entry decides by itself: a command means on, an empty string means off. Without one,
    // checks are on exactly when the project has a default command.
    const bool on = chosen != original_.check_commands.end() ? !chosen->second.empty() : default_check_.has_value();
    check_command_->setText(chosen != original_.check_commands.end() ? qs(chosen->second)
                                                                     : qs(default_check_.value_or(std::string())));
    checks_on_->setChecked(on);
    // Needed besides the toggled signal: the box starts unchecked, so setting it to off emits
    // nothing and would leave the command field enabled.
    check_command_->setEnabled(on);
}

QString SettingsDialog::probe_message() const { return probe_label_->text(); }

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fit_height();  // now that the theme's fonts are known
}

void SettingsDialog::fit_height() {
    // The layout's minimum leaves out what wrapped lines need: at the
    // starting size a long result line or note would be cut off.
    const int wanted = layout()->totalHeightForWidth(width());
    const QScreen* shown_on = screen();
    // Leaves 48 pixels of the usable screen height free: on a screen with 1080 usable pixels, a
    // wish for 1100 is cut to 1032. Without a known screen the wish is taken as it is.
    const int room = shown_on != nullptr ? shown_on->availableGeometry().height() - 48 : wanted;
    // A dialog that is already tall enough is left alone, so a height the user chose isn't taken
    // back.
    if (wanted > height()) resize(width(), std::min(wanted, room));
}

void SettingsDialog::accept() {
    // accept can be called without a click on the button, so the disabled state is checked here
    // too, and an invalid endpoint is not saved.
    if (!buttons_->button(QDialogButtonBox::Ok)->isEnabled()) return;
    try {
        // Building the record is inside the try as well as saving it. After a failure the dialog
        // stays open with the fields as they were and a running probe goes on.
        result_settings().save(paths_);
    } catch (const std::exception& error) {
        save_error_->setText(visible(QStringLiteral("Could not save the settings: ") + QString::fromUtf8(error.what())));
        save_error_->show();
        return;
    }
    // Only after a successful save; from here on the answer of a running probe is ignored.
    cancel_probe();
    QDialog::accept();
}

void SettingsDialog::reject() {
    // The probe's thread ends on its own (bounded by the request timeout)
    // and its answer is dropped; the dialog never waits for it.
    cancel_probe();
    QDialog::reject();
}

// ---------------------------------------------------------------------------
// Endpoint, presets and validation

void SettingsDialog::apply_preset(int index) {
    const auto& list = presets();
    // "Custom" was added after the presets, so its index equals the list's size and falls out
    // here.
    if (index < 0 || index >= static_cast<int>(list.size())) return;  // "Custom" keeps the fields
    // Setting the fields fires their change signals, which call sync_preset. The flag holds those
    // calls back until both fields are set, and the single call below then brings the box in line.
    syncing_ = true;
    endpoint_edit_->setText(list[static_cast<std::size_t>(index)].url);
    provider_combo_->setCurrentIndex(provider_combo_->findData(qs(value(list[static_cast<std::size_t>(index)].kind))));
    syncing_ = false;
    sync_preset();
}

// Chooses the preset from the endpoint alone, ignoring trailing slashes and taking the first
// match; the provider kind has no say.
void SettingsDialog::sync_preset() {
    if (syncing_) return;
    const QString endpoint = without_trailing_slashes(endpoint_edit_->text().trimmed());
    const auto& list = presets();
    int match = static_cast<int>(list.size());  // Custom
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (without_trailing_slashes(list[i].url) == endpoint) {
            match = static_cast<int>(i);
            break;
        }
    }
    preset_combo_->setCurrentIndex(match);
}

// The one place that enables or disables these three buttons. It runs on each endpoint edit and at
// both ends of a probe. Saving needs only a valid address, so OK stays available while a probe
// runs.
void SettingsDialog::update_validity() {
    const bool valid = is_http_url(endpoint_edit_->text().trimmed());
    endpoint_error_->setText(
        QStringLiteral("Enter an http:// or https:// address, for example http://localhost:8000/v1."));
    endpoint_error_->setVisible(!valid);
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(valid);
    test_button_->setEnabled(valid && !is_busy());
    refresh_button_->setEnabled(valid && !is_busy());
}

// ---------------------------------------------------------------------------
// Connection test and model list, off the GUI thread

void SettingsDialog::test_connection() { start_probe(false); }

// Takes the same path as the connection test; the flag decides which question is asked and how
// finish_probe reads the answer.
void SettingsDialog::refresh_models() { start_probe(true); }

void SettingsDialog::start_probe(bool list_models) {
    // One probe at a time is listened to, though a cancelled one may still be running on its
    // thread beside the new one.
    if (is_busy() || !is_http_url(endpoint_edit_->text().trimmed())) return;
    // The probe asks the server as the fields stand now, not as saved.
    auto probe = std::make_shared<const ModelServerProbe>(result_settings());
    // The thread's function holds its own references to the probe and the result, so both outlive
    // the dialog if it closes first.
    auto result = std::make_shared<ProbeResult>();
    result->list_models = list_models;
    // The thread has no parent, so closing the dialog doesn't destroy it while it runs, which Qt
    // treats as a fatal error.
    QThread* thread = QThread::create([probe, result] {
        result->answer = result->list_models ? probe->list_models() : probe->check_connection();
    });
    // Bound to the thread itself and not to the dialog, so the cleanup happens even when the
    // dialog is gone.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // With the dialog as context this runs on the GUI thread and is disconnected when the dialog
    // is destroyed. The comparison drops the answer of a probe that was cancelled or replaced by a
    // newer one.
    connect(thread, &QThread::finished, this, [this, thread, result] {
        if (thread == probe_thread_) finish_probe(result);
    });
    probe_thread_ = thread;
    pick_model_button_->hide();
    busy_->show();
    cancel_probe_button_->show();
    // The buttons are disabled while the probe runs; a focus left on one of
    // them would move on to the next field, where typing would change it.
    QWidget* focused = focusWidget();
    // The cast holds because both candidates are push buttons. With the focus anywhere else this
    // is null and the focus is left alone.
    probe_focus_ = focused == refresh_button_ || focused == test_button_ ? static_cast<QPushButton*>(focused) : nullptr;
    if (probe_focus_ != nullptr) cancel_probe_button_->setFocus(Qt::OtherFocusReason);
    // Must follow the focus change above, as this call disables the button that had the focus.
    update_validity();
    show_probe_message(list_models ? QStringLiteral("Fetching models\u2026") : QStringLiteral("Testing connection\u2026"),
                       QStringLiteral("busy"));
    // Started last, once the connections are made and probe_thread_ is set, so even an instant
    // answer finds the dialog ready for it.
    thread->start();
}

// The common end of a finished and a cancelled probe. The order matters: clearing probe_thread_
// lets update_validity enable the buttons, a button must be enabled to take the focus back, and
// the cancel button is hidden last because hiding it with the focus would push the focus to
// another field.
void SettingsDialog::end_probe() {
    probe_thread_ = nullptr;
    update_validity();
    QPushButton* back = std::exchange(probe_focus_, nullptr);
    // The focus goes back only if it still rests on the cancel button or nowhere; a user who has
    // moved to another field stays there.
    if (back != nullptr && (focusWidget() == cancel_probe_button_ || focusWidget() == nullptr)) {
        back->setFocus(Qt::OtherFocusReason);
    }
    busy_->hide();
    cancel_probe_button_->hide();
}

// Does not stop the thread, only stops listening to it. With no probe running it returns at once,
// so an earlier result stays on the label.
void SettingsDialog::cancel_probe() {
    if (!is_busy()) return;
    end_probe();  // the probe's answer will be ignored
    show_probe_message(QStringLiteral("Cancelled."), QStringLiteral("busy"));
}

void SettingsDialog::finish_probe(const std::shared_ptr<ProbeResult>& result) {
    end_probe();
    const ServerAnswer& answer = result->answer;
    if (!result->list_models) {
        // Looked at before answer.ok, so an unserved model gets both the server's message and a
        // list to choose from.
        if (!answer.model_served) {
            show_probe_message(qs(answer.message), QStringLiteral("error"));
            offer_served_models(answer.models);
            return;
        }
        show_probe_message(qs(answer.message), answer.ok ? QStringLiteral("ok") : QStringLiteral("error"));
        return;
    }
    if (!answer.ok) {
        show_probe_message(qs(answer.message), QStringLiteral("error"));
    } else if (answer.models.empty()) {
        show_probe_message(QStringLiteral("No models listed. Check the endpoint and the API key."),
                           QStringLiteral("error"));
    } else {
        // Read before set_models, which puts the first entry into an empty field; the message
        // would otherwise name a model the user never chose.
        const QString chosen = model_combo_->currentText().trimmed();
        set_models(answer.models);
        QString message = QStringLiteral("%1 model(s) listed.").arg(answer.models.size());
        // With "a" in the field and "b" and "c" served, the field becomes "b" and the message
        // reads "2 model(s) listed. a is not among them: chose b."
        if (!ModelServerProbe::serves(answer.models, chosen.toStdString())) {
            // A model the server does not serve fails every request: take one it does.
            model_combo_->setCurrentText(qs(answer.models.front()));
            if (!chosen.isEmpty()) {
                // Both values go in with one arg call, so a percent sign and digit in a model name
                // is not taken for a placeholder.
                message += QStringLiteral(" %1 is not among them: chose %2.").arg(chosen, qs(answer.models.front()));
            }
        }
        show_probe_message(message, QStringLiteral("ok"));
    }
}

void SettingsDialog::offer_served_models(const std::vector<std::string>& models) {
    // Limits only the menu: of 100 served models it offers the first 40, while the model field
    // lists them all.
    constexpr std::size_t MENU_LIMIT = 40;
    set_models(models);  // the field's list too; the chosen text stays
    // Deletes the actions of the previous offer, and their connections with them.
    served_models_menu_->clear();
    for (std::size_t i = 0; i < models.size() && i < MENU_LIMIT; ++i) {
        const QString model = qs(models[i]);
        // Plain text: an ampersand in a model name is no mnemonic.
        QAction* action = served_models_menu_->addAction(QString(model).replace(u'&', QStringLiteral("&&")));
        // Captures the name as the server gave it, not the menu text with doubled ampersands.
        connect(action, &QAction::triggered, this, [this, model] { use_model(model); });
    }
    // Comes last because refilling the model list can change the field's text for a moment, and
    // that hides the button. With no models it stays hidden.
    pick_model_button_->setVisible(!models.empty());
}

void SettingsDialog::use_model(const QString& model) {
    // If this changes the text, it also hides the button that made the offer. Nothing is saved
    // until the dialog is accepted.
    model_combo_->setCurrentText(model);
    model_combo_->setFocus(Qt::OtherFocusReason);
    show_probe_message(QStringLiteral("The model is now %1, which this server serves.").arg(model), QStringLiteral("ok"));
}

void SettingsDialog::show_probe_message(const QString& text, const QString& kind) {
    probe_label_->setText(visible(text));
    // The result is read out as the label's name, not just its fixed title.
    probe_label_->setAccessibleName(text.isEmpty() ? QStringLiteral("Connection result")
                                                   : QStringLiteral("Connection result: ") + visible(text));
    // The object name is what a style sheet selects on. A kind other than "ok" or "error" gets the
    // busy look, which "Cancelled." uses as well.
    probe_label_->setObjectName(kind == QLatin1String("ok")      ? QStringLiteral("StatusOk")
                                : kind == QLatin1String("error") ? QStringLiteral("StatusError")
                                                                 : QStringLiteral("StatusBusy"));
    // A style sheet does not react to a new object name by itself, so the label has to be styled
    // again.
    repolish(probe_label_);
    // Put off to the next turn of the event loop, when the layout has taken in the new text.
    // Before the dialog is visible, showEvent does the fitting.
    if (isVisible()) QTimer::singleShot(0, this, &SettingsDialog::fit_height);
}

void SettingsDialog::set_models(const std::vector<std::string>& models) {
    // Read first because clearing an editable box also wipes the typed text.
    const QString current = model_combo_->currentText();
    QStringList items;
    const auto add = [&items](const QString& model) {
        // Blank names and repeats are skipped and the first place wins, so a saved model that is
        // also a default appears once, at the top.
        if (!model.trimmed().isEmpty() && !items.contains(model)) items << model;
    };
    for (const std::string& model : models) add(qs(model));
    // An empty list means nothing is known from a server, so the saved model and the defaults are
    // offered instead.
    if (models.empty()) {
        add(qs(original_.model));
        for (const std::string& model : DEFAULT_MODELS) add(qs(model));
    }
    model_combo_->clear();
    model_combo_->addItems(items);
    // Puts the typed text back even when it is not in the list; only an empty field takes the
    // first entry.
    model_combo_->setCurrentText(current.isEmpty() && !items.isEmpty() ? items.first() : current);
}

}  // namespace brenvik
