// The settings dialog: presets, validation, the masked key, the round trip
// of an edit into result_settings and the settings file, and the connection
// test and model list against real local servers (answering, dead, silent).

#include "common/memory_credential_store.h"
#include "core/credential_store.h"
#include "inference/local_server.h"
#include "ui/panel_contracts.h"
#include "ui/panel_interfaces.h"
#include "ui/panel_registry.h"
#include "ui/panels/settings/settings_dialog.h"
#include "ui/accessible_names.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_walk.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brenvik {
namespace {

using inference_test::LocalServer;
using inference_test::refused_port;
using testing::unnamed_focusable_widgets;
using testing::wait_until;

// Drives a real SettingsDialog with simulated keys and clicks and compares what it returns, saves
// and displays with expected values. A typical test builds the dialog with make(), finds widgets
// by accessible name with child(), changes them with retype() and presses OK. Dialogs from make()
// write their settings file into a temporary directory and their key into an in-memory store,
// which the tests then read back. Connection tests start a local server first, point the endpoint
// at it, press a button and wait until is_busy() is false before they read probe_message(). The
// last test builds the form through the panel registry and uses it by its interface.
class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // paths_ was built from this directory before SetUp runs. A fatal failure here skips the
        // test body, so no dialog gets to write below a path that does not exist.
        ASSERT_TRUE(data_.isValid());
        // The store is set for the whole process, so it has to be in place before a test body
        // makes its dialog.
        set_credential_store(store_);
    }
    // Takes this test's store out of the global slot, so that neither its key nor its refuses flag
    // reaches the next test.
    void TearDown() override { set_credential_store(nullptr); }

    // Hands over the fixture's paths_, so the file written on OK is the same one that
    // settings_file() reads.
    std::unique_ptr<SettingsDialog> make(const Settings& settings = Settings()) {
        return std::make_unique<SettingsDialog>(settings, nullptr, nullptr, paths_);
    }
    // Uses ADD_FAILURE because a fatal ASSERT works only in functions that return void. The
    // failure records the missing name, and the caller still receives the null pointer.
    template <class T>
    static T* child(const QWidget* root, const QString& accessible_name) {
        T* found = testing::find_named<T>(root, accessible_name);
        if (found == nullptr) ADD_FAILURE() << "no widget named " << accessible_name.toStdString();
        return found;
    }
    // Replaces the content as a user would: select all, delete, then one key event per character,
    // so the widget's own input handling and edit signals take part. It takes a plain QWidget and
    // so serves line edits, editable combo boxes and spin boxes alike. An empty text just clears
    // the field.
    static void retype(QWidget* edit, const QString& text) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    // Finds the button by its standard role and not by its caption, which can differ with platform
    // and language.
    static QPushButton* ok_button(const QWidget* dialog) {
        return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    }
    // A file that cannot be opened reads as an empty string, so a test can check that nothing was
    // saved without a separate existence check.
    QString settings_file() const {
        QFile file(QString::fromStdString(paths_.config_path().string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The order of these members counts: paths_ is initialised from data_.path(), so data_ comes
    // first. It is also destroyed last, which removes the directory after its users are gone.
    QTemporaryDir data_;
    Paths paths_{data_.path().toStdString()};
    // Ownership is shared with the global slot, so a test can still set refuses or read entry
    // after the store has been installed.
    std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
};

// The outcome is checked in three places: the returned Settings, the credential store and the
// file. The key separates them, since the result carries it in full while the file must hold an
// empty value.
TEST_F(SettingsDialogTest, EditsReachTheResultAndTheKeyGoesToTheStore) {
    Settings original;
    // Neither value has a widget. A dialog that built its result from its widgets alone, and not
    // on top of the given settings, would lose both.
    original.theme = "custom-theme";
    original.extra["kept"] = true;
    auto dialog = make(original);

    retype(child<QLineEdit>(dialog.get(), "Endpoint URL"), "http://127.0.0.1:9/v1");
    retype(child<QLineEdit>(dialog.get(), "API key"), "sk-secret-123456");
    retype(child<QComboBox>(dialog.get(), "Model"), "my-model");
    retype(child<QDoubleSpinBox>(dialog.get(), "Temperature"), "0.75");
    // A click toggles, so the EXPECT_FALSE on streaming further down relies on the box being
    // ticked at the start.
    QTest::mouseClick(child<QCheckBox>(dialog.get(), "Streaming"), Qt::LeftButton);
    // Typed without clearing first, which gives exactly this text only because the override starts
    // out empty.
    QTest::keyClicks(child<QPlainTextEdit>(dialog.get(), "System prompt override"), "Be brief.");
    auto* autonomy = child<QComboBox>(dialog.get(), "Autonomy level");
    autonomy->setFocus();
    QTest::keyClick(autonomy, Qt::Key_Down);  // Suggest -> Apply With Approval
    auto* protocol = child<QComboBox>(dialog.get(), "Tool call protocol");
    protocol->setFocus();
    QTest::keyClick(protocol, Qt::Key_End);  // Automatic -> Text

    // Accepting is what writes the file and the store, so the checks on both have to come after
    // this click.
    QTest::mouseClick(ok_button(dialog.get()), Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);

    const Settings result = dialog->result_settings();
    EXPECT_EQ(result.endpoint, "http://127.0.0.1:9/v1");
    EXPECT_EQ(result.api_key, "sk-secret-123456");
    EXPECT_EQ(result.model, "my-model");
    ASSERT_TRUE(result.temperature.has_value());
    EXPECT_DOUBLE_EQ(*result.temperature, 0.75);
    EXPECT_FALSE(result.streaming);
    EXPECT_EQ(result.system_prompt_override, "Be brief.");
    EXPECT_EQ(result.autonomy_level, AutonomyLevel::APPLY_WITH_APPROVAL);
    EXPECT_EQ(result.tool_protocol, ToolProtocol::TEXT);
    // The provider kind and the token limit were not edited above, so neither may change along
    // with the fields that were.
    EXPECT_EQ(result.provider_kind, ProviderKind::BRENVIK);
    EXPECT_EQ(result.max_tokens, original.max_tokens);
    EXPECT_EQ(result.theme, "custom-theme") << "fields the dialog does not show are kept";
    EXPECT_EQ(result.extra, original.extra);

    EXPECT_EQ(store_->entry, "sk-secret-123456");
    const QString file = settings_file();
    // Looks for the empty value as well as for the absence of the key. If no file had been
    // written, settings_file() would return an empty string, and the absence check alone would
    // pass.
    EXPECT_TRUE(file.contains("\"api_key\": \"\"")) << file.toStdString();
    EXPECT_FALSE(file.contains("sk-secret")) << file.toStdString();
    EXPECT_TRUE(file.contains("\"model\": \"my-model\"")) << file.toStdString();
}

// Reads the result without a single edit. Some of these values do not survive a trip through their
// widget, so the dialog has to return the original value for a field nobody touched and not what
// the widget shows.
TEST_F(SettingsDialogTest, UntouchedFieldsComeBackExactly) {
    Settings original;
    original.temperature = 0.333;  // more digits than the spin box shows
    // Zero has to come back as zero and must not be taken for a missing value.
    original.request_timeout = 0.0;
    original.max_tokens = 50'000'000;  // beyond the spin box's range
    original.system_prompt_override = std::string();
    original.tool_protocol = ToolProtocol::NATIVE;
    auto dialog = make(original);
    const Settings result = dialog->result_settings();
    // Comparing the dictionaries covers whatever to_dict() writes, so a setting added there is
    // checked here without another line.
    EXPECT_EQ(result.to_dict(), original.to_dict());

    // No temperature and no token limit (the request omits both) stay unset.
    Settings unset;
    unset.temperature.reset();
    unset.max_tokens.reset();
    auto unset_dialog = make(unset);
    // The unset state appears as words in the spin box. Reading it back must give no value, not
    // the number the box holds behind those words.
    EXPECT_EQ(child<QDoubleSpinBox>(unset_dialog.get(), "Temperature")->text(), "Server default");
    EXPECT_EQ(unset_dialog->result_settings().to_dict(), unset.to_dict());
}

// The open project's check after edits: its type's default at first, turned
// off, or replaced by the user's command; no entry is written for an untouched default.
TEST_F(SettingsDialogTest, TheProjectsCheckAfterEditsIsChosenHere) {
    QTemporaryDir project;
    ASSERT_TRUE(project.isValid());
    // An empty file is enough: its presence marks the folder as a Cargo project, and the suggested
    // command becomes cargo check.
    QFile cargo(project.filePath("Cargo.toml"));
    ASSERT_TRUE(cargo.open(QIODevice::WriteOnly));
    cargo.close();
    const std::string root = project.path().toStdString();

    auto dialog = make();
    // The suggestion and the stored choice both depend on the folder, so it is given before the
    // two check fields are read.
    dialog->set_project_root(project.path());
    auto* on = child<QCheckBox>(dialog.get(), "Check the files the agent changes");
    auto* command = child<QLineEdit>(dialog.get(), "Check command");
    EXPECT_TRUE(on->isChecked());
    EXPECT_EQ(command->text(), "cargo check");
    EXPECT_TRUE(dialog->result_settings().check_commands.empty());

    // Off and untouched are stored differently. An untouched default leaves the map empty, while
    // switching the check off stores the project's root with an empty command.
    QTest::mouseClick(on, Qt::LeftButton);
    EXPECT_FALSE(command->isEnabled());
    EXPECT_EQ(dialog->result_settings().check_commands, (std::map<std::string, std::string>{{root, ""}}));

    // The box is ticked again before typing because a disabled line edit takes no keys.
    QTest::mouseClick(on, Qt::LeftButton);
    retype(command, "make lint");
    EXPECT_EQ(dialog->result_settings().check_commands, (std::map<std::string, std::string>{{root, "make lint"}}));

    // Reopened on that choice, it shows it.
    Settings chosen;
    chosen.check_commands[root] = "make lint";
    auto again = make(chosen);
    again->set_project_root(project.path());
    EXPECT_EQ(child<QLineEdit>(again.get(), "Check command")->text(), "make lint");
    EXPECT_EQ(again->result_settings().check_commands, chosen.check_commands);
}

TEST_F(SettingsDialogTest, PresetsFillEndpointAndProvider) {
    auto dialog = make();
    auto* preset = child<QComboBox>(dialog.get(), "Endpoint preset");
    auto* endpoint = child<QLineEdit>(dialog.get(), "Endpoint URL");
    auto* provider = child<QComboBox>(dialog.get(), "Provider kind");
    EXPECT_EQ(preset->currentIndex(), 0) << "the default endpoint is the first preset";

    // The rows run from entry 0 through 1, 2 and 3 and back to 0, so both arrow keys are used and
    // the last row checks a real return to the first preset. Position in the box and position in
    // the array differ: entry 1 stands for ENDPOINT_PRESETS[2].
    const struct {
        int index;
        std::string endpoint;
        const char* provider;
    } cases[] = {
        {1, ENDPOINT_PRESETS[2].url, "brenvik"},
        {2, "http://localhost:8000/v1", "openai"},
        {3, "http://localhost:11434/v1", "ollama"},
        {0, ENDPOINT_PRESETS[0].url, "brenvik"},
    };
    preset->setFocus();
    // Moves one entry per key press. The way from 3 back to 0 passes 2 and 1, and the fields must
    // end up with the values of the entry where the walk stops.
    for (const auto& c : cases) {
        while (preset->currentIndex() < c.index) QTest::keyClick(preset, Qt::Key_Down);
        while (preset->currentIndex() > c.index) QTest::keyClick(preset, Qt::Key_Up);
        EXPECT_EQ(endpoint->text().toStdString(), c.endpoint) << c.index;
        EXPECT_EQ(provider->currentData().toString(), c.provider) << c.index;
    }

    // The first address belongs to no preset, so the box changes to Custom. The second is that of
    // entry 3 plus a final slash, so the comparison has to ignore that slash.
    retype(endpoint, "http://gpu-box:8080/v1");
    EXPECT_EQ(preset->currentText(), "Custom");
    retype(endpoint, "http://localhost:11434/v1/");
    EXPECT_EQ(preset->currentIndex(), 3) << "typing a preset's address selects it";
}

TEST_F(SettingsDialogTest, EndpointMustBeAnHttpUrl) {
    auto dialog = make();
    auto* endpoint = child<QLineEdit>(dialog.get(), "Endpoint URL");
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"http://localhost:8000/v1", true}, {"https://api.example.com/v1", true}, {"HTTP://host", true},
        {"ftp://host/v1", false},           {"localhost:8000/v1", false},         {"http://", false},
        {"", false},                        {"just words", false},
    };
    for (const auto& c : cases) {
        retype(endpoint, c.text);
        // OK and Test connection are expected to agree, so an address that cannot be saved cannot
        // be probed either.
        EXPECT_EQ(ok_button(dialog.get())->isEnabled(), c.valid) << c.text;
        EXPECT_EQ(child<QPushButton>(dialog.get(), "Test connection")->isEnabled(), c.valid) << c.text;
    }
    // The last row left "just words" in the field, so this click meets a disabled button and must
    // neither close the dialog nor write a file.
    QTest::mouseClick(ok_button(dialog.get()), Qt::LeftButton);
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(settings_file().isEmpty()) << "nothing saved from an invalid form";
}

