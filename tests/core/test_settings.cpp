/*
 * Checks how Settings travels between memory, the JSON config file and the credential store. Tests
 * on the SettingsFile fixture save and load in a temporary data directory, with an in-memory store
 * installed process-wide, since save and load take no store argument. They often write the config
 * file by hand first, then compare the loaded values, the bytes on disk and the store's entry. The
 * remaining tests need no files: they convert through from_dict and to_dict, or check derived
 * values such as the request URLs and the presets.
 */
#include "common/memory_credential_store.h"
#include "core/core_test_util.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

using FakeStore = testing::MemoryCredentialStore;

// A missing file gives the same empty string as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the file is closed and complete on return. Missing parent
// directories are not created, which is why tests call paths_.ensure() first.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own data directory and its own credential store. The directory itself is not
// created here, so tests can also observe a first start.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. With an empty root the paths
        // would be relative and the tests would write below the working directory.
        ASSERT_FALSE(root_.empty());
        paths_ = Paths{root_ / "data" / "Brenvik Studio Qt"};
        store_ = std::make_shared<FakeStore>();
        set_credential_store(store_);
    }
    // The store is process-wide, so it must not stay set for the tests that follow.
    void TearDown() override { set_credential_store(nullptr); }

    testing::TempDir temp_;
    // Members are initialised in declaration order, so root_ has to stay below temp_.
    const fs::path root_ = temp_.path();
    Paths paths_;
    std::shared_ptr<FakeStore> store_;
};

// Compared byte for byte: keys sorted, two spaces of indent, whole floating-point values with
// their ".0", and no newline at the end. check_commands does not appear while it is empty.
const char* const DEFAULT_FILE = R"({
  "api_key": "",
  "autonomy_level": "suggest",
  "checkpoint_max_days": 30,
  "checkpoint_max_mb": 500,
  "command_sandbox": "auto",
  "command_timeout": 600.0,
  "context_window": 0,
  "endpoint": "https://pool.brenvik.example/v1",
  "extra": {},
  "max_tokens": 4096,
  "model": "bvk-small",
  "provider_kind": "brenvik",
  "request_timeout": 120.0,
  "streaming": true,
  "system_prompt_override": null,
  "temperature": 0.3,
  "theme": "dark",
  "tool_protocol": "auto"
})";

TEST_F(SettingsFile, DefaultsAreWrittenInTheExactFileForm) {
    // Nothing has called ensure() yet, so save has to create the data directory itself.
    Settings().save(paths_);
    EXPECT_EQ(read_file(paths_.config_path()), DEFAULT_FILE);
}

TEST_F(SettingsFile, NestedKeysSortedAndNonAsciiEscaped) {
    Settings settings;
    settings.theme = "dünkel";
    // Both levels are given out of order, zeta before alpha and y before b, to show that sorting
    // reaches nested objects. The array keeps its order.
    settings.extra = Json::parse(R"({"zeta": {"y": 2, "b": [1.5, "→"]}, "alpha": 1})");
    settings.save(paths_);
    const std::string text = read_file(paths_.config_path());
    EXPECT_NE(text.find(R"("theme": "d\u00fcnkel")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"extra\": {\n    \"alpha\": 1,\n    \"zeta\": {\n      \"b\": [\n        1.5,\n"
                        "        \"\\u2192\"\n      ],\n      \"y\": 2\n    }\n  },"),
              std::string::npos)
        << text;
}

// Only the permission bits are kept. A failed stat gives 0, so a missing file can't pass as 0600.
unsigned file_mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST_F(SettingsFile, SaveTwiceLeavesOwnerOnlyFileAndNoTemporary) {
    // A file at the name a writer might pick for its temporary file is not ours.
    paths_.ensure();
    write_file(paths_.app_data_dir / "settings.json.tmp", "{\"half\": ");
    fs::permissions(paths_.app_data_dir / "settings.json.tmp", fs::perms(0644));

    Settings settings;
    settings.model = "bvk-large";
    settings.save(paths_);
    EXPECT_EQ(file_mode(paths_.config_path()), 0600u);
    settings.temperature = 0.7;
    // The first save creates the file and this one replaces it; the mode has to hold on both
    // routes.
    settings.save(paths_);
    EXPECT_EQ(file_mode(paths_.config_path()), 0600u);

    EXPECT_EQ(read_file(paths_.app_data_dir / "settings.json.tmp"), "{\"half\": ");
    // The two entries are the config file and the foreign .tmp file. A third would be a temporary
    // file left behind by save.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths_.app_data_dir), fs::directory_iterator()), 2);
    const Settings loaded = Settings::load(paths_);
    EXPECT_EQ(loaded.model, "bvk-large");
    EXPECT_EQ(loaded.temperature, 0.7);
}

