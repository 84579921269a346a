/*
 * Reads, checks and writes the application's settings as one JSON file in a per-user data folder.
 * Paths::resolve picks the folder, from an installed locator or else by platform rules.
 * Settings::load reads the file through settings_from, which swaps unusable values for defaults
 * field by field and gathers their keys for the report. Settings::save goes the other way, from
 * to_dict to an atomic write; when the credential store takes the API key, the file gets an empty
 * one, which makes the next load ask the store.
 */
#include "core/settings.h"

#include "core/atomic_file.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/home_folder.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/text.h"
#include "core/unique_fd.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Kept as a literal so that a Settings built during static initialisation
// in another translation unit still gets its default endpoint.
constexpr const char* POOL_ENDPOINT = "https://pool.brenvik.example/v1";

// The logger is created at the first call, and only once even when several threads arrive
// together.
const std::shared_ptr<spdlog::logger>& config_log() {
    static const auto instance = logger("brenvik_studio.config");
    return instance;
}

// A function-local static, like the slot below, so that a locator can be installed during another
// translation unit's static initialisation.
std::mutex& locator_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until set_app_data_locator fills it; read and written only with locator_mutex held.
std::function<std::string()>& locator_slot() {
    static std::function<std::string()> locator;
    return locator;
}

// The first non-empty answer wins, and the root folder ends the chain, so callers can append to
// the result without testing it.
fs::path home_dir() {
    if (const std::string home = home_folder(); !home.empty()) return fs::path(home);
#ifdef _WIN32
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
        return fs::path(profile);
    }
#endif
    return fs::path("/");
}

// The per-platform rules used when no Qt answer is at hand.
fs::path fallback_app_data_dir() {
    // XDG_DATA_HOME is honoured on every platform, ahead of the branches below; an empty value
    // counts as unset.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return fs::path(xdg) / ORG_NAME / APP_NAME;
    }
#if defined(_WIN32)
    const char* appdata = std::getenv("APPDATA");
    const fs::path base = (appdata != nullptr && *appdata != '\0') ? fs::path(appdata) : home_dir();
    return base / ORG_NAME / APP_NAME;
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / APP_NAME;
#else
    return home_dir() / ".local" / "share" / ORG_NAME / APP_NAME;
#endif
}

// Field readers: a stored value of the wrong JSON type keeps the default, so
// that a file that parses never prevents start-up. The key of such a value is
// added to `unusable`.
using Unusable = std::vector<std::string>;

// A missing key keeps the default and is not reported. A stored null counts as a wrong type here,
// unlike in read_nullable.
void read_string(const Json& data, const char* key, std::string& out, Unusable& unusable) {
    const auto it = data.find(key);
    if (it == data.end()) return;
    if (it->is_string()) {
        out = it->get<std::string>();
    } else {
        unusable.emplace_back(key);
    }
}

void read_bool(const Json& data, const char* key, bool& out, Unusable& unusable) {
    const auto it = data.find(key);
    if (it == data.end()) return;
    if (it->is_boolean()) {
        out = it->get<bool>();
    } else {
        unusable.emplace_back(key);
    }
}