TEST_F(SettingsDialogTest, KeyIsMaskedUntilShown) {
    auto dialog = make();
    auto* key = child<QLineEdit>(dialog.get(), "API key");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    auto* show = child<QCheckBox>(dialog.get(), "Show API key");
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    // The way back is checked too: unticking the box has to mask the key again.
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsDialogTest, RefusedKeyStaysInTheOwnerOnlyFile) {
    // When the store does not take the key, the settings file is the place left to keep it. The
    // dialog still accepts, and the file holds the key where a normal save writes an empty value.
    store_->refuses = true;
    auto dialog = make();
    retype(child<QLineEdit>(dialog.get(), "API key"), "sk-refused-99999");
    QTest::mouseClick(ok_button(dialog.get()), Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(settings_file().contains("sk-refused-99999")) << "the key is not lost";
}

// The steps build on one another: each starts from the model text and list that the step before it
// left behind.
TEST_F(SettingsDialogTest, ModelsAndConnectionFromALiveServer) {
    LocalServer server;
    // The route is registered before start(), since httplib does not guard its handler table
    // against changes while the server is answering.
    server.http().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"id":"alpha"},{"id":"beta"}]})", "application/json");
    });
    server.start();
    auto dialog = make();
    // isVisible() is true only when the window itself is shown, and the checks on the pick button
    // below depend on it.
    dialog->show();
    retype(child<QLineEdit>(dialog.get(), "Endpoint URL"), QString::fromStdString(server.endpoint()));
    auto* models = child<QComboBox>(dialog.get(), "Model");
    const auto items = [models] {
        QStringList out;
        for (int i = 0; i < models->count(); ++i) out << models->itemText(i);
        return out;
    };
    auto* refresh = child<QPushButton>(dialog.get(), "Refresh model list");
    auto* test = child<QPushButton>(dialog.get(), "Test connection");
    auto* pick = child<QPushButton>(dialog.get(), "Use a served model");

    // The configured model is not served here: the test says so and offers
    // the ones that are.
    QTest::mouseClick(test, Qt::LeftButton);
    // The answer arrives after the click has returned. Reading the message without this wait could
    // find the text from before the probe.
    ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
    EXPECT_EQ(dialog->probe_message(), "Connected, but this server does not serve bvk-small. It serves: alpha, beta");
    // The label's accessible name contains the whole message, so finding it this way shows that
    // assistive tools get the result too. A reachable server that lacks the configured model still
    // counts as an error.
    EXPECT_EQ(child<QLabel>(dialog.get(), "Connection result: " + dialog->probe_message())->objectName(),
              "StatusError");
    ASSERT_TRUE(pick->isVisible());
    // Checked at this point because the pick button is visible now. Joining the names lets a
    // failure print which widgets lack one.
    EXPECT_EQ(testing::unnamed_interactive(dialog.get()).join(", ").toStdString(), "");
    // The open menu runs its own event loop and holds up the key press below until something is
    // chosen, so its keys are queued beforehand. The first Down marks alpha, the second beta, and
    // Return takes it.
    QTimer::singleShot(0, [] {
        QWidget* menu = QApplication::activePopupWidget();
        ASSERT_NE(menu, nullptr);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    pick->setFocus();
    QTest::keyClick(pick, Qt::Key_Space);
    EXPECT_EQ(models->currentText(), "beta");
    EXPECT_EQ(items(), QStringList({"alpha", "beta"}));
    EXPECT_FALSE(pick->isVisible());
    // With beta in the field the same server now gives the success message, and there is nothing
    // left to offer.
    QTest::mouseClick(test, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
    EXPECT_EQ(dialog->probe_message(), "Connected. Models: alpha, beta");
    EXPECT_FALSE(pick->isVisible());

    // Refresh keeps a served model and replaces one that is not.
    const struct {
        QString typed;
        QString chosen;
        QString message;
    } refreshes[] = {
        {"beta", "beta", "2 model(s) listed."},
        {"bvk-small", "alpha", "2 model(s) listed. bvk-small is not among them: chose alpha."},
        {"", "alpha", "2 model(s) listed."},
    };
    // Each row types its own starting text, so the rows do not depend on each other. bvk-small is
    // not listed and gives way to the first entry, alpha, with a remark. An empty field also gets
    // alpha, but without the remark, as no choice was replaced.
    for (const auto& r : refreshes) {
        retype(models, r.typed);
        QTest::mouseClick(refresh, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
        EXPECT_EQ(items(), QStringList({"alpha", "beta"})) << r.typed.toStdString();
        EXPECT_EQ(models->currentText(), r.chosen) << r.typed.toStdString();
        EXPECT_EQ(dialog->probe_message(), r.message) << r.typed.toStdString();
    }
}

// Refresh and Test are disabled while they run; the keyboard's focus waits
// on Cancel and comes back to the button, so typing never lands in a field.
TEST_F(SettingsDialogTest, TheFocusStaysOnTheProbeButtons) {
    LocalServer server;
    server.http().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"id":"bvk-small"}]})", "application/json");
    });
    server.start();
    Settings settings;
    settings.endpoint = server.endpoint();
    auto dialog = make(settings);
    dialog->show();
    dialog->activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // focus checks mean nothing before this succeeds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    // Qt moves the focus on when the focused widget is disabled. This field shows whether that
    // happened: a 9 typed into it would change its value.
    auto* temperature = child<QDoubleSpinBox>(dialog.get(), "Temperature");
    const double before = temperature->value();
    for (const char* name : {"Refresh model list", "Test connection"}) {
        auto* button = child<QPushButton>(dialog.get(), name);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        // Checked without waiting, because the focus has to be on Cancel by the time the key press
        // that starts the probe returns.
        EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(dialog.get(), "Cancel connection check")) << name;
        ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
        EXPECT_EQ(QApplication::focusWidget(), button) << name;
        // Sent to whatever holds the focus and not to the button by name, so a focus that went
        // astray shows up as a changed field.
        QTest::keyClicks(QApplication::focusWidget(), "9");
    }
    EXPECT_EQ(temperature->value(), before);
}

