/*
 * Keeps the configured tool servers running and routes the model's tool calls to them. configure
 * builds the server list, start_in_background gives each waiting server a thread that opens its
 * session, and a successful start enters the offered tools in routes_, where call finds server and
 * tool. Two locks divide the shared state: a server's io covers its session for the whole of a
 * start or call, the hub's mutex_ covers state, tools and routes for short moments. io is taken
 * before mutex_; waiting for io or a start thread while holding mutex_ could deadlock.
 */
#include "agent/mcp/mcp_hub.h"

#include "agent/mcp/mcp_http_transport.h"
#include "agent/mcp/mcp_stdio_transport.h"
#include "core/logging.h"
#include "core/redact.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace brenvik::mcp {

namespace {

const std::shared_ptr<spdlog::logger>& hub_log() {
    static const auto instance = logger("brenvik_studio.mcp");
    return instance;
}

}  // namespace

std::string value(McpState state) {
    switch (state) {
        case McpState::DISABLED: return "disabled";
        case McpState::UNTRUSTED: return "not trusted";
        case McpState::STARTING: return "starting";
        case McpState::READY: return "ready";
        case McpState::FAILED: return "failed";
    }
    return "failed";
}

std::string McpServerStatus::summary() const {
    switch (state) {
        case McpState::READY: {
            const auto offered =
                static_cast<std::size_t>(std::count_if(tools.begin(), tools.end(), [](const McpTool& t) { return t.offered; }));
            std::string text = "ready with " + std::to_string(offered) + (offered == 1 ? " tool" : " tools");
            if (offered < tools.size()) text += " (" + std::to_string(tools.size() - offered) + " turned off)";
            return text;
        }
        case McpState::FAILED: return "failed: " + error;
        default: return value(state);
    }
}

std::unique_ptr<McpTransport> default_transport(const McpServerConfig& config) {
    if (config.is_http()) return make_http_transport(config);
    return std::make_unique<McpStdioTransport>(config);
}

// Held by shared_ptr: the start thread, a running call and a stopper each keep it alive after
// configure has taken it off the list.
struct McpHub::Server {
    // Filled before the server is shared and not written afterwards, so it is read without a lock.
    McpServerConfig config;
    // Serialises the conversation with the server.
    std::mutex io;
    // Under io; empty until a start succeeds and again after a failure or stop.
    std::unique_ptr<McpSession> session;
    std::thread starter;
    std::atomic<bool> stopping{false};
    // Under the hub's mutex.
    McpState state = McpState::STARTING;
    std::string error;
    std::vector<McpTool> tools;
    std::string instructions;
    std::vector<std::string> log;
    Clock::time_point last_used{};  // of its last call; never: the epoch

    // Ends the start-up and the conversation; waits for both.
    void stop() {
        // The flag makes a start in progress give up. The join comes before io is taken, because
        // the start thread needs io itself and would wait for this one. Clearing the flag at the
        // end lets restart start the server again.
        stopping = true;
        if (starter.joinable()) starter.join();
        std::lock_guard<std::mutex> lock(io);
        session.reset();
        stopping = false;
    }
};

// One thread for each server, so the waits overlap instead of adding up.
void McpHub::stop_together(const std::vector<std::shared_ptr<Server>>& servers) {
    std::vector<std::thread> threads;
    for (const auto& server : servers) threads.emplace_back([server] { server->stop(); });
    for (std::thread& thread : threads) thread.join();
}

McpHub::McpHub(TransportFactory factory) : factory_(std::move(factory)) {}

McpHub::~McpHub() { stop_all(); }

