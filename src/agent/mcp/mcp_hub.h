#pragma once
// The tool servers of the application and of the open project: starts them
// in the background, knows their state and tools, offers the tools to the
// model under their mcp__<server>__<tool> names and routes calls to them.
// Thread-safe: the window asks for state while a turn calls a tool.

#include "agent/mcp/mcp_config.h"
#include "agent/mcp/mcp_session.h"
#include "core/json.h"
#include "core/records.h"

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::mcp {

enum class McpState { DISABLED, UNTRUSTED, STARTING, READY, FAILED };
std::string value(McpState state);  // "disabled", "not trusted", "starting", "ready", "failed"

struct McpServerStatus {
    std::string name;
    McpState state = McpState::STARTING;
    std::string error;  // why it failed
    std::vector<McpTool> tools;
    std::string launch;  // the command line or URL
    bool from_project = false;
    std::vector<std::string> log;  // its last lines of standard error

    // "ready with 3 tools", "failed: The server exited (code 1)", ...
    std::string summary() const;
};

using TransportFactory = std::function<std::unique_ptr<McpTransport>(const McpServerConfig&)>;
// The transport a server's entry asks for (a child process or HTTP).
std::unique_ptr<McpTransport> default_transport(const McpServerConfig& config);

class McpHub {
public:
    explicit McpHub(TransportFactory factory = default_transport);
    ~McpHub();  // stops every server
    McpHub(const McpHub&) = delete;
    McpHub& operator=(const McpHub&) = delete;

    // Replaces the servers. One whose entry is unchanged keeps running; the
    // others that ran are stopped in the background. A project's server runs
    // only when `trusted` says so; the others wait as UNTRUSTED.
    void configure(std::vector<McpServerConfig> servers,
                   const std::function<bool(const McpServerConfig&)>& trusted = {});
    // Starts each enabled, trusted server that is not running, each on a
    // thread of its own; returns at once.
    void start_in_background();
    // Waits until no server is starting, at most `seconds`; true when none is.
    bool wait_until_started(double seconds) const;
    // Stops a server and starts it again (a project's server only when trusted).
    void restart(const std::string& name);
    void stop_all();

    std::vector<McpServerStatus> status() const;
    // Every ready server's offered tools in the function-tool form of the
    // catalogue, names as the model sees them. With `max_chars`, whole
    // servers are taken, the most recently used first, while their schemas
    // fit; those left out are named in `left_out`.
    Json tool_schemas(std::size_t max_chars = std::numeric_limits<std::size_t>::max(),
                      std::vector<std::string>* left_out = nullptr) const;
    // True the first time these servers are left out (the user is told once).
    bool first_time_left_out(const std::vector<std::string>& servers);
    // "# Tool servers" with each ready server's instructions under its name;
    // empty when none has any.
    std::string instructions() const;
    bool offers(const std::string& model_name) const;
    // The server marked the tool as changing nothing.
    bool read_only(const std::string& model_name) const;
    // Runs the tool on its server; never throws. A server that breaks is
    // marked FAILED with the reason.
    ToolResult call(const std::string& model_name, const Json& arguments, const CancelCheck& cancel = {},
                    const ProgressFn& progress = {});
    // The values of every server's entry that must be masked in logs and results.
    std::vector<std::string> secrets() const;

private:
    struct Server;
    void start(const std::shared_ptr<Server>& server);
    static void stop_together(const std::vector<std::shared_ptr<Server>>& servers);
    // Under mutex_.
    void stop_later(std::vector<std::shared_ptr<Server>> servers);
    void add_routes(const std::shared_ptr<Server>& server);
    void drop_routes(const std::shared_ptr<Server>& server);

    TransportFactory factory_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Server>> servers_;
    // model name -> server and the server's own tool name
    std::map<std::string, std::pair<std::shared_ptr<Server>, std::string>> routes_;
    std::vector<std::thread> stoppers_;
    std::vector<std::string> told_left_out_;  // servers that were configured away, going
};

}  // namespace brenvik::mcp
