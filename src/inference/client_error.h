#pragma once
// The one error of the model client, and what it says went wrong: whoever
// shows it asks the kind, never the wording of its text.

#include "core/errors.h"

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// Where an exchange with the endpoint failed.
enum class ClientErrorKind {
    CONNECT,      // no connection: refused, unreachable, a name that does not resolve, a failed TLS handshake
    TIMEOUT,      // the server did not answer in time
    TRANSPORT,    // the connection failed otherwise (dropped part-way, say)
    HTTP_STATUS,  // the server answered with an error status
    PROTOCOL,     // the answer could not be read (not JSON, not an event stream, too large, empty)
    REPORTED,     // the server sent an error inside an answer
};

// Whether no model server answered at all, as opposed to one that answered
// with a failure.
inline bool no_server_answered(ClientErrorKind kind) {
    return kind == ClientErrorKind::CONNECT || kind == ClientErrorKind::TIMEOUT;
}

// Value texts, for storing a kind with the message that reports it.
inline const char* value(ClientErrorKind kind) {
    switch (kind) {
        case ClientErrorKind::CONNECT: return "connect";
        case ClientErrorKind::TIMEOUT: return "timeout";
        case ClientErrorKind::TRANSPORT: return "transport";
        case ClientErrorKind::HTTP_STATUS: return "http_status";
        case ClientErrorKind::PROTOCOL: return "protocol";
        case ClientErrorKind::REPORTED: return "reported";
    }
    return "transport";
}

inline std::optional<ClientErrorKind> client_error_kind(std::string_view text) {
    for (const ClientErrorKind kind : {ClientErrorKind::CONNECT, ClientErrorKind::TIMEOUT, ClientErrorKind::TRANSPORT,
                                       ClientErrorKind::HTTP_STATUS, ClientErrorKind::PROTOCOL,
                                       ClientErrorKind::REPORTED}) {
        if (text == value(kind)) return kind;
    }
    return std::nullopt;
}

// Every failure of the exchange with the endpoint; the message is redacted.
class BrenvikClientError : public Error {
public:
    BrenvikClientError(ClientErrorKind kind, const std::string& message, long http_status = 0)
        : Error(message), kind_(kind), http_status_(http_status) {}
    const char* kind() const noexcept override { return "BrenvikClientError"; }
    ClientErrorKind error_kind() const noexcept { return kind_; }
    // The status of an HTTP_STATUS failure; 0 for the other kinds.
    long http_status() const noexcept { return http_status_; }

private:
    ClientErrorKind kind_;
    long http_status_;
};

}  // namespace brenvik
