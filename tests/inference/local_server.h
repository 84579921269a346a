#pragma once
// A real HTTP server on 127.0.0.1 (port chosen by the OS) for the inference
// tests: handlers are registered first, then start(); streamed answers go out
// chunk by chunk.

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::inference_test {

// A one-way signal between the test and a server handler.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened within the limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A loopback port on which nothing listens (connections are refused).
inline int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One piece of a streamed body: text to write, or a pause.
struct Piece {
    Piece(std::string text, std::function<void()> before = {}) : text(std::move(text)), before(std::move(before)) {}
    std::string text;
    std::function<void()> before;  // runs before the text is written (waits, sleeps)
};

class LocalServer {
public:
    LocalServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }

    ~LocalServer() {
        release.open();  // frees handlers that stall
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    httplib::Server& http() { return server_; }

    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // Opened when the server shuts down; a stalling handler waits on it.
    Gate release;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Streams the pieces one write at a time; the connection is dropped without
// the closing chunk when `drop` is set.
inline void stream_pieces(httplib::Response& res, std::vector<Piece> pieces, bool drop = false) {
    res.set_chunked_content_provider(
        "text/event-stream", [pieces = std::move(pieces), drop, next = std::size_t{0}](
                                 std::size_t, httplib::DataSink& sink) mutable {
            if (next == pieces.size()) {
                if (drop) return false;
                sink.done();
                return true;
            }
            const Piece& piece = pieces[next++];
            if (piece.before) piece.before();
            if (!piece.text.empty() && !sink.write(piece.text.data(), piece.text.size())) return false;
            return true;
        });
}

// Sends `unit` over and over, without end, until the client stops reading:
// a server that never finishes a line, a body or a stream. The caller sets
// the status first.
inline void stream_endless(httplib::Response& res, const std::string& content_type, const std::string& unit) {
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += unit;
    res.set_chunked_content_provider(content_type, [chunk](std::size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), chunk.size());
    });
}

// One SSE data line carrying a content delta.
inline std::string delta_line(const std::string& content, const char* eol = "\n") {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}" + eol;
}

}  // namespace brenvik::inference_test
