/*
 * Speaks JSON-RPC with one tool server over a transport and turns its answers into text for the
 * model. start() opens the transport, agrees on a protocol revision and reads the tool list; until
 * then request() refuses to send. Each exchange that expects an answer goes through request(),
 * which reads messages until its own id comes back and hands the rest to handle_other(). Answers
 * with a foreign id are dropped there, so requests must run one after another: two at once would
 * swallow each other's answers. McpAnswerError means one request failed, while a plain McpError
 * means the conversation is broken.
 */
#include "agent/mcp/mcp_session.h"

#include "core/settings.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <set>

namespace brenvik::mcp {

namespace {

constexpr int METHOD_NOT_FOUND = -32601;
// Used both for the exception in request() and for the result in call_tool(), so a stopped call
// reads the same either way.
const std::string STOPPED = "Stopped by the user";

// Fractions count: 0.5 gives a point half a second ahead on the same clock the transport waits by.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Yields an empty string when the value is not an object, the key is absent or its value is no
// string. Server data can therefore be read without type checks, but a missing field and an empty
// one look alike.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The size of base64 data once decoded.
std::int64_t decoded_size(const std::string& data) {
    std::size_t padding = 0;
    for (auto it = data.rbegin(); it != data.rend() && *it == '='; ++it) ++padding;
    // Four characters carry three bytes, less one for each '=' at the end: "QUJDRA==" has 8
    // characters, so 6 - 2 = 4 bytes. Valid base64 ends in at most two, hence the cap.
    return static_cast<std::int64_t>(data.size() / 4 * 3) - static_cast<std::int64_t>(std::min<std::size_t>(padding, 2));
}

// The model gets only the kind, type and size of the media; the data itself never enters the
// result.
std::string media_note(const char* kind, const Json& block) {
    const std::string mime = text_of(block, "mimeType");
    return std::string("[") + kind + ": " + (mime.empty() ? std::string("unknown type") : mime) + ", " +
           byte_count_text(decoded_size(text_of(block, "data"))) + "]";
}

std::string resource_note(const Json& resource) {
    const std::string text = text_of(resource, "text");
    if (!text.empty()) return text;
    std::string note = "[resource: " + text_of(resource, "uri");
    if (const std::string mime = text_of(resource, "mimeType"); !mime.empty()) note += ", " + mime;
    return note + "]";
}

bool sane_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Works byte by byte, so "a.b" becomes "a_b" and a two-byte UTF-8 character becomes two
// underscores.
std::string sanitised(std::string_view text) {
    std::string out(text);
    std::replace_if(out.begin(), out.end(), [](char c) { return !sane_name_char(c); }, '_');
    return out;
}

}  // namespace

// Flattens the content blocks into one text, in their order, one per line. Blocks of an unknown
// type are skipped.
ToolResult tool_result_of(const Json& result) {
    if (!result.is_object()) return ToolResult::failure("The server's answer to the call is not an object");
    std::vector<std::string> parts;
    bool any_text = false;
    if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
        for (const Json& block : *content) {
            const std::string type = text_of(block, "type");
            if (type == "text") {
                parts.push_back(text_of(block, "text"));
                any_text = true;
            } else if (type == "image") {
                parts.push_back(media_note("image", block));
            } else if (type == "audio") {
                parts.push_back(media_note("audio", block));
            } else if (type == "resource") {
                // A block with a type is known to be an object here, since text_of() gives an
                // empty type for anything else; value() would throw on a non-object.
                const Json resource = block.value("resource", Json::object());
                any_text = any_text || !text_of(resource, "text").empty();
                parts.push_back(resource_note(resource));
            } else if (type == "resource_link") {
                parts.push_back(resource_note(block));
            }
        }
    }
    // Structured content usually repeats the text blocks, so it is used only when none came.
    // Images and notes do not count as text: an image alone still gets the structured JSON put
    // before it.
    if (!any_text) {
        if (const auto structured = result.find("structuredContent");
            structured != result.end() && !structured->is_null()) {
            parts.insert(parts.begin(), structured->dump(2, ' ', false, Json::error_handler_t::replace));
        }
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "\n") + part;
    const auto is_error = result.find("isError");
    // Only a boolean true marks a failure; a string "true" or a number leaves the result a
    // success.
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
        return ToolResult::failure(text.empty() ? std::string("The tool reported an error") : text);
    }
    return ToolResult::success(std::move(text));
}

// Different tools can end up with one name ("a.b" and "a_b", or long names alike in their first 64
// characters), and the server's own name cannot be recovered from it. After sanitising all is
// ASCII, so the cut cannot split a character.
std::string model_tool_name(std::string_view server, std::string_view tool) {
    std::string name = std::string(TOOL_PREFIX) + sanitised(server) + "__" + sanitised(tool);
    if (name.size() > MAX_TOOL_NAME) name.resize(MAX_TOOL_NAME);
    return name;
}

