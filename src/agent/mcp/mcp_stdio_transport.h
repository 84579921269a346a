#pragma once
// A tool server run as a child process: one JSON message per line on its
// standard input and output. Its standard error goes to the log, never into
// the protocol. Closing ends its input, gives it SHUTDOWN_GRACE seconds to
// exit, then ends its whole process group.

#include "agent/mcp/mcp_config.h"
#include "agent/mcp/mcp_transport.h"
#include "workspace/child_process.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace brenvik::mcp {

class McpStdioTransport : public McpTransport {
public:
    explicit McpStdioTransport(McpServerConfig config);
    ~McpStdioTransport() override;

    void open() override;
    void send(const Json& message) override;
    std::optional<Json> receive(Clock::time_point deadline, const CancelCheck& cancel) override;
    void close() override;
    std::vector<std::string> log_tail() const override;

    // Lines of standard error kept for log_tail.
    static constexpr std::size_t LOG_TAIL_LINES = 50;

private:
    void read_errors();
    void log_line(std::string line);
    [[noreturn]] void fail_exited();
    int reap(bool wait);

    McpServerConfig config_;
    std::optional<PipedChild> child_;
    std::string out_buffer_;
    std::size_t scanned_ = 0;  // bytes of out_buffer_ known to hold no line feed
    std::string err_buffer_;
    bool reaped_ = false;
    int exit_code_ = 0;
    mutable std::mutex tail_mutex_;
    std::deque<std::string> tail_;
};

}  // namespace brenvik::mcp
