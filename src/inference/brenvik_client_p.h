#pragma once
// Internal to the client: the steps of a request, open to the client's tests,
// its self-test and the fuzz target. No other library includes this header.

#include "inference/brenvik_client.h"
#include "inference/curl_transfer_p.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::detail {

// The message list in its chat form. Throws TypeError for an item of an
// unsupported kind.
Json _normalize_messages(const ChatMessages& messages);
// Content type, accepted type and, for a non-blank API key, the bearer header.
Headers _headers(const Settings& settings);
// The request body; unset options fall back to the settings.
Json _build_payload(const Settings& settings, const Json& messages, const RequestOptions& options);
Timeouts _timeout(const Settings& settings);
// `text` with URL credentials and the API key masked.
std::string _redact(const Settings& settings, std::string_view text);
// The assistant text of a whole reply ("" for any other shape).
std::string _extract_full_text(const Json& body);
// The text one stream object adds ("" for any other shape).
std::string _delta_from_sse_obj(const Json& object);
// The data payload one stream line carries, if any.
std::optional<std::string_view> _iter_sse_payloads(std::string_view line);
// The redacted message for an error status and its body.
std::string _error_message(const Settings& settings, long status, std::string_view body);
// Model ids from a model list in any of the usual shapes, first occurrence kept.
std::vector<std::string> _parse_model_ids(const Json& body);
// The connection test's fallback when the endpoint lists no models: a one-token chat.
std::pair<bool, std::string> _ping_via_chat(const BrenvikClient& client);

}  // namespace brenvik::detail