Json initialize_params(std::string_view version) {
    Json params = Json::object();
    params["protocolVersion"] = std::string(version);
    // Nothing the server may ask of the client is offered: no sampling, roots or elicitation.
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json{{"name", "brenvik-studio"}, {"version", APP_VERSION}};
    return params;
}

McpSession::McpSession(McpServerConfig config, std::unique_ptr<McpTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

McpSession::~McpSession() { close(); }

// Also run by the destructor, so nothing may escape. The flag falls first, which makes later
// requests fail before they touch the transport.
void McpSession::close() {
    if (!transport_) return;
    open_ = false;
    try {
        transport_->close();
    } catch (...) {
        // Going away is all that is left to do.
    }
}

void McpSession::start(const CancelCheck& cancel) {
    transport_->open();
    // Must be set before the handshake, because request() throws while it is false.
    open_ = true;
    // The shorter limit wins: an entry with 60 s waits 20 s here, one with 5 s waits 5 s.
    const Json result = request("initialize", initialize_params(PROTOCOL_VERSION), std::min(INITIALIZE_TIMEOUT, config_.timeout), cancel);
    if (!result.is_object()) throw McpError("The server's answer to initialize is not an object");
    const std::string version = text_of(result, "protocolVersion");
    if (std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), version) == SUPPORTED_VERSIONS.end()) {
        throw McpError("The server speaks protocol revision \"" + version + "\", which this client does not");
    }
    protocol_version_ = version;
    // The transport learns the revision before the next message goes out.
    transport_->agreed(version);
    instructions_ = std::string(utf8_prefix(text_of(result, "instructions"), MAX_INSTRUCTIONS_CHARS));
    const Json info = result.value("serverInfo", Json::object());
    server_title_ = text_of(info, "name");
    if (const std::string v = text_of(info, "version"); !v.empty()) server_title_ += " " + v;
    // The protocol wants this notification after the initialize answer and before normal requests
    // such as tools/list.
    notify("notifications/initialized", Json::object());
    const Json capabilities = result.value("capabilities", Json::object());
    if (capabilities.is_object() && capabilities.contains("tools")) refresh_tools(cancel);
}

// Collects the pages in a local list and swaps it in at the end, so a failure halfway leaves the
// previous tools in place.
void McpSession::refresh_tools(const CancelCheck& cancel) {
    std::vector<McpTool> listed;
    std::set<std::string> cursors;
    std::string cursor;
    for (std::size_t page = 0;; ++page) {
        if (page == MAX_TOOL_PAGES) {
            throw McpError("The server's tool list did not end after " + std::to_string(MAX_TOOL_PAGES) + " pages");
        }
        Json params = Json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        const Json result = request("tools/list", std::move(params), config_.timeout, cancel);
        const auto tools = result.is_object() ? result.find("tools") : result.end();
        if (!result.is_object() || tools == result.end() || !tools->is_array()) {
            throw McpError("The server's tool list is not a list");
        }
        for (const Json& entry : *tools) {
            const std::string name = text_of(entry, "name");
            // Nameless entries cannot be called. Past the limit, tools are dropped but the
            // remaining pages are still read.
            if (name.empty() || listed.size() >= MAX_TOOLS) continue;
            McpTool tool;
            tool.name = name;
            // A tool the entry does not offer stays in the list, marked as such.
            tool.offered = config_.offers_tool(name);
            tool.description = std::string(utf8_prefix(text_of(entry, "description"), MAX_TOOL_DESCRIPTION_CHARS));
            tool.input_schema = entry.value("inputSchema", Json());
            // A schema too large to send with every request is sent as "any object".
            if (!tool.input_schema.is_object() || tool.input_schema.dump().size() > MAX_TOOL_SCHEMA_BYTES) {
                tool.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
            }
            const Json annotations = entry.value("annotations", Json::object());
            // Comparing as Json accepts only a real boolean true; a hint of another type counts as
            // not read-only instead of throwing.
            tool.read_only = annotations.is_object() && annotations.value("readOnlyHint", Json(false)) == Json(true);
            listed.push_back(std::move(tool));
        }
        cursor = text_of(result, "nextCursor");
        if (cursor.empty()) break;
        // A cursor seen before would page round for ever.
        if (!cursors.insert(cursor).second) throw McpError("The server's tool list goes round in a circle");
    }
    tools_ = std::move(listed);
    tools_changed_ = false;
}