TEST_F(SettingsFile, ApiKeyLivesInTheCredentialStore) {
    Settings settings;
    settings.api_key = "sk-secret-123";
    settings.save(paths_);

    EXPECT_EQ(store_->entry, "sk-secret-123");
    // The whole file is searched, so the key may not turn up under another field either.
    EXPECT_EQ(read_file(paths_.config_path()).find("sk-secret-123"), std::string::npos);
    EXPECT_EQ(Settings::load(paths_).api_key, "sk-secret-123");

    settings.api_key.clear();  // an empty key removes the entry
    settings.save(paths_);
    EXPECT_FALSE(store_->entry.has_value());
    EXPECT_EQ(Settings::load(paths_).api_key, "");
}

TEST_F(SettingsFile, KeyFoundInTheFileIsUsedAndMovedOnNextSave) {
    paths_.ensure();
    write_file(paths_.config_path(), R"({"api_key": "sk-legacy-999", "model": "m"})");
    // The store gets a different key, so the result shows which source was used.
    store_->entry = "sk-older-000";

    Settings loaded = Settings::load(paths_);
    EXPECT_EQ(loaded.api_key, "sk-legacy-999");  // the file wins over the store
    // This save hands the key to the store and takes it out of the file, replacing the older
    // entry.
    loaded.save(paths_);
    EXPECT_EQ(store_->entry, "sk-legacy-999");
    EXPECT_EQ(read_file(paths_.config_path()).find("sk-legacy-999"), std::string::npos);
}

TEST_F(SettingsFile, WithoutUsableStoreTheKeyStaysInTheOwnerOnlyFile) {
    // The two flags are set to opposites: first the store reports itself unavailable, then it is
    // available but turns the key down. Both must end in the file, or the key would be lost.
    for (const bool unavailable : {true, false}) {
        SCOPED_TRACE(unavailable ? "store unavailable" : "store refuses the key");
        store_->is_available = !unavailable;
        store_->refuses = !unavailable;
        // Without this the second round could pass on the file written by the first.
        fs::remove_all(paths_.app_data_dir);

        Settings settings;
        settings.api_key = "sk-fallback-1";
        settings.save(paths_);

        EXPECT_NE(read_file(paths_.config_path()).find(R"("api_key": "sk-fallback-1")"), std::string::npos);
        EXPECT_EQ(file_mode(paths_.config_path()), 0600u);
        EXPECT_EQ(Settings::load(paths_).api_key, "sk-fallback-1");
    }
}

TEST_F(SettingsFile, DamagedOrMissingFileGivesDefaultsAndIsNotRewritten) {
    const Json defaults = Settings().to_dict();
    EXPECT_EQ(Settings::load(paths_).to_dict(), defaults) << "missing file";
    // Loading must have no side effect on a first start, not even an empty directory.
    EXPECT_FALSE(fs::exists(paths_.app_data_dir));

    paths_.ensure();
    // The samples cover broken syntax, valid JSON that is not an object, an empty file and a
    // cut-off object. After each load the bytes must be unchanged, as the user may still want to
    // repair them.
    for (const std::string text : {"{not json", "[1, 2]", "\"text\"", "", "{\"model\": 1"}) {
        write_file(paths_.config_path(), text);
        EXPECT_EQ(Settings::load(paths_).to_dict(), defaults) << text;
        EXPECT_EQ(read_file(paths_.config_path()), text);
    }
    fs::remove(paths_.config_path());
    // A directory exists at the path but can't be read as text, which is a different failure from
    // a missing file.
    fs::create_directory(paths_.config_path());  // unreadable as a file
    EXPECT_EQ(Settings::load(paths_).to_dict(), defaults);
}

// Finds copies by the start of their name, as the part after the dash varies. rfind with position
// 0 compares only at the beginning, so it works as a prefix test.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("settings.json.damaged-", 0) == 0) copies.push_back(entry.path());
    }
    return copies;
}

