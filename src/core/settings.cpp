#include "core/settings.h"

#include "core/credential_store.h"
#include "core/errors.h"
#include "core/logging.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <pwd.h>
#endif

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// Kept as a literal so that a Settings built during static initialisation
// in another translation unit still gets its default endpoint.
constexpr const char* POOL_ENDPOINT = "https://pool.brenvik.example/v1";

std::shared_ptr<spdlog::logger> config_log() { return logger("brenvik_studio.config"); }

std::mutex& locator_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<std::string()>& locator_slot() {
    static std::function<std::string()> locator;
    return locator;
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
#ifndef _WIN32
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
#else
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
        return fs::path(profile);
    }
#endif
    return fs::path("/");
}

// The per-platform rules used when no Qt answer is at hand.
fs::path fallback_app_data_dir() {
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
// that a file that parses never prevents start-up.
void read_string(const Json& data, const char* key, std::string& out) {
    if (auto it = data.find(key); it != data.end() && it->is_string()) out = it->get<std::string>();
}

void read_bool(const Json& data, const char* key, bool& out) {
    if (auto it = data.find(key); it != data.end() && it->is_boolean()) out = it->get<bool>();
}

void read_double(const Json& data, const char* key, double& out) {
    if (auto it = data.find(key); it != data.end() && it->is_number()) out = it->get<double>();
}

void read_integer(const Json& data, const char* key, std::int64_t& out) {
    auto it = data.find(key);
    if (it == data.end()) return;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(value);
        }
    } else if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
        // 4096.0 is still a usable token count; 12.5 or 1e30 is not.
        const double value = it->get<double>();
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e18) {
            out = static_cast<std::int64_t>(value);
        }
    }
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

// Writes `text` to `target` through a sibling temporary file and an atomic
// rename. The file is created readable and writable by its owner only: it
// may hold the API key when no credential store is available.
void write_file_atomically(const fs::path& target, const std::string& text) {
    fs::path temp = target;
    temp.replace_extension(".json.tmp");
    const std::string temp_name = temp.string();

    const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, os_error_text(errno, temp_name));

    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp_name.c_str());
        throw_os_error(error, os_error_text(error, temp_name));
    };
    // A leftover temporary file keeps its old mode through O_TRUNC.
    if (::fchmod(fd, 0600) != 0) fail(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp_name.c_str());
        throw_os_error(error, os_error_text(error, temp_name));
    }
    if (::rename(temp_name.c_str(), target.string().c_str()) != 0) {
        const int error = errno;
        ::unlink(temp_name.c_str());
        throw_os_error(error, os_error_text(error, target.string()));
    }
}

}  // namespace

const std::vector<std::string> DEFAULT_MODELS = {"bvk-small", "bvk-large"};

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

template <> ProviderKind from_value<ProviderKind>(std::string_view text) {
    for (ProviderKind kind : {ProviderKind::BRENVIK, ProviderKind::OPENAI, ProviderKind::OLLAMA}) {
        if (text == value(kind)) return kind;
    }
    return ProviderKind::BRENVIK;
}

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
    std::lock_guard<std::mutex> lock(locator_mutex());
    locator_slot() = std::move(locator);
}

Paths Paths::resolve() {
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(locator_mutex());
        if (locator_slot()) {
            try {
                answer = locator_slot()();
            } catch (...) {
                answer.clear();
            }
        }
    }
    if (answer.empty()) return Paths{fallback_app_data_dir()};
    // Before the application carries its identity the answer is the bare
    // per-user data directory; afterwards it already ends in our names.
    fs::path dir(answer);
    if (answer.find(APP_NAME) == std::string::npos) dir = dir / ORG_NAME / APP_NAME;
    return Paths{dir};
}

const Paths& Paths::ensure() const {
    std::error_code ec;
    fs::create_directories(app_data_dir, ec);
    if (ec) throw_os_error(ec.value(), os_error_text(ec.value(), app_data_dir.string()));
    if (!fs::is_directory(app_data_dir, ec)) throw_os_error(ENOTDIR, os_error_text(ENOTDIR, app_data_dir.string()));
    return *this;
}

fs::path Paths::config_path() const { return app_data_dir / CONFIG_FILENAME; }
fs::path Paths::db_path() const { return app_data_dir / DB_FILENAME; }
fs::path Paths::snapshots_dir() const { return app_data_dir / "snapshots"; }
fs::path Paths::logs_dir() const { return app_data_dir / "logs"; }

// ---------------------------------------------------------------- Settings

Settings::Settings() : endpoint(POOL_ENDPOINT) {}