// Builds the new list, taking over running servers whose entry is the same, and only marks the
// rest for a start; start_in_background does that. trusted is called with mutex_ held, so it must
// not call back into the hub. A failed server is not taken over, so configuring again gives it a
// fresh attempt.
void McpHub::configure(std::vector<McpServerConfig> servers,
                       const std::function<bool(const McpServerConfig&)>& trusted) {
    std::vector<std::shared_ptr<Server>> kept;
    std::vector<std::shared_ptr<Server>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Server>> old = servers_;
    for (McpServerConfig& config : servers) {
        McpState wanted = McpState::STARTING;
        if (!config.enabled) wanted = McpState::DISABLED;
        else if (config.from_project && !(trusted && trusted(config))) wanted = McpState::UNTRUSTED;
        // A server whose entry is unchanged and that may still run goes on running.
        const auto same = std::find_if(old.begin(), old.end(), [&](const std::shared_ptr<Server>& server) {
            return server && server->config.fingerprint() == config.fingerprint() &&
                   server->config.from_project == config.from_project && server->config.timeout == config.timeout &&
                   server->config.include == config.include && server->config.exclude == config.exclude &&
                   server->config.headers == config.headers &&
                   (server->state == McpState::STARTING || server->state == McpState::READY) &&
                   wanted == McpState::STARTING;
        });
        if (same != old.end()) {
            // The move leaves a null in old, so no other entry can claim this server and the loop
            // below does not stop it.
            kept.push_back(std::move(*same));
            continue;
        }
        auto server = std::make_shared<Server>();
        server->state = wanted;
        server->config = std::move(config);
        kept.push_back(std::move(server));
    }
    for (auto& server : old) {
        if (server) gone.push_back(std::move(server));
    }
    servers_ = std::move(kept);
    // Routes go at once, so no new call finds a server that is about to stop.
    for (const auto& server : gone) drop_routes(server);
    if (!gone.empty()) stop_later(std::move(gone));
}

void McpHub::stop_later(std::vector<std::shared_ptr<Server>> servers) {
    // A server has SHUTDOWN_GRACE seconds to go: nobody waits for that here.
    stoppers_.emplace_back([servers = std::move(servers)] { stop_together(servers); });
}

void McpHub::start_in_background() {
    std::vector<std::shared_ptr<Server>> servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers = servers_;
    }
    for (const auto& server : servers) {
        bool wanted = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // STARTING covers both a server not started yet and one whose thread runs; the thread
            // tells them apart.
            wanted = server->state == McpState::STARTING && !server->starter.joinable();
        }
        if (wanted) start(server);
    }
}

// Called with no thread left in starter: assigning over a joinable std::thread would end the
// program. restart sees to that with stop, start_in_background with its check.
void McpHub::start(const std::shared_ptr<Server>& server) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server->state = McpState::STARTING;
        server->error.clear();
    }
    server->starter = std::thread([this, server] {
        // Held through the whole start, so a call or stop waits until the session is there or has
        // failed.
        std::lock_guard<std::mutex> io(server->io);
        std::string error;
        std::vector<std::string> log;
        std::unique_ptr<McpSession> session;
        try {
            session = std::make_unique<McpSession>(server->config, factory_(server->config));
            session->start([&server] { return server->stopping.load(); });
        } catch (const std::exception& e) {
            error = mask_secrets(e.what(), server->config.secrets);
        }
        // What a server said before it failed is what explains the failure.
        if (session) log = session->log_tail();
        // A session that failed to start stays local and ends after mutex_ is released, since lock
        // is destroyed before it.
        if (error.empty()) server->session = std::move(session);
        std::lock_guard<std::mutex> lock(mutex_);
        server->log = std::move(log);
        if (server->session) {
            server->state = McpState::READY;
            server->tools = server->session->tools();
            server->instructions = server->session->instructions();
            hub_log()->info("tool server {} is ready with {} tools ({})", server->config.name, server->tools.size(),
                            server->session->protocol_version());
        } else {
            server->state = McpState::FAILED;
            server->error = error;
            // Stopped on purpose (the hub goes, the server was configured away) is no failure to report.
            if (server->stopping) hub_log()->debug("tool server {} stopped while starting", server->config.name);
            else hub_log()->warn("tool server {} failed to start: {}", server->config.name, error);
        }
        // A server configured away while it started offers nothing.
        const bool current = std::find(servers_.begin(), servers_.end(), server) != servers_.end();
        if (current && !server->stopping && server->state == McpState::READY) add_routes(server);
        changed_.notify_all();
    });
}

