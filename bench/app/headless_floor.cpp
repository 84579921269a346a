// The floors the headless runner is measured against: a program that links
// only Qt Core and exits, and (given a port) the same program making the two
// streamed chat POSTs of a one-turn run to 127.0.0.1 over plain sockets,
// reading each answer to its end.
//
//   headless_floor            starts Qt Core and exits
//   headless_floor PORT       ... after two POSTs to 127.0.0.1:PORT

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool post(int port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nAccept: text/event-stream\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; ok && sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
        ok = n > 0;
        sent += ok ? static_cast<std::size_t>(n) : 0;
    }
    std::string answer;
    char buffer[16384];
    for (ssize_t n = 0; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && answer.find("[DONE]") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 0;
    const int port = std::atoi(argv[1]);
    const std::string body =
        R"({"model":"m","stream":true,"messages":[{"role":"user","content":"read a.txt"}]})";
    return post(port, body) && post(port, body) ? 0 : 1;
}