std::string Settings::system_prompt() const {
    if (system_prompt_override) {
        const std::string& text = *system_prompt_override;
        constexpr const char* blanks = " \t\n\r\f\v";
        const auto first = text.find_first_not_of(blanks);
        if (first != std::string::npos) {
            const auto last = text.find_last_not_of(blanks);
            return text.substr(first, last - first + 1);
        }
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

Json Settings::to_dict() const {
    Json out = Json::object();
    out["endpoint"] = endpoint;
    out["api_key"] = api_key;
    out["model"] = model;
    out["provider_kind"] = value(provider_kind);
    out["streaming"] = streaming;
    out["temperature"] = temperature;
    out["max_tokens"] = max_tokens;
    out["request_timeout"] = request_timeout;
    out["command_timeout"] = command_timeout;
    out["system_prompt_override"] = system_prompt_override ? Json(*system_prompt_override) : Json(nullptr);
    out["autonomy_level"] = value(autonomy_level);
    out["theme"] = theme;
    out["extra"] = extra.is_object() ? extra : Json::object();
    out["context_window"] = context_window;
    return out;
}

Json Settings::redacted_dict() const {
    Json out = to_dict();
    if (!api_key.empty()) out["api_key"] = "***";
    return out;
}

Settings Settings::from_dict(const Json& input) {
    Settings settings;
    if (!input.is_object()) return settings;
    Json data = input;
    data.erase("api_key_redacted");

    if (auto it = data.find("provider_kind"); it != data.end()) {
        settings.provider_kind =
            it->is_string() ? from_value<ProviderKind>(it->get<std::string>()) : ProviderKind::BRENVIK;
        data.erase(it);
    }
    if (auto it = data.find("autonomy_level"); it != data.end()) {
        settings.autonomy_level =
            it->is_string() ? autonomy_from_value(it->get<std::string>()) : AutonomyLevel::SUGGEST;
        data.erase(it);
    }

    read_string(data, "endpoint", settings.endpoint);
    read_string(data, "api_key", settings.api_key);
    read_string(data, "model", settings.model);
    read_bool(data, "streaming", settings.streaming);
    read_double(data, "temperature", settings.temperature);
    read_integer(data, "max_tokens", settings.max_tokens);
    read_double(data, "request_timeout", settings.request_timeout);
    read_integer(data, "context_window", settings.context_window);
    if (settings.context_window < 0) settings.context_window = 0;
    read_double(data, "command_timeout", settings.command_timeout);
    if (!(std::isfinite(settings.command_timeout) && settings.command_timeout > 0)) {
        settings.command_timeout = DEFAULT_COMMAND_TIMEOUT;  // zero would mean no limit at all
    }
    if (auto it = data.find("system_prompt_override"); it != data.end() && it->is_string()) {
        settings.system_prompt_override = it->get<std::string>();
    }
    read_string(data, "theme", settings.theme);

    if (auto it = data.find("extra"); it != data.end() && it->is_object() && !it->empty()) {
        settings.extra = *it;
    }
    static const char* const known[] = {"endpoint",        "api_key",
                                        "model",           "streaming",
                                        "temperature",     "max_tokens",
                                        "request_timeout", "system_prompt_override",
                                        "theme",           "extra",
                                        "context_window", "command_timeout"};
    for (auto it = data.begin(); it != data.end(); ++it) {
        bool is_known = false;
        for (const char* key : known) is_known = is_known || it.key() == key;
        if (!is_known) settings.extra[it.key()] = it.value();
    }
    return settings;
}

Settings Settings::load(const std::optional<Paths>& paths) {
    try {
        const Paths where = paths ? *paths : Paths::resolve();
        const fs::path file = where.config_path();
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return Settings();
        const auto text = read_text_file(file);
        if (!text) return Settings();
        const auto data = json_parse(*text);
        if (!data || !data->is_object()) return Settings();
        Settings settings = from_dict(*data);
        if (settings.api_key.empty()) {
            if (auto store = credential_store(); store && store->available()) {
                if (auto key = store->get_api_key()) settings.api_key = *key;
            }
        }
        return settings;
    } catch (const std::exception& error) {
        config_log()->debug("settings not loaded, using defaults: {}", error.what());
        return Settings();
    }
}

void Settings::save(const std::optional<Paths>& paths) const {
    const Paths where = paths ? *paths : Paths::resolve();
    where.ensure();

    // The key goes to the credential store; only where there is none (or it
    // refuses the key) does it stay in the owner-only settings file.
    Json data = to_dict();
    const auto store = credential_store();
    const bool store_ok = store && store->available();
    if (api_key.empty()) {
        if (store_ok && !store->erase_api_key()) {
            config_log()->warn("could not remove the API key from the credential store");
        }
    } else if (!store_ok) {
        config_log()->debug("no credential store; the API key is kept in the owner-only settings file");
    } else if (store->set_api_key(api_key)) {
        data["api_key"] = "";
    } else {
        config_log()->warn("the credential store refused the API key; it is kept in the owner-only settings file");
    }
    write_file_atomically(where.config_path(), json_dumps_sorted_pretty(data));
}

}  // namespace brenvik
