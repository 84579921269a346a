/*
 * Merges the user's and the open project's lists of tool servers, gives the result to the hub with
 * a test for trust, and rewrites the files that hold the user's choices. Everything goes through
 * load(): trusting a project or editing an entry first writes to disk and then loads again, so the
 * files decide what the hub gets. mutex_ guards the remembered project and server list, and is not
 * held while files are read or written or the hub is called.
 */
#include "agent/mcp/tool_servers.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/read_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace brenvik::mcp {

namespace {

const std::shared_ptr<spdlog::logger>& servers_log() {
    static const auto instance = logger("brenvik_studio.mcp");
    return instance;
}

constexpr const char* TRUST_FILE = "mcp-trust.json";
constexpr std::size_t MAX_TRUST_BYTES = 4 * 1024 * 1024;

// A trust file that cannot be read, does not parse or is not an object counts as empty, so no
// project's entry is trusted through it.
Json read_trust(const std::filesystem::path& file) {
    std::string text;
    if (read_prefix(file, MAX_TRUST_BYTES, text) != 0) return Json::object();
    std::optional<Json> parsed = json_parse(text);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

ToolServers::ToolServers(std::filesystem::path settings_dir, TransportFactory factory)
    : settings_dir_(std::move(settings_dir)), hub_(std::make_shared<McpHub>(std::move(factory))) {}

// The file maps a project's path to an array of fingerprints. An unknown project or a value of
// another type gives an empty list, and items that are not strings are skipped.
std::vector<std::string> ToolServers::trusted_prints(const std::string& project) const {
    const Json trust = read_trust(settings_dir_ / TRUST_FILE);
    std::vector<std::string> prints;
    const Json list = trust.value(project, Json::array());
    if (!list.is_array()) return prints;
    for (const Json& print : list) {
        if (print.is_string()) prints.push_back(print.get<std::string>());
    }
    return prints;
}

std::vector<std::string> ToolServers::load(const std::optional<std::filesystem::path>& project_root, bool start) {
    McpConfigReading user = load_mcp_config(user_config(), settings_dir_, false);
    std::vector<std::string> problems = std::move(user.problems);
    std::vector<McpServerConfig> servers = std::move(user.servers);
    std::vector<std::string> prints;
    if (project_root) {
        McpConfigReading project = load_mcp_config(project_config(*project_root), *project_root, true);
        problems.insert(problems.end(), project.problems.begin(), project.problems.end());
        for (McpServerConfig& server : project.servers) {
            // The user's entry of a name wins over a project's.
            const bool taken = std::any_of(servers.begin(), servers.end(),
                                           [&](const McpServerConfig& other) { return other.name == server.name; });
            if (taken) {
                problems.push_back("The project's tool server \"" + server.name +
                                   "\" has the name of one of yours; it was left out.");
                continue;
            }
            servers.push_back(std::move(server));
        }
        // The key is the path's exact text, the same that trust_project() writes; another spelling
        // of the same folder finds no trust.
        prints = trusted_prints(project_root->string());
    }
    for (const std::string& problem : problems) servers_log()->warn("{}", problem);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        project_root_ = project_root;
        // Copied here because the list itself is moved into the hub below.
        servers_ = servers;
    }
    // The test refers to the local prints, so it may be called only while load() is running.
    hub_->configure(std::move(servers), [&prints](const McpServerConfig& server) {
        return std::find(prints.begin(), prints.end(), server.fingerprint()) != prints.end();
    });
    if (start) hub_->start_in_background();
    return problems;
}

std::vector<McpServerConfig> ToolServers::untrusted() const {
    // The hub is asked before the lock is taken. A name it reports that is no longer in servers_
    // simply drops out.
    std::vector<std::string> names;
    for (const McpServerStatus& status : hub_->status()) {
        if (status.state == McpState::UNTRUSTED) names.push_back(status.name);
    }
    std::vector<McpServerConfig> waiting;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const McpServerConfig& server : servers_) {
        if (std::find(names.begin(), names.end(), server.name) != names.end()) waiting.push_back(server);
    }
    return waiting;
}

void ToolServers::trust_project(bool start) {
    std::optional<std::filesystem::path> root;
    std::vector<std::string> prints;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = project_root_;
        // Takes the entries as last loaded, not as the file reads now. If one was edited since,
        // the load at the end computes another fingerprint for it and it stays untrusted.
        for (const McpServerConfig& server : servers_) {
            if (server.from_project) prints.push_back(server.fingerprint());
        }
    }
    if (!root) return;
    Json trust = read_trust(settings_dir_ / TRUST_FILE);
    // Replaces this project's whole list and leaves other projects alone, so fingerprints of
    // entries since removed or changed are dropped.
    trust[root->string()] = prints;
    atomic_file::Options options;
    options.mode = 0600;
    options.exact_mode = true;
    atomic_file::write(settings_dir_ / TRUST_FILE, json_dumps_sorted_pretty(trust), options);
    load(root, start);
}

void ToolServers::edit_user_entry(const std::string& name, const std::function<void(Json& entry)>& edit) {
    std::string text;
    if (const int code = read_prefix(user_config(), MAX_TRUST_BYTES, text); code != 0) {
        throw OsError(user_config().string() + " could not be read", code);
    }
    std::optional<Json> file = json_parse(text);
    // The order matters: [] on a missing key would insert it, so each level is tested before it is
    // entered.
    if (!file || !file->is_object() || !file->contains("mcpServers") || !(*file)["mcpServers"].is_object() ||
        !(*file)["mcpServers"].contains(name) || !(*file)["mcpServers"][name].is_object()) {
        throw InvalidArgumentError("mcp.json lists no tool server \"" + name + "\"");
    }
    edit((*file)["mcpServers"][name]);
    // The user's own order of entries and keys stays.
    atomic_file::write(user_config(), file->dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        root = project_root_;
    }
    // Starts servers too, by load()'s default. The problems it returns are dropped here, but
    // load() has logged them.
    load(root);
}

void ToolServers::set_server_enabled(const std::string& name, bool enabled) {
    edit_user_entry(name, [enabled](Json& entry) {
        entry["enabled"] = enabled;
        // Leaves a single switch in the entry, so an older "disabled" cannot contradict the new
        // value.
        entry.erase("disabled");
    });
}

void ToolServers::set_tool_offered(const std::string& server, const std::string& tool, bool offered) {
    edit_user_entry(server, [&](Json& entry) {
        // An absent key appears here as null; the next line turns that, or any other wrong type,
        // into an object.
        Json& tools = entry["tools"];
        if (!tools.is_object()) tools = Json::object();
        const auto names = [&tools](const char* key) -> Json& {
            Json& list = tools[key];
            if (!list.is_array()) list = Json::array();
            return list;
        };
        Json& exclude = names("exclude");
        // Every copy of the name is removed before one may be added, so turning a tool off twice
        // lists it once.
        exclude.erase(std::remove(exclude.begin(), exclude.end(), Json(tool)), exclude.end());
        if (!offered) exclude.push_back(tool);
        Json& include = names("include");
        // A name is added only to an include list that already has some: offering b with ["a"]
        // gives ["a", "b"], while an empty list gets nothing. Turning a tool off leaves include as
        // it is.
        if (offered && !include.empty() && std::find(include.begin(), include.end(), Json(tool)) == include.end()) {
            include.push_back(tool);
        }
        if (include.empty()) tools.erase("include");
        if (exclude.empty()) tools.erase("exclude");
        if (tools.empty()) entry.erase("tools");
    });
}

}  // namespace brenvik::mcp