// Integers count as well, so a stored 60 reads as 60.0.
std::optional<double> number_of(const Json& value) {
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::optional<std::int64_t> integer_of(const Json& value) {
    // The unsigned test has to come first, because is_number_integer is true for unsigned values
    // too. 9223372036854775808, one above the signed maximum, then gives nullopt instead of
    // wrapping to a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // 4096.0 is still a usable token count; 12.5 or 1e30 is not.
        const double number = value.get<double>();
        // The bound lies below 2^63 (about 9.22e18), so the cast cannot overflow; the isfinite
        // test keeps out NaN and the infinities.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// A field that may hold null: a stored null stays null.
template <class T, class Convert>
void read_nullable(const Json& data, const char* key, std::optional<T>& out, Convert convert, Unusable& unusable) {
    const auto it = data.find(key);
    if (it == data.end()) return;
    // Null is an answer of its own: it clears the field even where the default holds a number,
    // while a missing key keeps that default.
    if (it->is_null()) {
        out.reset();
    } else if (auto value = convert(*it)) {
        out = *value;
    } else {
        unusable.emplace_back(key);
    }
}

void read_double(const Json& data, const char* key, double& out, Unusable& unusable) {
    const auto it = data.find(key);
    if (it == data.end()) return;
    if (auto value = number_of(*it)) {
        out = *value;
    } else {
        unusable.emplace_back(key);
    }
}

void read_integer(const Json& data, const char* key, std::int64_t& out, Unusable& unusable) {
    const auto it = data.find(key);
    if (it == data.end()) return;
    if (auto value = integer_of(*it)) {
        out = *value;
    } else {
        unusable.emplace_back(key);
    }
}

// Starts from a default Settings and overwrites what `input` supplies in usable form. It works on
// a copy because handled keys are erased from it, and what is left at the end moves into `extra`.
// Input that is not an object gives plain defaults with nothing in `unusable`, so load checks for
// that itself.
Settings settings_from(const Json& input, Unusable& unusable) {
    Settings settings;
    if (!input.is_object()) return settings;
    Json data = input;
    // Dropped first, or the loop at the end would carry it into `extra`.
    data.erase("api_key_redacted");

    if (auto it = data.find("provider_kind"); it != data.end()) {
        if (it->is_string()) {
            // Unknown text becomes BRENVIK without a report; only a value that is neither text nor
            // null is listed as unusable.
            settings.provider_kind = from_value<ProviderKind>(it->get<std::string>());
        } else if (!it->is_null()) {
            unusable.emplace_back("provider_kind");
        }
        // The key is not in `known` below, so leaving it in `data` would copy it into `extra` as
        // well.
        data.erase(it);
    }
    if (auto it = data.find("autonomy_level"); it != data.end()) {
        if (it->is_string()) {
            settings.autonomy_level = autonomy_from_value(it->get<std::string>());
        } else if (!it->is_null()) {
            unusable.emplace_back("autonomy_level");
        }
        data.erase(it);
    }

    read_string(data, "endpoint", settings.endpoint, unusable);
    read_string(data, "api_key", settings.api_key, unusable);
    read_string(data, "model", settings.model, unusable);
    read_bool(data, "streaming", settings.streaming, unusable);
    read_nullable(data, "temperature", settings.temperature, number_of, unusable);
    read_nullable(data, "max_tokens", settings.max_tokens, integer_of, unusable);
    read_double(data, "request_timeout", settings.request_timeout, unusable);
    read_integer(data, "context_window", settings.context_window, unusable);
    // Corrections of range are silent, here and below, because `unusable` lists wrong types only:
    // a stored -5 becomes 0 without a warning.
    if (settings.context_window < 0) settings.context_window = 0;
    read_double(data, "command_timeout", settings.command_timeout, unusable);
    // The reader accepts any number, so zero, negative and non-finite values are caught here,
    // after it.
    if (!(std::isfinite(settings.command_timeout) && settings.command_timeout > 0)) {
        settings.command_timeout = DEFAULT_COMMAND_TIMEOUT;  // zero would mean no limit at all
    }
    read_integer(data, "checkpoint_max_mb", settings.checkpoint_max_mb, unusable);
    // Zero does not switch this limit off: 0 or less means the default, and the same holds for the
    // days below.
    if (settings.checkpoint_max_mb <= 0) settings.checkpoint_max_mb = DEFAULT_CHECKPOINT_MAX_MB;
    read_integer(data, "checkpoint_max_days", settings.checkpoint_max_days, unusable);
    if (settings.checkpoint_max_days <= 0) settings.checkpoint_max_days = DEFAULT_CHECKPOINT_MAX_DAYS;
    if (auto it = data.find("system_prompt_override"); it != data.end()) {
        if (it->is_string()) {
            settings.system_prompt_override = it->get<std::string>();
        } else if (!it->is_null()) {
            unusable.emplace_back("system_prompt_override");
        }
    }
    read_string(data, "theme", settings.theme, unusable);
    // How tool calls travel; an unknown text means auto.
    if (auto it = data.find("tool_protocol"); it != data.end()) {
        if (it->is_string()) {
            settings.tool_protocol = from_value<ToolProtocol>(it->get<std::string>());
        } else if (!it->is_null()) {
            unusable.emplace_back("tool_protocol");
        }
        data.erase(it);
    }
    if (auto it = data.find("command_sandbox"); it != data.end()) {
        // Unknown text makes command_sandbox_mode_from return nullopt, so the default mode stays
        // and nothing is reported.
        if (!it->is_string()) {
            if (!it->is_null()) unusable.emplace_back("command_sandbox");
        } else if (auto mode = command_sandbox_mode_from(it->get<std::string>())) {
            settings.command_sandbox = *mode;
        }
        data.erase(it);
    }

    // Read before the loop over leftover keys, which adds to the same map; assigning it afterwards
    // would throw those additions away.
    if (auto it = data.find("extra"); it != data.end()) {
        if (it->is_object()) {
            if (!it->empty()) settings.extra = *it;
        } else {
            unusable.emplace_back("extra");
        }
    }
    // Checks after edits: a map of project root to command.
    if (auto it = data.find("check_commands"); it != data.end() && !it->is_null()) {
        // All or nothing: one command that is not a string rejects the whole map, and the key is
        // reported once.
        bool usable = it->is_object();
        if (usable) {
            for (auto entry = it->begin(); entry != it->end(); ++entry) usable = usable && entry->is_string();
        }
        if (usable) {
            for (auto entry = it->begin(); entry != it->end(); ++entry) {
                settings.check_commands[entry.key()] = entry->get<std::string>();
            }
        } else {
            unusable.emplace_back("check_commands");
        }
    }
    // Keys that were read above but are still in `data`. The ones erased after reading are left
    // out on purpose. A new field must either be erased or be listed here, or its value also lands
    // in `extra` and is saved there a second time.
    static const char* const known[] = {"endpoint",        "api_key",
                                        "model",           "streaming",
                                        "temperature",     "max_tokens",
                                        "request_timeout", "system_prompt_override",
                                        "theme",           "extra",
                                        "context_window",  "command_timeout",
                                        "checkpoint_max_mb", "checkpoint_max_days",
                                        "check_commands"};
    for (auto it = data.begin(); it != data.end(); ++it) {
        bool is_known = false;
        for (const char* key : known) is_known = is_known || it.key() == key;
        // Unrecognised keys survive a load and save: a top-level "foo": 1 becomes extra["foo"] =
        // 1, and to_dict writes it inside "extra". It replaces an entry of the same name that
        // "extra" already held.
        if (!is_known) settings.extra[it.key()] = it.value();
    }
    return settings;
}

// A settings file larger than this is not read: it cannot be ours.
constexpr std::size_t MAX_SETTINGS_BYTES = 16u << 20;

// `text` counts only when `error` is 0 and `too_large` is false; an empty text alone proves
// nothing, since an empty file gives one too.
struct FileText {
    std::string text;
    int error = 0;          // errno of a failed open or read
    bool too_large = false;
};

FileText read_settings_text(const fs::path& path) {
    FileText result;
    // One byte more than the limit is requested, which tells a file of exactly 16777216 bytes
    // (accepted) from a longer one without reading the rest.
    result.error = read_prefix(path, MAX_SETTINGS_BYTES + 1, result.text);
    if (result.text.size() > MAX_SETTINGS_BYTES) {
        result.too_large = true;
        result.text.clear();
    }
    return result;
}

// Keeps `text` (the damaged settings) next to the settings file as
// settings.json.damaged-<time>, readable by its owner only, as it may hold
// the key. A copy with the same content made at an earlier start is reused.
std::optional<fs::path> keep_damaged_copy(const fs::path& file, const std::string& text) {
    const std::string prefix = file.filename().string() + ".damaged-";
    std::error_code ec;
    // The error_code overloads keep a folder that cannot be listed from throwing; the search just
    // ends and a new copy is made.
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !it->is_regular_file(ec)) continue;
        // Comparing sizes first means that only files of the same length are read in full.
        if (it->file_size(ec) != text.size() || ec) continue;
        const FileText earlier = read_settings_text(it->path());
        if (earlier.error == 0 && !earlier.too_large && earlier.text == text) return it->path();
    }
    const std::string stamp = utc_stamp();
    // Copies made with the same time stamp get "-2", "-3" and so on up to "-100". Only a name
    // already in use leads to another attempt; any other error gives up.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        fs::path copy = file.parent_path() / (prefix + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : ""));
        // O_EXCL refuses an existing name, symbolic links included, so no earlier copy is
        // overwritten. The mode applies from creation, so the text is at no moment readable by
        // others.
        UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        // Flushed to disk before success is reported, because the next save replaces the damaged
        // file and leaves this copy as the only record of it.
        const bool ok = atomic_file::write_all(fd.get(), text) == 0 && ::fsync(fd.get()) == 0;
        // release hands over the descriptor so that UniqueFd does not close it a second time. The
        // close stands first in the condition, so it also runs after a failed write, and its own
        // error counts as a failed copy.
        if (::close(fd.release()) != 0 || !ok) {
            ::unlink(copy.c_str());
            return std::nullopt;
        }
        return copy;
    }
    return std::nullopt;
}

