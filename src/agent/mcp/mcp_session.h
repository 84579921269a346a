#pragma once
// One conversation with one tool server: the handshake with revision
// negotiation, the tool listing (paged, bounded), tool calls and what the
// server sends on its own (change notices, progress, pings, requests this
// client does not take). Not thread-safe: its owner serialises the calls.

#include "agent/mcp/mcp_config.h"
#include "agent/mcp/mcp_transport.h"
#include "core/json.h"
#include "core/records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvik::mcp {

struct McpTool {
    std::string name;  // as the server names it
    std::string description;
    Json input_schema;  // an object schema
    bool read_only = false;  // the server says it changes nothing
    bool offered = true;     // the entry's include and exclude let the model see it
};

// Told the server's progress on a running call: done so far, total when
// known, and its message.
using ProgressFn = std::function<void(double progress, std::optional<double> total, const std::string& message)>;

class McpSession {
public:
    McpSession(McpServerConfig config, std::unique_ptr<McpTransport> transport);
    ~McpSession();  // closes
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    // Starts the server, agrees on a revision and lists its tools. Throws McpError.
    void start(const CancelCheck& cancel = {});
    // Lists the tools again (after the server said they changed). Throws McpError.
    void refresh_tools(const CancelCheck& cancel = {});
    // Runs one tool. A failure of the tool is a failed result; a broken
    // server throws McpError. Stopping sends the server a cancellation and
    // gives the failure "Stopped by the user".
    ToolResult call_tool(const std::string& tool, const Json& arguments, const CancelCheck& cancel = {},
                         const ProgressFn& progress = {});
    void ping(const CancelCheck& cancel = {});
    void close();

    const McpServerConfig& config() const { return config_; }
    const std::vector<McpTool>& tools() const { return tools_; }
    const std::string& instructions() const { return instructions_; }
    const std::string& protocol_version() const { return protocol_version_; }
    const std::string& server_title() const { return server_title_; }
    // The server said its tools changed since they were last listed.
    bool tools_changed() const { return tools_changed_; }
    std::vector<std::string> log_tail() const { return transport_->log_tail(); }

private:
    Json request(const std::string& method, Json params, double timeout, const CancelCheck& cancel,
                 const ProgressFn& progress = {});
    void notify(const std::string& method, Json params);
    // A message that is not the answer awaited: a notification or a request.
    void handle_other(const Json& message, const ProgressFn& progress, const Json& progress_token);

    McpServerConfig config_;
    std::unique_ptr<McpTransport> transport_;
    std::int64_t next_id_ = 1;
    std::vector<McpTool> tools_;
    std::string instructions_;
    std::string protocol_version_;
    std::string server_title_;
    bool tools_changed_ = false;
    bool open_ = false;
};

// The text a tools/call result gives the model: text blocks joined;
// structuredContent as JSON when there is no text; images and audio named
// with their type and size; resources by their text or address. isError
// makes it a failure with the server's text.
ToolResult tool_result_of(const Json& result);

// The params of an initialize request asking for `version`.
Json initialize_params(std::string_view version);

// The name a server's tool has for the model: mcp__<server>__<tool>, each
// character outside [A-Za-z0-9_-] as "_", at most MAX_TOOL_NAME long.
std::string model_tool_name(std::string_view server, std::string_view tool);

}  // namespace brenvik::mcp