ToolResult McpSession::call_tool(const std::string& tool, const Json& arguments, const CancelCheck& cancel,
                                 const ProgressFn& progress) {
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments.is_object() ? arguments : Json::object();
    // The token is the id that request() is about to take from next_id_, so no other request may
    // come between this line and that call.
    if (progress) params["_meta"] = Json{{"progressToken", next_id_}};
    Json result;
    try {
        result = request("tools/call", std::move(params), config_.timeout, cancel, progress);
    } catch (const McpAnswerError& e) {
        // A cancelled call is reported as stopped even if the server's error arrived first. Other
        // McpErrors pass through to the caller.
        if (cancel && cancel()) return ToolResult::failure(STOPPED);
        return ToolResult::failure(e.what());
    }
    return tool_result_of(result);
}

// The answer's content is ignored; a server that fails to answer shows as an exception.
void McpSession::ping(const CancelCheck& cancel) { request("ping", Json::object(), config_.timeout, cancel); }

void McpSession::notify(const std::string& method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    transport_->send(message);
}

Json McpSession::request(const std::string& method, Json params, double timeout, const CancelCheck& cancel,
                         const ProgressFn& progress) {
    if (!open_) throw McpError("The server is not running");
    const std::int64_t id = next_id_++;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    // Read back from the message because params has been moved into it. Null when no progress was
    // asked for.
    const Json progress_token = message["params"].contains("_meta") ? Json(id) : Json();
    transport_->send(message);
    // Fixed once per request: progress reports and other messages do not extend it.
    const Clock::time_point deadline = after(timeout);
    for (;;) {
        // Comes back empty when the deadline passes or the call is cancelled; cancel() then tells
        // which.
        std::optional<Json> incoming = transport_->receive(deadline, cancel);
        if (!incoming) {
            const bool stopped = cancel && cancel();
            // Told either way, so that the server can stop its work.
            try {
                notify("notifications/cancelled",
                       Json{{"requestId", id}, {"reason", stopped ? "The user stopped the call" : "Timed out"}});
            } catch (const McpError&) {
            }
            if (stopped) throw McpAnswerError(STOPPED);
            throw McpAnswerError("The server did not answer " + method + " within " + float_text(timeout) + " s");
        }
        // A batch is taken message by message.
        const Json batch = incoming->is_array() ? std::move(*incoming) : Json::array({std::move(*incoming)});
        // Held until the whole batch is handled, so a ping that follows the answer in the same
        // batch still gets its reply.
        std::optional<Json> answer;
        for (const Json& item : batch) {
            // The id must be the same integer. A late answer to an earlier request fails this test
            // and is ignored by handle_other().
            const bool is_answer = item.is_object() && !item.contains("method") && item.contains("id") &&
                                   item["id"].is_number_integer() && item["id"].get<std::int64_t>() == id;
            if (!is_answer) {
                handle_other(item, progress, progress_token);
                continue;
            }
            if (const auto error = item.find("error"); error != item.end()) {
                std::string text = text_of(*error, "message");
                throw McpAnswerError("The server answered " + method + " with an error: " +
                               (text.empty() ? std::string("(no message)") : text));
            }
            // An answer with neither error nor result counts as an empty object.
            answer = item.value("result", Json::object());
        }
        if (answer) return std::move(*answer);
    }
}

void McpSession::handle_other(const Json& message, const ProgressFn& progress, const Json& progress_token) {
    if (!message.is_object()) throw McpError("The server sent something that is not a protocol message");
    const std::string method = text_of(message, "method");
    if (method.empty()) return;  // an answer to a request given up on
    const Json params = message.value("params", Json::object());
    const auto id = message.find("id");
    // An id makes it a request that needs a reply; without one, or with null, it is a
    // notification.
    if (id != message.end() && !id->is_null()) {
        // The server asks something of us: only pings are answered here.
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        // Echoed exactly as received, since a server may use strings or numbers.
        reply["id"] = *id;
        if (method == "ping") {
            reply["result"] = Json::object();
        } else {
            reply["error"] = Json{{"code", METHOD_NOT_FOUND}, {"message", "not supported"}};
        }
        transport_->send(reply);
        return;
    }
    if (method == "notifications/tools/list_changed") {
        // Only noted here: this runs inside a request, and listing the tools again would start
        // another one within it.
        tools_changed_ = true;
    } else if (method == "notifications/progress" && progress && params.is_object() &&
               params.value("progressToken", Json()) == progress_token && params.contains("progress") &&
               params["progress"].is_number()) {
        std::optional<double> total;
        if (params.contains("total") && params["total"].is_number()) total = params["total"].get<double>();
        // Runs on the thread waiting in request(), so a slow callback uses up that request's time.
        progress(params["progress"].get<double>(), total, text_of(params, "message"));
    }
}

}  // namespace brenvik::mcp
