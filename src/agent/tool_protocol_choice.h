#pragma once
// Which way a turn's tool calls travel: natively (the tool schemas sent as
// `tools`, calls read from the reply's `tool_calls`) or as fenced blocks in
// the reply text. The setting may name one; `auto` asks the server what the
// model can do and keeps what it learns about the endpoint and model, also
// from a server that refuses a request with tools.

#include "core/settings.h"
#include "inference/client_error.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace brenvik {

class BrenvikClient;
class ServerFacts;

// What a server says about a model's tool support.
enum class ToolSupport { UNKNOWN, YES, NO };

// The protocol learnt for the endpoint and model of these settings, if any:
// from the server's own account of the model or from a request with tools
// that it refused. Kept with the other facts learnt about the server (so
// across runs) when `facts` keeps any, else for the life of the process.
std::optional<ToolProtocol> remembered_tool_protocol(const Settings& settings, const ServerFacts* facts = nullptr);
void remember_tool_protocol(const Settings& settings, ToolProtocol protocol, const ServerFacts* facts = nullptr);

class ToolProtocolChoice {
public:
    // On windows up to this size auto prefers the text protocol (the tool
    // schemas take a quarter of it), unless the model is known to take tools.
    static constexpr std::int64_t SMALL_WINDOW = 4096;

    // The protocol for a turn: NATIVE or TEXT, never AUTO. An explicit
    // setting holds; auto takes what was learnt, else asks the server (once
    // per endpoint and model) and decides with `window`. Never throws.
    static ToolProtocol choose(const BrenvikClient& client, const Settings& settings, std::int64_t window,
                               const std::function<bool()>& cancel = {}, const ServerFacts* facts = nullptr);
    // What auto chooses for what the server said and the window.
    static ToolProtocol decide(ToolSupport support, std::int64_t window);
    // Ollama: the model's `capabilities` from /api/show. A llama.cpp-style
    // server: whether the chat template at /props handles tools. UNKNOWN
    // when the server has no such route or does not say.
    static ToolSupport probe(const BrenvikClient& client, const Settings& settings,
                             const std::function<bool()>& cancel = {});
    // Whether a request with tools failed because the server or the model
    // takes no tools (so that the same request in text form may work).
    static bool refuses_tools(const BrenvikClientError& error);
};

}  // namespace brenvik