// A damaged file is kept for the user, reported, and never lets the stored
// key go to an endpoint it was not saved with.
TEST_F(SettingsFile, DamagedFileIsKeptAndTheKeyWithheld) {
    // The brackets balance, so the syntax is valid and only the depth is a problem. A parser that
    // recurses per level could run out of stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // What decides about the key is whether the endpoint could be read. With "temperature": "hot"
    // the endpoint is still known, so the stored key is given out and only temperature falls back.
    // With a list as endpoint the model "m" is kept, but the key is held back because the default
    // endpoint would receive it.
    const struct {
        const char* name;
        std::string text;
        bool key_withheld;
        const char* model;  // what loading gives
        std::vector<std::string> unusable;  // none: the whole file was unusable
    } cases[] = {
        {"truncated", R"({"endpoint": "http://localhost:8000/v1", "model": "m)", true, "bvk-small", {}},
        {"nested 100,000 deep", deep, true, "bvk-small", {}},
        {"a list", R"(["endpoint"])", true, "bvk-small", {}},
        {"endpoint of the wrong type", R"({"endpoint": ["http://h/v1"], "model": "m"})", true, "m", {"endpoint"}},
        {"other field of the wrong type", R"({"endpoint": "http://h/v1", "model": "m", "temperature": "hot"})",
         false, "m", {"temperature"}},
        {"a check command that is not text", R"({"endpoint": "http://h/v1", "model": "m", "check_commands": {"/p": 1}})",
         false, "m", {"check_commands"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty directory makes the count of copies below belong to this case
        // alone.
        fs::remove_all(paths_.app_data_dir);
        paths_.ensure();
        write_file(paths_.config_path(), c.text);
        store_->entry = "sk-stored-1";

        SettingsLoadReport report;
        const Settings loaded = Settings::load(paths_, &report);
        EXPECT_EQ(loaded.model, c.model);
        EXPECT_EQ(report.key_withheld, c.key_withheld);
        // An empty field list stands for a wholly unusable file, the one situation in which all
        // values are defaults.
        EXPECT_EQ(report.defaults_in_use, c.unusable.empty());
        EXPECT_EQ(report.unusable_fields, c.unusable);
        EXPECT_EQ(loaded.api_key, c.key_withheld ? "" : "sk-stored-1");
        // One problem is expected per case, whether a single field or the whole file is bad. The
        // assertions are fatal because the copy is dereferenced next.
        ASSERT_EQ(report.problems.size(), 1u);
        ASSERT_TRUE(report.damaged_copy.has_value());
        EXPECT_EQ(read_file(*report.damaged_copy), c.text);
        // The copy may contain a key, so it needs the same owner-only mode as the config file.
        EXPECT_EQ(file_mode(*report.damaged_copy), 0600u);

        // A second start reuses the copy instead of making another.
        Settings::load(paths_);
        EXPECT_EQ(damaged_copies(paths_.app_data_dir).size(), 1u);
    }

    // Saving again is the user's decision: the key typed then is used.
    Settings settings = Settings::load(paths_);
    // The loop's last case is still on disk: a good endpoint with bad check_commands. Saving
    // replaces it with a valid file, so the next load has nothing to report and no reason to
    // withhold the key.
    settings.api_key = "sk-typed-2";
    settings.save(paths_);
    SettingsLoadReport report;
    EXPECT_EQ(Settings::load(paths_, &report).api_key, "sk-typed-2");
    EXPECT_TRUE(report.problems.empty());
    EXPECT_FALSE(report.key_withheld);
}

// A stored null temperature or token limit stays null (the request then
// leaves the key out); a value of the wrong type still gives the default.
TEST(SettingsFromDict, NullTemperatureAndMaxTokensStayNull) {
    const Settings nulls = Settings::from_dict(Json::parse(R"({"temperature": null, "max_tokens": null})"));
    EXPECT_EQ(nulls.temperature, std::nullopt);
    EXPECT_EQ(nulls.max_tokens, std::nullopt);
    EXPECT_TRUE(nulls.to_dict()["temperature"].is_null());
    EXPECT_TRUE(nulls.to_dict()["max_tokens"].is_null());
    // A second pass through from_dict must not turn the nulls into defaults.
    EXPECT_EQ(Settings::from_dict(nulls.to_dict()).to_dict(), nulls.to_dict());

    // A missing key is different from a stored null: here the defaults 0.3 and 4096 apply.
    const Settings absent = Settings::from_dict(Json::object());
    EXPECT_EQ(absent.temperature, 0.3);
    EXPECT_EQ(absent.max_tokens, 4096);
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldFile) {
    Settings settings;
    settings.model = "kept";
    settings.save(paths_);
    const std::string before = read_file(paths_.config_path());

    // A file size limit makes the write fail, even for a privileged user.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write call returns an error, which save can turn into OsError.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old_limit;
    // Only the soft limit drops, to 16 bytes, less than any settings file needs. The hard limit
    // stays, so an unprivileged process can raise it again afterwards.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    settings.model = "lost";
    // A non-fatal check, so that the limit and the signal handler are restored below even if it
    // fails. The limit covers the whole process and would break later writes.
    EXPECT_THROW(settings.save(paths_), OsError);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read_file(paths_.config_path()), before);
    // Just the old config file remains; the failed attempt may not leave its partial output
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths_.app_data_dir), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, SaveReportsADataDirectoryThatCannotBeCreated) {
    // A regular file stands where a parent directory is needed, so creating "sub" fails whatever
    // the user's rights are.
    write_file(root_ / "file", "x");
    EXPECT_THROW(Settings().save(Paths{root_ / "file" / "sub"}), OsError);
}

TEST_F(SettingsFile, UnknownTopLevelKeysSurviveInsideExtra) {
    paths_.ensure();
    write_file(paths_.config_path(), R"({"model": "m", "window": {"w": 800}, "api_key_redacted": "***"})");
    // One load and save moves the unknown "window" under extra, where it survives further saves.
    // api_key_redacted is dropped, since "***" is only a display form of the key.
    Settings::load(paths_).save(paths_);
    const Json saved = Json::parse(read_file(paths_.config_path()));
    EXPECT_EQ(saved["extra"], Json::parse(R"({"window": {"w": 800}})"));
    EXPECT_FALSE(saved.contains("window"));
    EXPECT_FALSE(saved.contains("api_key_redacted"));
}

TEST(SettingsFromDict, ConvertsEnumsAndFoldsUnknownKeysIntoExtra) {
    const Settings s = Settings::from_dict(Json::parse(R"({
        "provider_kind": "nonsense", "autonomy_level": "FULL_AGENT",
        "api_key_redacted": "***", "extra": {"a": 1, "b": 2}, "b": 3, "c": [true]
    })"));
    EXPECT_EQ(s.provider_kind, ProviderKind::BRENVIK);
    // The upper-case spelling is accepted for this enum, unlike provider_kind, which takes exact
    // values only.
    EXPECT_EQ(s.autonomy_level, AutonomyLevel::FULL_AGENT);
    // "b" occurs twice, as 2 inside extra and as 3 at the top level; the top-level value wins.
    EXPECT_EQ(s.extra, Json::parse(R"({"a": 1, "b": 3, "c": [true]})"));

    const Json dict = s.to_dict();
    EXPECT_FALSE(dict.contains("c"));
    EXPECT_FALSE(dict.contains("api_key_redacted"));
}

TEST(SettingsFromDict, TakesStoredValuesAndKeepsDefaultsForUnusableOnes) {
    // Numbers are taken by value, not by JSON type: the integer 1 becomes 1.0 and 2048.0 becomes
    // 2048, as nothing is lost. Compare 12.5 for max_tokens further down, which is refused.
    const Settings s = Settings::from_dict(Json::parse(R"({
        "endpoint": " http://h:1/v1 ", "model": "m", "provider_kind": "ollama", "autonomy_level": "chat_only",
        "streaming": false, "temperature": 1, "max_tokens": 2048.0, "request_timeout": 5.5,
        "system_prompt_override": "be brief", "theme": "light", "command_timeout": 30, "tool_protocol": "text"
    })"));
    EXPECT_EQ(s.tool_protocol, ToolProtocol::TEXT);
    EXPECT_FALSE(s.extra.contains("tool_protocol"));
    // The blanks around the endpoint are kept as stored; loading does not tidy what was typed.
    EXPECT_EQ(s.endpoint, " http://h:1/v1 ");
    EXPECT_EQ(s.provider_kind, ProviderKind::OLLAMA);
    EXPECT_EQ(s.autonomy_level, AutonomyLevel::CHAT_ONLY);
    EXPECT_FALSE(s.streaming);
    EXPECT_EQ(s.temperature, 1.0);
    EXPECT_EQ(s.max_tokens, 2048);
    EXPECT_DOUBLE_EQ(s.request_timeout, 5.5);
    EXPECT_DOUBLE_EQ(s.command_timeout, 30.0);
    EXPECT_EQ(s.system_prompt_override, "be brief");
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.context_window, 0) << "absent: ask the server";
    EXPECT_EQ(Settings::from_dict(Json::parse(R"({"context_window": 32768})")).context_window, 32768);
    // A negative size is treated like an absent one and becomes 0.
    EXPECT_EQ(Settings::from_dict(Json::parse(R"({"context_window": -5})")).context_window, 0);

    const Settings bad = Settings::from_dict(Json::parse(R"({
        "endpoint": 3, "model": null, "provider_kind": 7, "autonomy_level": ["x"], "streaming": "no",
        "temperature": "hot", "max_tokens": 12.5, "request_timeout": true, "system_prompt_override": 1,
        "theme": {}, "extra": [], "tool_protocol": 2
    })"));
    // Comparing whole dictionaries also shows that none of the refused values was put into extra.
    EXPECT_EQ(bad.to_dict(), Settings().to_dict());
    // A time limit of zero or less would let an agent command run for ever.
    for (const char* limit : {"0", "-5", "\"600\"", "null"}) {
        SCOPED_TRACE(limit);
        const Settings s2 = Settings::from_dict(Json::parse(std::string(R"({"command_timeout": )") + limit + "}"));
        EXPECT_DOUBLE_EQ(s2.command_timeout, DEFAULT_COMMAND_TIMEOUT);
    }

    // A root that is no object, null or a list, gives plain defaults instead of an error.
    EXPECT_EQ(Settings::from_dict(Json()).to_dict(), Settings().to_dict());
    EXPECT_EQ(Settings::from_dict(Json::array()).to_dict(), Settings().to_dict());

    // The command sandbox: a known mode is taken; anything else keeps it on.
    const struct {
        // stored is JSON text pasted into the document, so strings carry their own quotes. "OFF"
        // in capitals and false both give AUTO: a near miss must not switch the sandbox off.
        const char* stored;
        CommandSandboxMode mode;
    } sandboxes[] = {{R"("off")", CommandSandboxMode::OFF},   {R"("required")", CommandSandboxMode::REQUIRED},
                     {R"("auto")", CommandSandboxMode::AUTO}, {R"("OFF")", CommandSandboxMode::AUTO},
                     {R"(false)", CommandSandboxMode::AUTO},  {R"(null)", CommandSandboxMode::AUTO}};
    for (const auto& c : sandboxes) {
        SCOPED_TRACE(c.stored);
        const Settings s3 = Settings::from_dict(Json::parse(std::string(R"({"command_sandbox": )") + c.stored + "}"));
        EXPECT_EQ(s3.command_sandbox, c.mode);
        // The field is known even when its value is not, so it may not be folded into extra and
        // saved from there.
        EXPECT_FALSE(s3.extra.contains("command_sandbox"));
    }
}

TEST(SettingsDict, RedactedFormHidesOnlyANonEmptyKey) {
    Settings s;
    // An empty key stays visibly empty, so "***" tells a reader that a key is set.
    EXPECT_EQ(s.redacted_dict()["api_key"], "");
    s.api_key = "sk-1";
    const Json redacted = s.redacted_dict();
    EXPECT_EQ(redacted["api_key"], "***");
    EXPECT_EQ(s.to_dict()["api_key"], "sk-1");
    // With the key put back the two forms must be equal, so redaction touches no other field.
    Json rest = redacted;
    rest["api_key"] = "sk-1";
    EXPECT_EQ(rest, s.to_dict());
}

// to_dict keeps declaration order; the alphabetical order in the file comes from writing.
// check_commands is missing from the list because it is left out while empty.
TEST(SettingsDict, FieldsInDeclaredOrder) {
    std::vector<std::string> keys;
    const Json dict = Settings().to_dict();
    for (const auto& item : dict.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "api_key", "model", "provider_kind", "streaming",
                                              "temperature", "max_tokens", "request_timeout", "command_timeout",
                                              "system_prompt_override", "autonomy_level", "theme", "extra",
                                              "context_window", "checkpoint_max_mb", "checkpoint_max_days",
                                              "tool_protocol", "command_sandbox"}));
}