// Writes `text` to `target` atomically. The file is readable and writable by
// its owner only: it may hold the API key when no credential store is
// available. A linked settings file is written through to the link's target.
void write_file_atomically(const fs::path& target, const std::string& text) {
    atomic_file::Options options;
    options.mode = 0600;
    options.exact_mode = true;
    atomic_file::write(target, text, options);
}

}  // namespace

const std::vector<std::string> DEFAULT_MODELS = {"bvk-small", "bvk-large"};

// Used by Settings::system_prompt when there is no override or the override is blank.
const std::string DEFAULT_SYSTEM_PROMPT =
    "You are Brenvik Studio Agent, an expert autonomous software engineer running inside Brenvik Studio Qt. "
    "You are project-aware: inspect the project (read files, list directories, search) before editing. "
    "Plan large or risky tasks before acting. "
    "Make minimal, correct, well-typed changes that fit the existing code style. "
    "Request approval for risky actions (installing dependencies, destructive file or git operations, "
    "running shell/docker/deploy/wallet commands). "
    "Never destroy files or deploy without explicit approval. "
    "Never expose, log, or echo secrets, API keys, or wallet keys. "
    "Prefer using the provided tools over guessing. "
    "Explain what you changed and why.";

// These texts are the stored form of the enum: changing one makes from_value miss it in existing
// files and fall back. The returned references stay valid, as the strings are static.
const std::string& value(ProviderKind kind) {
    static const std::string brenvik = "brenvik";
    static const std::string openai = "openai";
    static const std::string ollama = "ollama";
    switch (kind) {
        case ProviderKind::OPENAI: return openai;
        case ProviderKind::OLLAMA: return ollama;
        case ProviderKind::BRENVIK: break;
    }
    return brenvik;
}

