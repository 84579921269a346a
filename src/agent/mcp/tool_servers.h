#pragma once
// Where the tool servers come from: the user's mcp.json in the settings
// folder and the open project's .brenvik/mcp.json. A project's servers run
// only once the user has trusted them for that project (a cloned repository
// must not start programs on open); the trust is kept per project and per
// entry, so a project that changes a command is asked about again.

#include "agent/mcp/mcp_hub.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::mcp {

class ToolServers {
public:
    explicit ToolServers(std::filesystem::path settings_dir, TransportFactory factory = default_transport);

    const std::shared_ptr<McpHub>& hub() const { return hub_; }

    // Reads both lists, hands them to the hub and, with `start`, starts what
    // may run, in the background. Problems with the files are returned (and logged).
    std::vector<std::string> load(const std::optional<std::filesystem::path>& project_root, bool start = true);
    // The open project's servers that wait for the user's trust.
    std::vector<McpServerConfig> untrusted() const;
    // Trusts the open project's servers as they are listed now and, with
    // `start`, starts them. Throws OsError when the trust cannot be kept.
    void trust_project(bool start = true);

    // Turn one of the user's servers, or one of its tools, on or off by
    // rewriting its entry in the user's mcp.json (a project's list is the
    // project's to change); the servers are then loaded again. Throws
    // InvalidArgumentError for a server the file does not list, OsError when
    // it cannot be written.
    void set_server_enabled(const std::string& name, bool enabled);
    void set_tool_offered(const std::string& server, const std::string& tool, bool offered);

    std::filesystem::path user_config() const { return settings_dir_ / "mcp.json"; }
    static std::filesystem::path project_config(const std::filesystem::path& root) {
        return root / ".brenvik" / "mcp.json";
    }

private:
    std::vector<std::string> trusted_prints(const std::string& project) const;
    void edit_user_entry(const std::string& name, const std::function<void(Json& entry)>& edit);

    std::filesystem::path settings_dir_;
    std::shared_ptr<McpHub> hub_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> project_root_;
    std::vector<McpServerConfig> servers_;  // as last loaded
};

}  // namespace brenvik::mcp
