#pragma once
// Keeps every model request inside the model's context window: learns the
// window from the server, caps tool results, trims old history, and gives
// tool results their wire form (one user message per batch, since the calls
// themselves travel as reply text and strict servers refuse a bare `tool`
// role message).

#include "agent/context_builder.h"
#include "core/json.h"
#include "core/records.h"
#include "core/settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class BrenvikClient;

class RequestBudget {
public:
    static constexpr std::size_t TOOL_RESULT_CAP = 12000;  // characters of one result sent to the model
    static constexpr std::int64_t FALLBACK_WINDOW = 8192;
    static constexpr std::int64_t OLLAMA_DEFAULT_NUM_CTX = 4096;  // what Ollama serves without num_ctx
    static constexpr auto CHARS_PER_TOKEN = static_cast<std::int64_t>(ContextBuilder::CHARS_PER_TOKEN);
    static constexpr std::int64_t TOKENS_PER_MESSAGE = 4;  // role and framing

    // Seconds after which a server whose probes waited in vain is asked
    // again: a silent server would otherwise cost every request the probes'
    // time-outs.
    static constexpr double RETRY_UNKNOWN_SECONDS = 300.0;

    // The window for these settings: the configured one, else what the
    // server reports (asked once per endpoint and model until forget()),
    // else FALLBACK_WINDOW. A quick failure is asked again at the next call;
    // probes that took a second or more and found nothing are not repeated
    // for RETRY_UNKNOWN_SECONDS. A probe stopped by `cancel` (polled while
    // the server is silent) is not remembered. Never throws.
    std::int64_t window(const BrenvikClient& client, const Settings& settings, const std::function<bool()>& cancel = {});
    // Asks again on the next request (after a settings change).
    void forget();

    // What the server reports, or 0 when it says nothing usable (or the
    // probe was cancelled).
    static std::int64_t probe_window(const BrenvikClient& client, const Settings& settings,
                                     const std::function<bool()>& cancel = {});

    // Reply reserve: max_tokens, but at most a quarter of the window.
    static std::int64_t reply_reserve(std::int64_t window, std::int64_t max_tokens);
    static std::int64_t prompt_budget(std::int64_t window, std::int64_t max_tokens);
    // Characters the project context may use: a third of the prompt budget.
    static std::int64_t context_chars(std::int64_t prompt_budget);

    static std::int64_t estimate_tokens(const Json& messages);

    // The text itself when it has at most `max_chars` characters (code
    // points); otherwise its head and tail around a line
    // "[… N characters omitted …]".
    static std::string cap_tool_result(std::string_view text, std::size_t max_chars = TOOL_RESULT_CAP);

    // One user message for a run of stored tool rows: each result headed by
    // its tool name, call id and status (from the row's metadata).
    static Json tool_results_message(const std::vector<Message>& rows, std::size_t max_chars = TOOL_RESULT_CAP);
    // Stored rows in their wire form: each run of tool rows becomes one
    // user message; every other row is sent as its chat form.
    static Json wire_messages(const std::vector<Message>& rows, std::size_t max_chars = TOOL_RESULT_CAP);

    struct Fitted {
        Json messages = Json::array();
        std::int64_t tokens = 0;  // estimate of what is sent
        std::int64_t budget = 0;
        std::size_t dropped = 0;  // stored rows left out
        // How many of those are the conversation's first rows: the old
        // exchanges before the request, which go oldest first.
        std::size_t dropped_head = 0;
        bool over_budget = false;
    };
    // `head` (the system messages) and the conversation row at
    // `request_index` (the current request) are always sent. Older
    // exchanges go first, oldest first; then, within the running turn, each
    // assistant reply with its tool results, oldest first, except the last.
    static Fitted fit(const Json& head, const std::vector<Message>& conversation, std::size_t request_index,
                      std::int64_t budget, std::size_t max_chars = TOOL_RESULT_CAP);

private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> windows_;  // by provider, endpoint and model
    std::map<std::string, std::chrono::steady_clock::time_point> unknown_;  // when the server said nothing
};

}  // namespace brenvik
