#pragma once
// Internal to the client: one HTTP exchange over libcurl. The transfer is
// driven here (multi interface) so that silence can be timed per read and a
// cancel check can run while nothing arrives. libcurl itself stays inside
// curl_transfer.cpp.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Seconds each phase of an exchange may take.
struct Timeouts {
    double connect = 30.0;
    double read = 120.0;   // longest silence while waiting for the response
    double write = 120.0;  // longest stall while sending the request
    double pool = 120.0;
};

enum class TransferOutcome { Completed, Stopped, TimedOut, ConnectFailed, Failed };

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Failed;
    long status = 0;
    std::string detail;  // the HTTP layer's own description, not yet redacted
};

// Opens libcurl (once; later calls return at once). False when it cannot be.
bool open_curl();

// One HTTP request on its own connection, closed when the object goes.
class CurlTransfer {
public:
    // Receives body bytes with the status; false stops reading.
    using BodySink = std::function<bool(long status, std::string_view bytes)>;
    // Asked at least every poll interval while waiting; false stops the transfer.
    using KeepGoing = std::function<bool()>;

    // How often a silent transfer is looked at (Stop waits at most this long).
    static constexpr int POLL_MS = 20;

    CurlTransfer(const std::string& url, const Headers& headers, const Timeouts& timeouts);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Makes the request a POST of `body` (a GET otherwise).
    void post(std::string body);
    // Sends the request with another method ("DELETE"), without a body.
    void use_method(const std::string& method);

    // Runs the exchange to its end. An exception thrown by `sink` stops the
    // transfer and is rethrown here.
    TransferResult run(const BodySink& sink, const KeepGoing& keep_going = {});

    // The response's Content-Type (empty when none was sent); valid once
    // body bytes arrive.
    std::string content_type() const;
    // The value of a response header (empty when absent); valid once body
    // bytes arrive, or after run.
    std::string response_header(const char* name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik::detail