const std::string& value(CommandSandboxMode mode) {
    static const std::string names[] = {"auto", "required", "off"};
    // Indexed by the enumerator's number, so the names must stay in the enum's numeric order,
    // starting at 0.
    return names[static_cast<int>(mode)];
}

// Compares with the output of value, so both directions share one set of names. The match is
// exact: "Off" gives nullopt. A new mode must be added to this list to be readable.
std::optional<CommandSandboxMode> command_sandbox_mode_from(std::string_view text) {
    for (CommandSandboxMode mode : {CommandSandboxMode::AUTO, CommandSandboxMode::REQUIRED, CommandSandboxMode::OFF}) {
        if (text == value(mode)) return mode;
    }
    return std::nullopt;
}

// The match is case-sensitive, so "OpenAI" is not recognised and becomes BRENVIK.
template <> ProviderKind from_value<ProviderKind>(std::string_view text) {
    for (ProviderKind kind : {ProviderKind::BRENVIK, ProviderKind::OPENAI, ProviderKind::OLLAMA}) {
        if (text == value(kind)) return kind;
    }
    return ProviderKind::BRENVIK;
}

const std::string& value(ToolProtocol protocol) {
    static const std::string automatic = "auto";
    static const std::string native = "native";
    static const std::string text = "text";
    switch (protocol) {
        case ToolProtocol::NATIVE: return native;
        case ToolProtocol::TEXT: return text;
        case ToolProtocol::AUTO: break;
    }
    return automatic;
}