TEST(SettingsDict, CheckCommandsRoundTripOnceChosen) {
    Settings s;
    // The empty command for /work/site is an entry in its own right and must survive the round
    // trip, not be taken for an absent one.
    s.check_commands = {{"/work/app", "ruff check"}, {"/work/site", ""}};
    const Json dict = s.to_dict();
    EXPECT_EQ(dict["check_commands"], (Json{{"/work/app", "ruff check"}, {"/work/site", ""}}));
    EXPECT_EQ(Settings::from_dict(dict).check_commands, s.check_commands);
}

TEST(SettingsDerived, SystemPromptAndUrls) {
    Settings s;
    EXPECT_EQ(s.system_prompt(), DEFAULT_SYSTEM_PROMPT);
    // An override of nothing but white space counts as none, so the default prompt is used.
    s.system_prompt_override = "   \n\t ";
    EXPECT_EQ(s.system_prompt(), DEFAULT_SYSTEM_PROMPT);
    s.system_prompt_override = "  Be terse.\n";
    EXPECT_EQ(s.system_prompt(), "Be terse.");

    // All trailing slashes go before the path is added, so "v1///" gives a single slash. In " h/v1
    // " the last character is a blank, so nothing is stripped and the blank stays in the URL.
    const struct {
        const char* endpoint;
        const char* chat;
        const char* models;
    } cases[] = {
        {"https://h.example/v1", "https://h.example/v1/chat/completions", "https://h.example/v1/models"},
        {"https://h.example/v1/", "https://h.example/v1/chat/completions", "https://h.example/v1/models"},
        {"http://localhost:8000/v1///", "http://localhost:8000/v1/chat/completions", "http://localhost:8000/v1/models"},
        {" h/v1 ", " h/v1 /chat/completions", " h/v1 /models"},  // taken as typed
    };
    for (const auto& c : cases) {
        s.endpoint = c.endpoint;
        EXPECT_EQ(s.chat_completions_url(), c.chat);
        EXPECT_EQ(s.models_url(), c.models);
    }
}