// Needs mutex_ held. routes_ maps the model's name for a tool to its server and the server's own
// name for it.
void McpHub::add_routes(const std::shared_ptr<Server>& server) {
    // A name another tool already has stays with that tool.
    for (const McpTool& tool : server->tools) {
        if (!tool.offered) continue;
        const std::string name = model_tool_name(server->config.name, tool.name);
        if (!routes_.emplace(name, std::make_pair(server, tool.name)).second) {
            hub_log()->warn("tool {} of server {} is left out: its name is taken", tool.name, server->config.name);
        }
    }
}

// Needs mutex_ held. erase returns the next entry, which keeps the loop valid while it removes.
void McpHub::drop_routes(const std::shared_ptr<Server>& server) {
    for (auto it = routes_.begin(); it != routes_.end();) {
        it = it->second.first == server ? routes_.erase(it) : std::next(it);
    }
}

// True once no server is starting, at once for an empty list; false when the time runs out first.
bool McpHub::wait_until_started(double seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
        for (const auto& server : servers_) {
            if (server->state == McpState::STARTING) return false;
        }
        return true;
    });
}

void McpHub::restart(const std::string& name) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& each : servers_) {
            if (each->config.name == name) server = each;
        }
    }
    if (!server) return;
    // Without mutex_: the start thread takes it before it ends, and stop waits for that thread.
    server->stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // These two states come from the configuration, and a restart does not lift them.
        if (server->state == McpState::DISABLED || server->state == McpState::UNTRUSTED) return;
        drop_routes(server);
    }
    start(server);
}

// Copies the list and takes the stopper threads under the lock, then waits without it, since
// threads being joined may need mutex_. Joining the stoppers matters too: start threads they wait
// for still use the hub.
void McpHub::stop_all() {
    std::vector<std::shared_ptr<Server>> servers;
    std::vector<std::thread> stoppers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers = servers_;
        routes_.clear();
        stoppers.swap(stoppers_);
    }
    stop_together(servers);
    for (std::thread& stopper : stoppers) stopper.join();
}

std::vector<McpServerStatus> McpHub::status() const {
    std::vector<McpServerStatus> list;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_) {
        McpServerStatus status;
        status.name = server->config.name;
        status.state = server->state;
        status.error = server->error;
        status.tools = server->tools;
        status.launch = server->config.launch_text();
        status.from_project = server->config.from_project;
        status.log = server->log;
        list.push_back(std::move(status));
    }
    return list;
}

// Gives each ready server's tools as a whole or not at all, within max_chars. With a limit of 100
// and sizes 60, 50 and 30, the first and third go in (90) and the second is named in left_out.
Json McpHub::tool_schemas(std::size_t max_chars, std::vector<std::string>* left_out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Server>> ready;
    for (const auto& server : servers_) {
        if (server->state == McpState::READY) ready.push_back(server);
    }
    // The most recently used first; unused ones in the order they are listed.
    std::stable_sort(ready.begin(), ready.end(), [](const std::shared_ptr<Server>& a, const std::shared_ptr<Server>& b) {
        return a->last_used > b->last_used;
    });
    Json tools = Json::array();
    std::size_t used = 0;
    for (const auto& server : ready) {
        Json own = Json::array();
        for (const auto& [model_name, route] : routes_) {
            if (route.first != server) continue;
            for (const McpTool& tool : server->tools) {
                if (tool.name != route.second) continue;
                Json function = Json::object();
                function["name"] = model_name;
                function["description"] = tool.description;
                function["parameters"] = tool.input_schema;
                own.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
            }
        }
        const std::size_t size = own.dump().size();
        if (used + size > max_chars) {
            if (left_out != nullptr) left_out->push_back(server->config.name);
            continue;
        }
        used += size;
        for (Json& tool : own) tools.push_back(std::move(tool));
    }
    return tools;
}