// Works as for ProviderKind, with AUTO as the fallback: "Native" with a capital letter means AUTO.
template <> ToolProtocol from_value<ToolProtocol>(std::string_view text) {
    for (ToolProtocol protocol : {ToolProtocol::AUTO, ToolProtocol::NATIVE, ToolProtocol::TEXT}) {
        if (text == value(protocol)) return protocol;
    }
    return ToolProtocol::AUTO;
}

// The first entry is the endpoint that a default-constructed Settings uses.
const std::vector<EndpointPreset> ENDPOINT_PRESETS = {
    {POOL_ENDPOINT, ProviderKind::BRENVIK},
    {"http://localhost:8000/v1", ProviderKind::BRENVIK},
    {"https://api.brenvik.example/v1", ProviderKind::BRENVIK},
    {"http://localhost:11434/v1", ProviderKind::OLLAMA},
};

const std::vector<EcosystemLink> ECOSYSTEM_LINKS = {
    {"Brenvik Home", "https://brenvik.example/"},
    {"Compute Pool", "https://pool.brenvik.example/"},
    {"Wallet", "https://wallet.brenvik.example/"},
    {"Brenvik Chat", "https://chat.brenvik.example/"},
    {"Training", "https://train.brenvik.example/"},
};

// ---------------------------------------------------------------- Paths

void set_app_data_locator(std::function<std::string()> locator) {
    // Paths::resolve calls the locator under this mutex, so a replacement waits for a running call
    // to end. Installing an empty function brings back the platform rules.
    std::lock_guard<std::mutex> lock(locator_mutex());
    locator_slot() = std::move(locator);
}

Paths Paths::resolve() {
    std::string answer;
    {
        // Held during the call as well, so a locator must not itself call resolve or
        // set_app_data_locator: std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(locator_mutex());
        if (locator_slot()) {
            try {
                answer = locator_slot()();
            } catch (...) {
                // A locator that throws is treated like one with no answer, and the platform rules
                // decide.
                answer.clear();
            }
        }
    }
    if (answer.empty()) return Paths{fallback_app_data_dir()};
    // Before the application carries its identity the answer is the bare
    // per-user data directory; afterwards it already ends in our names.
    fs::path dir(answer);
    // For example, /home/u/.local/share does not contain APP_NAME and gets both names appended,
    // while an answer that contains it is used unchanged.
    if (answer.find(APP_NAME) == std::string::npos) dir = dir / ORG_NAME / APP_NAME;
    return Paths{dir};
}

