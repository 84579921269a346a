#pragma once
// Application constants, endpoint presets, the on-disk locations (Paths) and
// the user's settings record with its JSON file.

#include "core/enums.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

inline const std::string APP_NAME = "Brenvik Studio Qt";
inline const std::string ORG_NAME = "Brenvik";
inline const std::string ORG_DOMAIN = "brenvik.example";
// `git describe` of the source tree when it was configured, else the project
// version (core/version.cpp).
extern const std::string APP_VERSION;
inline const std::string CONFIG_FILENAME = "settings.json";
inline const std::string DB_FILENAME = "studio.db";
extern const std::vector<std::string> DEFAULT_MODELS;  // "bvk-small", "bvk-large"
extern const std::string DEFAULT_SYSTEM_PROMPT;
// Seconds an agent command may run before it is killed.
inline constexpr double DEFAULT_COMMAND_TIMEOUT = 600.0;
inline constexpr std::int64_t DEFAULT_CHECKPOINT_MAX_MB = 500;
inline constexpr std::int64_t DEFAULT_CHECKPOINT_MAX_DAYS = 30;

enum class ProviderKind { BRENVIK, OPENAI, OLLAMA };
const std::string& value(ProviderKind kind);
// Lenient: an exact value text gives that member, anything else BRENVIK.
template <> ProviderKind from_value<ProviderKind>(std::string_view text);

// How tool calls travel: the server's own function calling (`tools` in the
// request, `tool_calls` in the reply), fenced blocks in the reply text, or
// whichever suits the endpoint and model (asked of the server and learnt).
enum class ToolProtocol { AUTO, NATIVE, TEXT };
const std::string& value(ToolProtocol protocol);
// Lenient: an exact value text gives that member, anything else AUTO.
template <> ToolProtocol from_value<ToolProtocol>(std::string_view text);
// How the agent's commands are confined: in the sandbox whenever it works
// here (AUTO), never without it (REQUIRED), or never in it (OFF, the user's
// explicit choice).
enum class CommandSandboxMode { AUTO, REQUIRED, OFF };
const std::string& value(CommandSandboxMode mode);  // "auto", "required", "off"
std::optional<CommandSandboxMode> command_sandbox_mode_from(std::string_view text);

struct EndpointPreset {
    std::string url;
    ProviderKind kind;
};
extern const std::vector<EndpointPreset> ENDPOINT_PRESETS;  // pool, local 8000, api, ollama 11434

struct EcosystemLink {
    std::string label;
    std::string url;
};
extern const std::vector<EcosystemLink> ECOSYSTEM_LINKS;  // home, pool, wallet, chat, training

struct Paths {
    std::filesystem::path app_data_dir;

    // Where the application keeps its files (nothing is created on disk).
    static Paths resolve();
    // Creates app_data_dir with its parents (the folder itself readable by
    // its owner only); throws OsError on failure.
    const Paths& ensure() const;
    // Makes an existing app_data_dir readable by its owner only, as a folder
    // made by an earlier version may not be. Failures are logged.
    const Paths& restrict_access() const;

    std::filesystem::path config_path() const;
    std::filesystem::path db_path() const;
    std::filesystem::path snapshots_dir() const;
    std::filesystem::path logs_dir() const;
};

// The GUI layer registers a function answering the platform's writable
// application-data location (empty when unknown); without one, resolve()
// applies its own per-platform rules.
void set_app_data_locator(std::function<std::string()> locator);

// What loading found wrong with the stored settings.
struct SettingsLoadReport {
    // One line per problem, for the log and the window's Problems tab.
    std::vector<std::string> problems;
    // Where the damaged file was kept (settings.json.damaged-<time>).
    std::optional<std::filesystem::path> damaged_copy;
    // The file could not be used at all: every setting has its default.
    bool defaults_in_use = false;
    // Otherwise, the fields whose stored values were of the wrong type (and
    // have their defaults).
    std::vector<std::string> unusable_fields;
    // The stored API key was not loaded: the endpoint it was saved with is
    // not the one in effect. It comes back when the settings are saved again.
    bool key_withheld = false;
};

struct Settings {
    std::string endpoint;  // defaults to the hosted pool preset
    std::string api_key;
    std::string model = "bvk-small";
    ProviderKind provider_kind = ProviderKind::BRENVIK;
    bool streaming = true;
    std::optional<double> temperature = 0.3;       // null: the request leaves it out
    std::optional<std::int64_t> max_tokens = 4096;  // null: the request leaves it out
    double request_timeout = 120.0;
    std::int64_t context_window = 0;  // the model's window in tokens; 0 asks the server
    double command_timeout = DEFAULT_COMMAND_TIMEOUT;  // a stored value that is not > 0 keeps the default
    // Bound of the saved file states that undo agent turns: total size and
    // age; the oldest go first. A stored value that is not > 0 keeps the default.
    std::int64_t checkpoint_max_mb = DEFAULT_CHECKPOINT_MAX_MB;
    std::int64_t checkpoint_max_days = DEFAULT_CHECKPOINT_MAX_DAYS;
    std::optional<std::string> system_prompt_override;
    AutonomyLevel autonomy_level = AutonomyLevel::SUGGEST;
    std::string theme = "dark";
    Json extra = Json::object();
    // How tool calls travel (see ToolProtocol); AUTO decides per endpoint and model.
    ToolProtocol tool_protocol = ToolProtocol::AUTO;
    // Confinement of the agent's commands; a stored text that is none of
    // the modes keeps the default.
    CommandSandboxMode command_sandbox = CommandSandboxMode::AUTO;
    // The command run after the agent changed files, by project root; an
    // empty command turns the checks off there. A project without an entry
    // gets the default of its type (workspace/check_command.h).
    std::map<std::string, std::string> check_commands;

    Settings();

    std::string system_prompt() const;
    std::string chat_completions_url() const;
    std::string models_url() const;

    Json to_dict() const;
    Json redacted_dict() const;
    static Settings from_dict(const Json& data);  // null counts as an empty map

    // Stored settings, or the defaults when the file is missing or damaged.
    // A damaged file (unreadable, not JSON, too deep, not an object, or a
    // field of the wrong type) is kept as settings.json.damaged-<time> and
    // reported in the log and in `report`. Unless the stored endpoint was
    // read as saved, the API key is not loaded.
    static Settings load(const std::optional<Paths>& paths = std::nullopt, SettingsLoadReport* report = nullptr);
    // Writes settings.json atomically (settings.json.tmp + rename), with the
    // API key moved into the credential store when one is available.
    // Throws OsError when the file cannot be written.
    void save(const std::optional<Paths>& paths = std::nullopt) const;
};

}  // namespace brenvik