TEST(ToolProtocolValue, OnlyExactValuesConvertAndTheRestIsAuto) {
    for (ToolProtocol protocol : {ToolProtocol::AUTO, ToolProtocol::NATIVE, ToolProtocol::TEXT}) {
        // value() and from_value() must be inverses, or a saved choice would load as something
        // else.
        EXPECT_EQ(from_value<ToolProtocol>(value(protocol)), protocol);
    }
    for (const char* text : {"NATIVE", "Text", "", "json"}) EXPECT_EQ(from_value<ToolProtocol>(text), ToolProtocol::AUTO) << text;
}

TEST(ProviderKindValue, OnlyExactValuesConvert) {
    EXPECT_EQ(from_value<ProviderKind>("ollama"), ProviderKind::OLLAMA);
    EXPECT_EQ(from_value<ProviderKind>("openai"), ProviderKind::OPENAI);
    EXPECT_EQ(from_value<ProviderKind>("brenvik"), ProviderKind::BRENVIK);
    // Matching is case-sensitive, and text that names no kind falls back to BRENVIK instead of
    // failing.
    for (const char* text : {"OLLAMA", "Ollama", "OPENAI", "", "llama"}) {
        EXPECT_EQ(from_value<ProviderKind>(text), ProviderKind::BRENVIK) << text;
    }
    for (ProviderKind kind : {ProviderKind::BRENVIK, ProviderKind::OPENAI, ProviderKind::OLLAMA}) {
        EXPECT_EQ(from_value<ProviderKind>(value(kind)), kind);
    }
}

