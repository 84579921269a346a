/*
 * Decides whether a model is offered tools natively or through the text protocol. choose goes from
 * the cheapest source to the dearest: the user's setting, a remembered protocol, a recent failure
 * to find out, and last a probe of the server, whose answer decide turns into a protocol. Definite
 * answers go to ServerFacts when it keeps facts, else to a map shared by the whole process;
 * unanswered probes are noted in process memory either way. One mutex guards both maps and is not
 * held during the probe. refuses_tools stands apart and recognises, from an error already
 * received, that a server rejected tools.
 */
#include "agent/tool_protocol_choice.h"

#include "agent/server_facts.h"

#include "core/logging.h"
#include "inference/brenvik_client.h"
#include "inference/url_text.h"
#include "workspace/fs_util.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace brenvik {

namespace {

const std::shared_ptr<spdlog::logger>& choice_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

// The line breaks keep neighbouring parts from running together, so that two different settings do
// not share a key by accident.
std::string key_of(const Settings& s) { return value(s.provider_kind) + "\n" + s.endpoint + "\n" + s.model; }

// What is known about endpoints and models, for the life of the process.
struct Learnt {
    std::mutex mutex;
    std::map<std::string, ToolProtocol> protocols;
    // Asked, and the server did not say (or could not be reached): when.
    std::map<std::string, std::chrono::steady_clock::time_point> unknown;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
Learnt& learnt() {
    static Learnt instance;
    return instance;
}

// A null member counts as absent. The pointer leads into `object`, which must outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An empty callback means not stopped, and so does one that throws, so no exception leaves this
// function.
bool stopped(const std::function<bool()>& cancel) {
    try {
        return cancel && cancel();
    } catch (...) {
        return false;
    }
}

// The name the protocol is kept under among the facts learnt about a server.
constexpr const char* TOOL_PROTOCOL_FACT = "tool_protocol";

}  // namespace

// When `facts` keeps facts it is the sole source: a missing or unknown entry gives nullopt without
// a look at the process map.
std::optional<ToolProtocol> remembered_tool_protocol(const Settings& settings, const ServerFacts* facts) {
    if (facts != nullptr && facts->keeps()) {
        const std::optional<std::string> stored = facts->get(settings, TOOL_PROTOCOL_FACT);
        if (stored == value(ToolProtocol::NATIVE)) return ToolProtocol::NATIVE;
        if (stored == value(ToolProtocol::TEXT)) return ToolProtocol::TEXT;
        return std::nullopt;
    }
    Learnt& l = learnt();
    std::lock_guard<std::mutex> lock(l.mutex);
    const auto it = l.protocols.find(key_of(settings));
    if (it == l.protocols.end()) return std::nullopt;
    return it->second;
}

// Picks the store by the same test as remembered_tool_protocol; if the two differed, a saved
// protocol would not be found again.
void remember_tool_protocol(const Settings& settings, ToolProtocol protocol, const ServerFacts* facts) {
    if (facts != nullptr && facts->keeps()) {
        facts->set(settings, TOOL_PROTOCOL_FACT, value(protocol));
        return;
    }
    Learnt& l = learnt();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.protocols[key_of(settings)] = protocol;
}

ToolProtocol ToolProtocolChoice::decide(ToolSupport support, std::int64_t window) {
    if (support == ToolSupport::YES) return ToolProtocol::NATIVE;
    if (support == ToolSupport::NO) return ToolProtocol::TEXT;
    // A window of 0 or less counts as not known and gets NATIVE; the size matters just when
    // support is UNKNOWN.
    return window > 0 && window <= SMALL_WINDOW ? ToolProtocol::TEXT : ToolProtocol::NATIVE;
}

ToolSupport ToolProtocolChoice::probe(const BrenvikClient& client, const Settings& s,
                                      const std::function<bool()>& cancel) {
    const std::string root = server_root(s.endpoint);
    if (s.provider_kind == ProviderKind::OLLAMA) {
        const auto show = client.fetch_json(root + "/api/show", Json{{"model", s.model}}, 5.0, cancel);
        const Json* capabilities = show ? member(*show, "capabilities") : nullptr;
        // A missing list says nothing, but an empty one is an answer: it falls through the loop to
        // NO.
        if (capabilities == nullptr || !capabilities->is_array()) return ToolSupport::UNKNOWN;
        for (const Json& c : *capabilities) {
            if (c.is_string() && c.get<std::string>() == "tools") return ToolSupport::YES;
        }
        return ToolSupport::NO;
    }
    const auto props = client.fetch_json(root + "/props", std::nullopt, 5.0, cancel);
    if (!props || !props->is_object()) return ToolSupport::UNKNOWN;
    if (const Json* caps = member(*props, "chat_template_caps"); caps != nullptr && caps->is_object()) {
        // The first key holding a boolean decides, so supports_tool_calls false gives NO even
        // beside supports_tools true. A value of another type is passed over.
        for (const char* key : {"supports_tool_calls", "supports_tools"}) {
            if (const Json* flag = member(*caps, key); flag != nullptr && flag->is_boolean()) {
                return flag->get<bool>() ? ToolSupport::YES : ToolSupport::NO;
            }
        }
    }
    // An older server shows only the template: one that handles tools names them.
    if (const Json* tmpl = member(*props, "chat_template"); tmpl != nullptr && tmpl->is_string()) {
        return tmpl->get<std::string>().find("tools") != std::string::npos ? ToolSupport::YES : ToolSupport::NO;
    }
    return ToolSupport::UNKNOWN;
}

ToolProtocol ToolProtocolChoice::choose(const BrenvikClient& client, const Settings& settings, std::int64_t window,
                                        const std::function<bool()>& cancel, const ServerFacts* facts) {
    if (settings.tool_protocol != ToolProtocol::AUTO) return settings.tool_protocol;
    // A remembered protocol ends the search here, without a request and without regard to
    // `window`.
    if (const auto known = remembered_tool_protocol(settings, facts)) return *known;
    const std::string key = key_of(settings);
    Learnt& l = learnt();
    {
        // The lock ends with this block, so a slow probe does not hold up other threads.
        std::lock_guard<std::mutex> lock(l.mutex);
        // A server that was down is asked again after a while; one that
        // has no such route is not asked at every turn.
        const auto it = l.unknown.find(key);
        // A failure noted at minute 0 is reused until minute 5, then the server is asked again.
        // The steady clock keeps changes of the system time out of this.
        if (it != l.unknown.end() && std::chrono::steady_clock::now() - it->second < std::chrono::minutes(5)) {
            return decide(ToolSupport::UNKNOWN, window);
        }
    }
    ToolSupport support = ToolSupport::UNKNOWN;
    try {
        support = probe(client, settings, cancel);
    } catch (const std::exception& e) {
        choice_log()->debug("tool support probe failed: {}", e.what());
    }
    // A cancelled probe may have ended without a real answer, so nothing is recorded and the next
    // call asks anew.
    if (stopped(cancel)) return decide(support, window);
    if (support == ToolSupport::UNKNOWN) {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.unknown[key] = std::chrono::steady_clock::now();
    } else {
        // With YES or NO the window plays no part in decide, so the stored protocol holds for
        // other windows too. The call takes the mutex itself when it writes to the map; holding it
        // here would deadlock.
        remember_tool_protocol(settings, decide(support, window), facts);
    }
    return decide(support, window);
}

bool ToolProtocolChoice::refuses_tools(const BrenvikClientError& error) {
    const ClientErrorKind kind = error.error_kind();
    const long status = error.http_status();
    const bool refusal = (kind == ClientErrorKind::HTTP_STATUS && (status == 400 || status == 422 || status == 500)) ||
                         kind == ClientErrorKind::REPORTED;
    if (!refusal) return false;
    // Lower-casing the message means the phrases below must be written in lower case to match. A
    // status 400 with none of them gives false, so other bad requests are not taken for a refusal
    // of tools.
    const std::string text = fs_util::to_lower(error.what());
    for (const char* said : {"does not support tools", "not support tool", "tools is not supported",
                             "tools are not supported", "tool_choice", "tool choice", "unrecognized request argument",
                             "tool-call-parser", "--jinja", "tools param"}) {
        if (text.find(said) != std::string::npos) return true;
    }
    return false;
}

}  // namespace brenvik
