#pragma once
// How JSON-RPC messages travel between the client and one tool server:
// over a child's standard input and output, or over HTTP.

#include "core/json.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace brenvik::mcp {

using Clock = std::chrono::steady_clock;
using CancelCheck = std::function<bool()>;

class McpTransport {
public:
    virtual ~McpTransport() = default;

    // Starts the server (or nothing, for one that runs elsewhere). Throws McpError.
    virtual void open() = 0;
    // Sends one message. Throws McpError when it cannot be delivered.
    virtual void send(const Json& message) = 0;
    // The next message from the server; nullopt once `deadline` has passed
    // or `cancel` answers true. Throws McpError when the server broke the
    // protocol, went away or sent more than a message may hold.
    virtual std::optional<Json> receive(Clock::time_point deadline, const CancelCheck& cancel) = 0;
    // Told the revision both sides agreed on (HTTP sends it with every request).
    virtual void agreed(std::string_view /*version*/) {}
    // Ends the conversation and the server; safe to call twice.
    virtual void close() = 0;
    // The last lines the server wrote about itself (standard error), oldest first.
    virtual std::vector<std::string> log_tail() const { return {}; }
};

}  // namespace brenvik::mcp