TEST(Presets, DefaultEndpointIsThePoolAndNoHostedAddressLeavesOurDomains) {
    // Fatal, because the checks below index up to entry 3.
    ASSERT_EQ(ENDPOINT_PRESETS.size(), 4u);
    EXPECT_EQ(Settings().endpoint, ENDPOINT_PRESETS[0].url);
    EXPECT_EQ(ENDPOINT_PRESETS[1].url, "http://localhost:8000/v1");
    EXPECT_EQ(ENDPOINT_PRESETS[3].url, "http://localhost:11434/v1");
    EXPECT_EQ(ENDPOINT_PRESETS[3].kind, ProviderKind::OLLAMA);
    // Entries 0 and 2 are the hosted ones and must use https; 1 and 3 are local servers on plain
    // http.
    for (const std::size_t i : {0u, 2u}) {
        const std::string& url = ENDPOINT_PRESETS[i].url;
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_NE(url.find(".example/v1"), std::string::npos) << url;
        EXPECT_EQ(ENDPOINT_PRESETS[i].kind, ProviderKind::BRENVIK);
    }
    ASSERT_EQ(ECOSYSTEM_LINKS.size(), 5u);
    for (const auto& link : ECOSYSTEM_LINKS) {
        EXPECT_FALSE(link.label.empty());
        EXPECT_NE(link.url.find(".example/"), std::string::npos) << link.url;
    }
    EXPECT_EQ(DEFAULT_MODELS, (std::vector<std::string>{"bvk-small", "bvk-large"}));
}

}  // namespace
}  // namespace brenvik