// True once for each change to a non-empty list. Lists {a}, {a}, {} and {a} in turn give true,
// false, false, true, as the empty one is remembered too.
bool McpHub::first_time_left_out(const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (servers == told_left_out_) return false;
    told_left_out_ = servers;
    return !servers.empty();
}

// Texts of the ready servers under one heading; empty when none has any, so no bare heading
// appears.
std::string McpHub::instructions() const {
    std::string text;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_) {
        if (server->state != McpState::READY || server->instructions.empty()) continue;
        text += "\n\n## " + server->config.name + "\n\n" + server->instructions;
    }
    return text.empty() ? text : "# Tool servers" + text;
}

bool McpHub::offers(const std::string& model_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return routes_.count(model_name) > 0;
}

// An unknown name or a tool no longer listed counts as not read-only.
bool McpHub::read_only(const std::string& model_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto route = routes_.find(model_name);
    if (route == routes_.end()) return false;
    for (const McpTool& tool : route->second.first->tools) {
        if (tool.name == route->second.second) return tool.read_only;
    }
    return false;
}

// Looks up the route under mutex_, then talks to the server under io without it, so calls to one
// server queue up while other servers and status go on. An exception marks the server failed and
// removes its routes until it is started again.
ToolResult McpHub::call(const std::string& model_name, const Json& arguments, const CancelCheck& cancel,
                        const ProgressFn& progress) {
    std::shared_ptr<Server> server;
    std::string tool;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto route = routes_.find(model_name);
        if (route == routes_.end()) return ToolResult::failure("Unknown tool: '" + model_name + "'");
        server = route->second.first;
        tool = route->second.second;
        server->last_used = Clock::now();
    }
    std::lock_guard<std::mutex> io(server->io);
    // The session can be gone by now: another call may have broken it while this one waited for
    // io.
    if (!server->session) return ToolResult::failure("The tool server \"" + server->config.name + "\" is not running");
    ToolResult result;
    std::string broke;
    try {
        result = server->session->call_tool(tool, arguments, cancel, progress);
        // The tool list may have changed during the call; old routes go before the new ones are
        // added, so a removed tool is no longer offered.
        if (server->session->tools_changed()) {
            server->session->refresh_tools(cancel);
            std::lock_guard<std::mutex> lock(mutex_);
            server->tools = server->session->tools();
            drop_routes(server);
            if (std::find(servers_.begin(), servers_.end(), server) != servers_.end()) add_routes(server);
        }
    } catch (const std::exception& e) {
        broke = mask_secrets(e.what(), server->config.secrets);
    }
    // Taken before the session is reset, which would lose it.
    std::vector<std::string> log = server->session->log_tail();
    if (!broke.empty()) server->session.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server->log = std::move(log);
        if (!broke.empty()) {
            server->state = McpState::FAILED;
            server->error = broke;
            drop_routes(server);
            hub_log()->warn("tool server {} failed: {}", server->config.name, broke);
        }
    }
    // A result that came before the server broke (its tool list, say) still counts.
    if (!broke.empty() && (!result.ok || result.output.empty())) {
        return ToolResult::failure("The tool server \"" + server->config.name + "\" failed: " + broke);
    }
    // Masked here so that values the server echoes back do not go to the caller.
    result.output = mask_secrets(result.output, server->config.secrets);
    if (result.error) result.error = mask_secrets(*result.error, server->config.secrets);
    return result;
}

std::vector<std::string> McpHub::secrets() const {
    std::vector<std::string> all;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_) all.insert(all.end(), server->config.secrets.begin(), server->config.secrets.end());
    return all;
}

}  // namespace brenvik::mcp
