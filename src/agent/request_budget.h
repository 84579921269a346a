#pragma once
// Keeps every model request inside the model's context window: learns the
// window from the server, caps tool results, trims old history, and gives
// tool calls and results their wire form: for calls made natively, the
// assistant message with its `tool_calls` and one `tool` message per result;
// for calls written as reply text, one user message per batch of results,
// since strict servers refuse a `tool` message that answers no `tool_calls`.

#include "agent/context_builder.h"
#include "agent/server_facts.h"
#include "core/json.h"
#include "core/records.h"
#include "core/settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    // The server fact under which a probed window is kept.
    static constexpr const char* WINDOW_FACT = "context_window";

    // `facts` keeps what the probes learn across runs (may hold no database).
    explicit RequestBudget(ServerFacts facts = ServerFacts());

    // The window for these settings: the configured one, else what the
    // server reports, else FALLBACK_WINDOW. The server is asked once per
    // provider, endpoint and model, and again only after forget(): a size
    // and a server that answered without one are both remembered, in
    // memory and in the server facts (so a later run asks nothing for a
    // week). A server that did not answer every probe (refused, timed out,
    // refused the key, failed) is not remembered across runs; a quick such
    // failure is asked again at the next call, probes that took a second or
    // more not for RETRY_UNKNOWN_SECONDS. A probe stopped by `cancel`
    // (polled while the server is silent) is not remembered. Never throws.
    std::int64_t window(const BrenvikClient& client, const Settings& settings, const std::function<bool()>& cancel = {});
    // After a settings change: every server is asked again at its next
    // request, whatever was learned before.
    void forget();
    // Whether window() gives these settings a window that was configured
    // or reported, rather than FALLBACK_WINDOW assumed.
    bool known(const Settings& settings);

    // What one round of probes found: the window (0 when the server said
    // nothing usable, or the probe was cancelled), and whether the server
    // gave a real answer to every question asked, so that "nothing" can be
    // believed. The questions of a round are asked at once.
    struct Probe {
        std::int64_t tokens = 0;
        bool answered = false;
    };
    static Probe probe_window(const BrenvikClient& client, const Settings& settings,
                              const std::function<bool()>& cancel = {});

    // Reply reserve: max_tokens, but at most a quarter of the window.
    static std::int64_t reply_reserve(std::int64_t window, std::int64_t max_tokens);
    static std::int64_t prompt_budget(std::int64_t window, std::int64_t max_tokens);
    // Characters the project context may use: a third of the prompt budget.
    static std::int64_t context_chars(std::int64_t prompt_budget);

    static std::int64_t estimate_tokens(const Json& messages);
    // What tool schemas sent with a request take of the window.
    static std::int64_t estimate_tool_tokens(const Json& tools);

    // The text itself when it has at most `max_chars` characters (code
    // points); otherwise its head and tail around a line
    // "[… N characters omitted …]". For a file that read_file read
    // (`read_path`) the line also names the lines left out and the call
    // that reads them.
    static std::string cap_tool_result(std::string_view text, std::size_t max_chars = TOOL_RESULT_CAP,
                                       const std::optional<std::string>& read_path = std::nullopt);

    // One user message for a run of stored tool rows: each result headed by
    // its tool name, call id and status (from the row's metadata).
    static Json tool_results_message(const std::vector<Message>& rows, std::size_t max_chars = TOOL_RESULT_CAP);
    // Stored rows in their wire form: each run of tool rows becomes one
    // user message; every other row is sent as its chat form. An assistant
    // row that made native calls is sent, with `native`, with the calls that
    // have a result among the rows after it as its `tool_calls`, followed by
    // those results as `tool` messages; without `native` the calls are
    // written into its text as fenced blocks.
    static Json wire_messages(const std::vector<Message>& rows, std::size_t max_chars = TOOL_RESULT_CAP,
                              bool native = false);

    // What a tool result keeps at least when the budget is short.
    static constexpr std::size_t MIN_TOOL_RESULT_CHARS = 400;

    struct Fitted {
        Json messages = Json::array();
        std::int64_t tokens = 0;  // estimate of what is sent
        std::int64_t budget = 0;
        std::size_t dropped = 0;  // stored rows left out
        std::size_t result_chars = 0;  // the cap each tool result was held to
        // How many of those are the conversation's first rows: the old
        // exchanges before the request, which go oldest first.
        std::size_t dropped_head = 0;
        bool over_budget = false;
    };
    // `head` (the system messages) and the conversation row at
    // `request_index` (the current request) are always sent. Older
    // exchanges go first, oldest first; then, within the running turn, each
    // assistant reply with its tool results, oldest first, except the last.
    // An assistant reply is never sent without the tool results that follow
    // it, nor they without it. `native` chooses the wire form (wire_messages).
    // When that is not enough, the tool results still sent are cut (each
    // to the same number of characters, `max_chars` at most) to what the
    // budget leaves them, down to MIN_TOOL_RESULT_CHARS.
    static Fitted fit(const Json& head, const std::vector<Message>& conversation, std::size_t request_index,
                      std::int64_t budget, std::size_t max_chars = TOOL_RESULT_CAP, bool native = false);

    // Where what was learned about servers is kept.
    const ServerFacts& facts() const { return facts_; }

private:
    // Rows [begin, end) of the conversation, kept or dropped whole, and their wire form.
    struct Unit {
        std::size_t begin, end;
        Json wire;
        std::int64_t tokens;
        bool keep = true;
    };
    static std::string key_of(const Settings& settings);
    // Cuts the tool results of the kept units to the largest cap (below
    // `cap`) under which `total` fits the budget; updates both. `native`
    // as for fit.
    static void shrink_tool_results(const std::vector<Message>& conversation, std::vector<Unit>& units,
                                    std::int64_t& total, std::int64_t budget, std::size_t& cap, bool native);

    const ServerFacts facts_;
    std::mutex mutex_;
    double forgotten_at_ = 0.0;  // facts learned before the last forget() are not used
    std::map<std::string, std::int64_t> windows_;  // by provider, endpoint and model; 0: the server says nothing
    std::map<std::string, std::chrono::steady_clock::time_point> unknown_;  // when the server said nothing
};

}  // namespace brenvik
