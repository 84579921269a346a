#pragma once
// A model server that has gone quiet: it accepts every connection on
// 127.0.0.1, reads and drops whatever the client sends, and never answers,
// so that only the client's own time-outs or its cancellation end a request.
// It counts the connections it saw and the ones the client has closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::testing {

class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }

    ~SilentServer() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
        for (const Client& c : clients_) ::close(c.fd);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // Connections accepted so far, and those the client has not closed yet.
    int accepted() const { return accepted_.load(); }
    int open() const { return open_.load(); }

    // The first line of each request received ("POST /v1/chat/completions HTTP/1.1").
    std::vector<std::string> request_lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // True once `count` connections have been accepted within the limit.
    bool wait_for_accepted(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (accepted() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    struct Client {
        int fd;
        std::string head;  // until the first line is complete
        bool line_taken = false;
    };

    void serve() {
        while (true) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back({fd, {}, false});
                    ++accepted_;
                    ++open_;
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Client& c = clients_[i - 2];
                char buffer[4096];
                const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
                if (n > 0) {
                    take_line(c, std::string(buffer, static_cast<std::size_t>(n)));
                    continue;
                }
                ::close(c.fd);
                c.fd = -1;
                --open_;
            }
            clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                           clients_.end());
        }
    }

    void take_line(Client& c, const std::string& bytes) {
        if (c.line_taken) return;
        c.head += bytes;
        const auto end = c.head.find("\r\n");
        if (end == std::string::npos) return;
        c.line_taken = true;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(c.head.substr(0, end));
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<Client> clients_;  // the serving thread's own
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace brenvik::testing