TEST_F(SettingsDialogTest, DeadServerIsReportedInTheClientsWords) {
    auto dialog = make();
    retype(child<QLineEdit>(dialog.get(), "Endpoint URL"),
           QStringLiteral("http://127.0.0.1:%1/v1").arg(refused_port()));
    QTest::mouseClick(child<QPushButton>(dialog.get(), "Test connection"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
    // The start of the message is enough here, since the port is chosen at run time.
    EXPECT_TRUE(dialog->probe_message().startsWith("Cannot connect to http://127.0.0.1:"))
        << dialog->probe_message().toStdString();

    // For the same dead server Refresh has a different text: it finds no models and points to the
    // endpoint and the key.
    QTest::mouseClick(child<QPushButton>(dialog.get(), "Refresh model list"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
    EXPECT_EQ(dialog->probe_message(), "No models listed. Check the endpoint and the API key.");
}

// A server's own words in the result, say an error page, show as they are.
TEST_F(SettingsDialogTest, TheServersWordsShowAsPlainText) {
    LocalServer server;
    server.http().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.status = 502;
        // The doubled backslashes leave JSON escapes in the body, which decode to a real carriage
        // return and a real escape character.
        res.set_content("{\"error\": {\"message\": \"<b>bad gateway</b>\\r\\u001b[8mhidden\"}}", "application/json");
    });
    server.start();
    auto dialog = make();
    retype(child<QLineEdit>(dialog.get(), "Endpoint URL"), QString::fromStdString(server.endpoint()));
    QTest::mouseClick(child<QPushButton>(dialog.get(), "Test connection"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
    // Both control characters must appear as visible text, a backslash followed by r or x1b, while
    // the tags stay as they were sent.
    EXPECT_TRUE(dialog->probe_message().contains("<b>bad gateway</b>\\r\\x1b[8mhidden"))
        << dialog->probe_message().toStdString();
    // By default a QLabel guesses the format and would draw the b tags as bold text.
    EXPECT_EQ(child<QLabel>(dialog.get(), "Connection result: " + dialog->probe_message())->textFormat(), Qt::PlainText);
}

// Takes the model-list request and keeps it until the server shuts down.
struct SilentServer {
    // The handler captures this, so the object has to stay where it was constructed for as long as
    // the server runs.
    SilentServer() {
        server.http().Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            reached.open();
            // The limit ends a handler that nothing releases, so a failed test does not wait for
            // ever.
            server.release.wait(std::chrono::seconds(60));
            res.set_content("[]", "application/json");
        });
        server.start();
    }
    Settings settings() const {
        Settings s;
        s.endpoint = server.endpoint();
        return s;
    }
    inference_test::Gate reached;  // outlives the server's handler
    LocalServer server;
};

// A server that accepts the request and never answers: the dialog stays
// usable, the probe can be cancelled, and closing the dialog mid-probe is safe.
TEST_F(SettingsDialogTest, SilentServerCanBeCancelled) {
    SilentServer server;
    auto& reached = server.reached;
    auto dialog = make(server.settings());

    auto* test = child<QPushButton>(dialog.get(), "Test connection");
    QTest::mouseClick(test, Qt::LeftButton);
    // Waits for the handler itself, so the state below is checked while the request is known to be
    // at the server.
    ASSERT_TRUE(reached.wait());
    EXPECT_TRUE(dialog->is_busy());
    // isHidden() reads the widget's own flag and works although this dialog is never shown.
    // isVisible() would be false in both states.
    EXPECT_FALSE(child<QProgressBar>(dialog.get(), "Working")->isHidden());
    EXPECT_FALSE(test->isEnabled());
    // The dialog still answers input while the probe waits.
    retype(child<QComboBox>(dialog.get(), "Model"), "typed-while-waiting");
    EXPECT_EQ(dialog->result_settings().model, "typed-while-waiting");

    QTest::mouseClick(child<QPushButton>(dialog.get(), "Cancel connection check"), Qt::LeftButton);
    // There is no wait here: the click itself has to end the busy state, while the server still
    // holds the request.
    EXPECT_FALSE(dialog->is_busy());
    EXPECT_TRUE(test->isEnabled());
    EXPECT_TRUE(child<QProgressBar>(dialog.get(), "Working")->isHidden());
    EXPECT_EQ(dialog->probe_message(), "Cancelled.");

    // The first handler is still waiting at this point, so a new probe must not depend on the old
    // one having finished.
    QTest::mouseClick(child<QPushButton>(dialog.get(), "Refresh model list"), Qt::LeftButton);
    EXPECT_TRUE(dialog->is_busy());
    dialog.reset();  // closed while the second probe waits
}

// Cancel or Escape while the server keeps the test waiting ends the dialog
// at once; the request is dropped, not awaited.
TEST_F(SettingsDialogTest, ClosingDuringATestAbandonsIt) {
    // Qt handles these three ways separately: the button box emits rejected, QDialog treats Escape
    // as reject(), and close() sends a close event. Each has to drop the probe and make exec()
    // return Rejected.
    const struct {
        const char* name;
        std::function<void(SettingsDialog&)> close;
    } cases[] = {
        {"Cancel", [](SettingsDialog& d) {
             QTest::mouseClick(d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
         }},
        {"Escape", [](SettingsDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"close", [](SettingsDialog& d) { d.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer server;
        auto& reached = server.reached;
        auto dialog = make(server.settings());
        bool busy_at_close = false;
        // exec() blocks until the dialog ends, so the steps run from a timer inside its event
        // loop. With the dialog as context, the callback is dropped if the dialog goes first.
        QTimer::singleShot(0, dialog.get(), [&] {
            QTest::mouseClick(child<QPushButton>(dialog.get(), "Test connection"), Qt::LeftButton);
            ASSERT_TRUE(reached.wait());
            // Kept for the check after exec(): it shows that the dialog was closed in the middle
            // of the probe and not after its end.
            busy_at_close = dialog->is_busy();
            c.close(*dialog);
        });
        EXPECT_EQ(dialog->exec(), QDialog::Rejected);
        EXPECT_TRUE(busy_at_close);
        EXPECT_FALSE(dialog->is_busy());
        // The server still holds the request: the dialog ended without it.
        EXPECT_FALSE(server.server.release.wait(std::chrono::milliseconds(0)));
    }
}

TEST_F(SettingsDialogTest, ContractThroughTheRegistry) {
    // Declared before the widget and so destroyed after it, because the collaborators hold just a
    // pointer to it.
    Settings settings;
    PanelCollaborators with;
    with.settings = &settings;
    const auto type = PanelRegistry::global().find(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS);
    ASSERT_TRUE(type.has_value());
    std::unique_ptr<QWidget> widget(type->create(with, nullptr));
    // From here on the form is used through the interface alone, so the checks do not depend on
    // which class the registry creates.
    auto* form = qobject_cast<panel::SettingsForm*>(widget.get());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(unnamed_focusable_widgets(widget.get()), "");

    // exec answered by a timer that edits the model and presses OK.
    QTimer::singleShot(0, widget.get(), [&] {
        retype(child<QComboBox>(widget.get(), "Model"), "from-exec");
        QTest::mouseClick(ok_button(widget.get()), Qt::LeftButton);
    });
    // 1 is the value of QDialog::Accepted, which callers of the interface see as a plain number.
    EXPECT_EQ(form->exec(), 1);
    EXPECT_EQ(form->result_settings().model, "from-exec");

    with.settings = nullptr;
    // Without settings the factory has to throw and not hand out an empty form. The delete frees
    // the widget in case one is returned after all.
    EXPECT_ANY_THROW(delete type->create(with, nullptr));
}

}  // namespace
}  // namespace brenvik