// Creates the folder when it is missing and throws when that fails or something other than a
// folder has the name. The mode of an existing folder is left alone; restrict_access deals with
// that.
const Paths& Paths::ensure() const {
    std::error_code ec;
    if (!fs::exists(app_data_dir, ec)) {
        // Parents get the usual mode; the folder itself holds every chat and
        // possibly the key, so only its owner may enter it.
        if (app_data_dir.has_parent_path()) fs::create_directories(app_data_dir.parent_path(), ec);
        if (ec) throw_os_error(ec.value(), os_error_text(ec.value(), app_data_dir.parent_path().string()));
        // EEXIST is accepted because another process may create the folder between the test above
        // and this call; the check below then makes sure that it is a folder.
        if (::mkdir(app_data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw_os_error(errno, os_error_text(errno, app_data_dir.string()));
        }
    }
    if (!fs::is_directory(app_data_dir, ec)) throw_os_error(ENOTDIR, os_error_text(ENOTDIR, app_data_dir.string()));
    return *this;
}

// A best effort that does not throw for a missing folder or a failed chmod, so it can run before
// the folder exists.
const Paths& Paths::restrict_access() const {
    struct stat info {};
    if (::stat(app_data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return *this;
    // Acts only when group or others have some access, and keeps the owner's bits as they are:
    // 0755 becomes 0700 and 0550 becomes 0500.
    if ((info.st_mode & 077) != 0 && ::chmod(app_data_dir.c_str(), info.st_mode & 0700) != 0) {
        config_log()->warn("could not make {} private: {}", app_data_dir.string(), std::strerror(errno));
    }
    return *this;
}

// These four only join names; they neither create nor check anything on disk.
fs::path Paths::config_path() const { return app_data_dir / CONFIG_FILENAME; }
fs::path Paths::db_path() const { return app_data_dir / DB_FILENAME; }
fs::path Paths::snapshots_dir() const { return app_data_dir / "snapshots"; }
fs::path Paths::logs_dir() const { return app_data_dir / "logs"; }

// ---------------------------------------------------------------- Settings

Settings::Settings() : endpoint(POOL_ENDPOINT) {}

std::string Settings::system_prompt() const {
    if (system_prompt_override) {
        // An override made only of white space counts as none. The view points into the override,
        // so the result is returned as a new string.
        const std::string_view text = trim_ascii(*system_prompt_override);
        if (!text.empty()) return std::string(text);
    }
    return DEFAULT_SYSTEM_PROMPT;
}

namespace {
std::string endpoint_base(const std::string& endpoint) {
    const auto last = endpoint.find_last_not_of('/');
    return last == std::string::npos ? std::string() : endpoint.substr(0, last + 1);
}
}  // namespace

std::string Settings::chat_completions_url() const { return endpoint_base(endpoint) + "/chat/completions"; }
std::string Settings::models_url() const { return endpoint_base(endpoint) + "/models"; }

// The map that save writes, with the API key in plain text; redacted_dict is the form for showing.
// The key names must match those that settings_from reads.
Json Settings::to_dict() const {
    Json out = Json::object();
    out["endpoint"] = endpoint;
    out["api_key"] = api_key;
    out["model"] = model;
    out["provider_kind"] = value(provider_kind);
    out["streaming"] = streaming;
    // An unset value is written as null, not left out, because a missing key would bring back the
    // default on the next load.
    out["temperature"] = temperature ? Json(*temperature) : Json(nullptr);
    out["max_tokens"] = max_tokens ? Json(*max_tokens) : Json(nullptr);
    out["request_timeout"] = request_timeout;
    out["command_timeout"] = command_timeout;
    out["system_prompt_override"] = system_prompt_override ? Json(*system_prompt_override) : Json(nullptr);
    out["autonomy_level"] = value(autonomy_level);
    out["theme"] = theme;
    // Anything but an object is written as an empty one, since settings_from would report it as
    // unusable on the next load.
    out["extra"] = extra.is_object() ? extra : Json::object();
    out["context_window"] = context_window;
    out["checkpoint_max_mb"] = checkpoint_max_mb;
    out["checkpoint_max_days"] = checkpoint_max_days;
    out["tool_protocol"] = value(tool_protocol);
    out["command_sandbox"] = value(command_sandbox);
    // Checks after edits, only once the user chose one (older files stay as they were).
    if (!check_commands.empty()) {
        out["check_commands"] = Json::object();
        for (const auto& [root, command] : check_commands) out["check_commands"][root] = command;
    }
    return out;
}

Json Settings::redacted_dict() const {
    Json out = to_dict();
    // An empty key stays empty, so a reader can still tell "none set" from "hidden". The result is
    // not meant for from_dict, which would take "***" as the key itself.
    if (!api_key.empty()) out["api_key"] = "***";
    return out;
}

// Applies the same defaults and range corrections as load, but drops the list of unusable keys and
// does not touch the file or the credential store.
Settings Settings::from_dict(const Json& input) {
    Unusable unusable;
    return settings_from(input, unusable);
}

Settings Settings::load(const std::optional<Paths>& paths, SettingsLoadReport* report) {
    SettingsLoadReport local;
    // Refers to the caller's report or to a throwaway one, so the code below needs no null tests.
    // It is then reset, so that a reused report keeps nothing from an earlier load.
    SettingsLoadReport& found = report != nullptr ? *report : local;
    found = SettingsLoadReport{};
    try {
        const Paths where = paths ? *paths : Paths::resolve();
        const fs::path file = where.config_path();
        std::error_code ec;
        // No file is not a problem: plain defaults, an untouched report, and no question to the
        // credential store.
        if (!fs::exists(file, ec)) return Settings();

        // Whatever goes wrong from here on, the defaults are used without
        // the stored key, and the file is kept for the user.
        const auto damaged = [&](const std::string& problem, const std::string* text) {
            // `text` is null when the content was not read, and then no copy is attempted.
            std::string line = "settings.json " + problem + "; using the default settings";
            if (text != nullptr) {
                found.damaged_copy = keep_damaged_copy(file, *text);
                line += found.damaged_copy ? "; the file was kept as " + found.damaged_copy->filename().string()
                                           : "; the file could not be copied";
            }
            found.problems.push_back(line);
            found.key_withheld = true;
            found.defaults_in_use = true;
            config_log()->warn("{}", line);
            return Settings();
        };

        // Checked before opening, as reading a pipe could block. The test follows symbolic links,
        // so a linked settings file passes.
        if (!fs::is_regular_file(file, ec)) return damaged("is not a regular file", nullptr);
        const FileText read = read_settings_text(file);
        if (read.error != 0) return damaged("could not be read (" + std::string(std::strerror(read.error)) + ")", nullptr);
        if (read.too_large) return damaged("is larger than 16 MB and was not read", nullptr);
        const auto data = json_parse(read.text);
        if (!data) return damaged("is not valid JSON (or nests deeper than 512 levels)", &read.text);
        if (!data->is_object()) return damaged("does not hold a JSON object", &read.text);

        Unusable unusable;
        Settings settings = settings_from(*data, unusable);
        // Here the file as a whole is sound, so its usable fields are kept. The copy preserves the
        // rejected values, which the next save would overwrite with defaults.
        if (!unusable.empty()) {
            found.unusable_fields = unusable;
            std::string fields;
            for (const auto& key : unusable) fields += (fields.empty() ? "" : ", ") + key;
            std::string line = "settings.json has values of the wrong type (" + fields + "); their defaults are used";
            found.damaged_copy = keep_damaged_copy(file, read.text);
            line += found.damaged_copy ? "; the file was kept as " + found.damaged_copy->filename().string()
                                       : "; the file could not be copied";
            // The key may only go to the endpoint it was saved with.
            if (std::find(unusable.begin(), unusable.end(), "endpoint") != unusable.end()) {
                // The store lookup below tests this flag. Without it the cleared key would be
                // fetched again from the store and used with the default endpoint.
                found.key_withheld = true;
                settings.api_key.clear();
                line += "; the API key is not used until the settings are saved again";
            }
            found.problems.push_back(line);
            config_log()->warn("{}", line);
        }
        // An empty key in the file is what save leaves behind when the store took the key. A key
        // found in the file wins, and the store is then not asked.
        if (settings.api_key.empty() && !found.key_withheld) {
            if (auto store = credential_store(); store && store->available()) {
                if (auto key = store->get_api_key()) settings.api_key = *key;
            }
        }
        return settings;
    } catch (const std::exception& error) {
        // Reached when finding the folder, reading or the credential store throws. The report
        // lives outside the try block, so it can still be filled in here.
        found.problems.push_back(std::string("settings not loaded, using defaults: ") + error.what());
        found.key_withheld = true;
        found.defaults_in_use = true;
        config_log()->warn("settings not loaded, using defaults: {}", error.what());
        return Settings();
    }
}

// Unlike load, this lets errors from creating the folder or writing the file reach the caller.
void Settings::save(const std::optional<Paths>& paths) const {
    const Paths where = paths ? *paths : Paths::resolve();
    where.ensure();

    // The key goes to the credential store; only where there is none (or it
    // refuses the key) does it stay in the owner-only settings file.
    Json data = to_dict();
    const auto store = credential_store();
    const bool store_ok = store && store->available();
    if (api_key.empty()) {
        // The old key has to leave the store, because load asks the store whenever the file's key
        // is empty and would bring it back.
        if (store_ok && !store->erase_api_key()) {
            config_log()->warn("could not remove the API key from the credential store");
        }
    } else if (!store_ok) {
        config_log()->debug("no credential store; the API key is kept in the owner-only settings file");
    } else if (store->set_api_key(api_key)) {
        // Blanked only after the store has accepted the key, so a refusal does not lose it. `data`
        // is a copy; the Settings object keeps its key.
        data["api_key"] = "";
    } else {
        config_log()->warn("the credential store refused the API key; it is kept in the owner-only settings file");
    }
    // Written last, once the store's answer has decided whether the key belongs in the file.
    write_file_atomically(where.config_path(), json_dumps_sorted_pretty(data));
}

}  // namespace brenvik
