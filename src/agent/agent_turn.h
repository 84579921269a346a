#pragma once
// One turn of the agent, on the turn's own thread: the request is stored in
// the turn's chat, the project context gathered, a plan asked for when the
// request is large, and the model called with streaming, each request
// fitted to the model's context window; tool calls in its replies run
// through the turn's executor and their results go back to the model until
// it answers in prose, nothing more can run, the user stops it, or the
// iteration limit is reached. Every reply and tool result is stored as it
// comes; the files the turn changed are kept for undo and the turn's
// checkpoint closed at its end. A turn reports only through its observer.

#include "core/json.h"
#include "core/records.h"
#include "core/settings.h"
#include "inference/brenvik_client.h"
#include "inference/client_error.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

class ApprovalBridge;
class BrenvikClient;
class Checkpoints;
class ContextBuilder;
class Database;
class Planner;
class ProjectService;
class RequestBudget;
class ToolExecutor;
class ToolManager;

// What a turn tells whoever runs it, on the turn's thread, in the order it
// happens.
class TurnObserver {
public:
    virtual ~TurnObserver() = default;

    // A non-empty piece of a streamed reply.
    virtual void chunk(const std::string& text) = 0;
    // The text of the last reply that finished, once, at the end of a turn
    // that reached the model (empty when none finished).
    virtual void reply(const std::string& text) = 0;
    virtual void tool_started(const ToolCall& call) = 0;
    virtual void tool_finished(const ToolCall& call) = 0;
    virtual void plan(const std::vector<PlanStep>& steps) = 0;
    virtual void status(const std::string& text) = 0;
    // A failure shown to the user; `failure` says where the model client
    // failed when it did.
    virtual void error(const std::string& text, std::optional<ClientErrorKind> failure) = 0;
    // Changes a batch of tool calls made (already on disk).
    virtual void changes_applied(std::vector<FileDiff>&& diffs) = 0;
    // The estimate of a request against the model's context window.
    virtual void budget(std::int64_t used, std::int64_t window) = 0;
    // A reply at Chat Only held tool calls, which were not run.
    virtual void tool_calls_at_chat_only() = 0;
    // How the turn's tool calls travel (NATIVE or TEXT), when tools are on:
    // once at the start, and again when a server refused native tools.
    virtual void tool_protocol(ToolProtocol protocol) = 0;
    // The model reasoned before a reply (never part of the answer, never
    // sent back): the reasoning and how long it took, once per reply.
    virtual void thought(const std::string& text, double seconds) = 0;
    // The turn made a chat for itself (it had none).
    virtual void session_created(const std::string& session_id) = 0;
    // The turn changed files: its checkpoint, the row number of its final
    // reply (0 when unknown) and the files.
    virtual void changes_recorded(std::int64_t turn_id, std::int64_t message_id,
                                  const std::vector<std::string>& files) = 0;
    // The chat, which still had its default title, was named after its first request.
    virtual void titled(const std::string& session_id, const std::string& title) = 0;
    // The project instruction files the requests carry, when that list
    // changed (first when there are any); `fallback`: another agent's file
    // stands in for AGENTS.md.
    virtual void instructions(const std::vector<std::string>& files, bool fallback) = 0;
    // Older messages were summarised: the summary that now stands in for
    // them, and how many it covers.
    virtual void summarised(const std::string& summary, std::size_t messages) = 0;
};

// Everything a turn works with, taken when it starts; each may be absent.
struct TurnSetup {
    Database* db = nullptr;  // not owned
    // The current settings, read afresh at each model call.
    std::function<std::shared_ptr<const Settings>()> settings;
    std::shared_ptr<BrenvikClient> client;  // null: the turn says that none is configured
    std::shared_ptr<Planner> planner;
    std::shared_ptr<ContextBuilder> context_builder;
    std::shared_ptr<ToolManager> tools;
    std::shared_ptr<ProjectService> project_service;
    std::shared_ptr<Checkpoints> checkpoints;
    RequestBudget* budget = nullptr;       // required; shared by the turns (the windows learnt)
    ApprovalBridge* approvals = nullptr;   // required; asks the user for the turn's tools
    // The turn's chat, for the whole turn (whatever chat opens meanwhile);
    // made at the start when there is none and a database is there.
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
    std::function<bool()> cancelled;  // required
    // Optional: waits (briefly) for the project's indexing to end; false
    // when the index is still incomplete.
    std::function<bool()> index_ready;
    // The user's own AGENTS.md, read into every turn's instructions.
    std::optional<std::filesystem::path> personal_instructions;
};

class AgentTurn {
public:
    static constexpr int MAX_TURN_ITERATIONS = 12;
    static constexpr int HISTORY_LIMIT = 200;
    static constexpr int MAX_CORRECTIONS = 2;  // requests to repeat an unreadable tool call, per turn
    static constexpr int MAX_CHECK_ROUNDS = 2;  // checks after edits, per turn
    // The name of the check after edits as the chat and the history show it.
    static constexpr const char* CHECKS_TOOL = "checks";
    static constexpr std::size_t MAX_CHECK_REPORT_CHARS = 6000;
    // Added to what a reply had streamed when the user stopped it.
    static constexpr const char* STOPPED_NOTE = "(stopped)";
    // The metadata "kind" of a stored message that holds the error a turn
    // ended with; shown in the chat, never sent to the model. Its "failure"
    // holds the ClientErrorKind value when the model client failed.
    static constexpr const char* ERROR_KIND = "error";
    // Metadata of a stored reply the model reasoned before: the reasoning
    // (at most MAX_STORED_REASONING_BYTES of it) and how long it took. Shown
    // in the chat, never sent to the model.
    static constexpr const char* REASONING_KEY = "reasoning";
    static constexpr const char* THOUGHT_SECONDS_KEY = "thought_seconds";
    static constexpr std::size_t MAX_STORED_REASONING_BYTES = 64 * 1024;
    // The request that summarises the chat so far instead of asking anything.
    static constexpr const char* COMPACT_COMMAND = "/compact";
    static constexpr const char* NOTHING_TO_COMPACT = "There is nothing to summarise yet.";

    AgentTurn(TurnSetup setup, TurnObserver& observer);
    ~AgentTurn();

    AgentTurn(const AgentTurn&) = delete;
    AgentTurn& operator=(const AgentTurn&) = delete;

    // Runs the turn for the user's (trimmed) text. Never throws: an error
    // that escapes is logged, reported and stored in the chat. Afterwards a
    // chat that still has its default title is named after its first request.
    void run(const std::string& text);

    // Whether the turn stored every message it had to (true without a
    // database, when nothing is stored). Read once the turn has ended.
    bool saved() const { return all_saved_; }
    const std::optional<std::string>& session_id() const { return setup_.session_id; }

private:
    // How the model loop ended.
    enum class LoopEnd { ANSWERED, STOPPED, NOTHING_RAN, UNSAVED, LIMIT, TOO_LARGE };

    void run_turn(const std::string& text);
    // The history, ending with the request, and the project context for it.
    std::string gather_context(const std::string& text, const Settings& start);
    // The history as requests send it: without errors, a summary in place
    // of what it covers.
    std::vector<Message> sendable_history();
    // Summarises the conversation's first `count` rows and puts the summary
    // in their place; false (said once, for a failure) when it could not.
    bool compact(std::size_t count, std::int64_t window);
    void run_compact_command();
    // Runs the project's check when the turn changed files since the last
    // one; true when it found problems in them, which then go to the model
    // as one more tool result.
    bool run_checks();
    void note_changed_files(const std::vector<ToolCall>& calls);
    LoopEnd model_loop(bool tools_enabled);
    // The reply, or an empty one after a failure (reported). A server that
    // refuses native tools is not reported: `refused_tools` is set instead.
    ChatReply stream_model(const Json& messages, std::optional<std::int64_t> max_tokens, bool& refused_tools);
    // What a stored reply keeps of the reasoning before it.
    Json thought_metadata(const ChatReply& reply) const;
    // Makes the turn's tool calls travel this way from the next request on.
    void use_protocol(ToolProtocol protocol);
    // The system messages to try, for the protocol in use.
    void build_heads();
    std::int64_t context_window(const Settings& settings);
    std::unique_ptr<ToolExecutor> make_executor(AutonomyLevel autonomy, bool saves_for_undo);
    // The tools offered at `autonomy`: at a level that only looks, the read-only ones.
    static Json catalogue(Json tools, AutonomyLevel autonomy);
    // The project instructions as they are now, as the part that follows the
    // system prompt ("" when there are none); reports a changed list of files.
    std::string instructions_part();
    // Puts the instructions as they are now into the system messages.
    void refresh_instructions();
    void note_work_paths(const std::vector<ToolCall>& calls);
    void close_checkpoint();
    void title_session();

    // Reports an error that ended the turn and stores it in the chat, so
    // that a reopened chat shows what happened.
    void turn_error(const std::string& text, std::optional<ClientErrorKind> failure = std::nullopt);
    // The stored message (with its id and row number), when it was stored.
    // A failure to store is noted for the turn (see saved()).
    std::optional<Message> store(MessageRole role, const std::string& content, const Json& metadata = Json::object());
    void store_tool(const Message& row);
    // Stores a message of the turn and then adds it to the conversation that
    // the next request sends; false, with the error to show noted, when it
    // could not be stored (nothing more is done on a history that lacks it).
    bool keep(Message message);
    void note_unsaved(const std::exception& error);
    std::vector<Message> load_history();
    std::string redacted(const std::string& text) const;
    bool cancelled() const { return setup_.cancelled(); }

    TurnSetup setup_;
    TurnObserver& observer_;
    std::unique_ptr<ToolExecutor> executor_;

    // The system messages of every request, and shorter ones for a small
    // window, in the order they are tried.
    std::vector<Json> heads_;
    std::string context_message_;  // the project context, or empty
    bool tools_enabled_ = false;
    ToolProtocol protocol_ = ToolProtocol::TEXT;  // NATIVE or TEXT, when tools are on
    Json tools_ = Json::array();       // the tool schemas, sent with each native request
    std::string persona_;
    std::string server_instructions_;  // what the tool servers say of their tools
    double thought_seconds_ = 0.0;  // of the latest reply
    std::string instructions_;         // the project instructions part of the system message
    std::vector<std::string> work_paths_;      // the files and folders the turn's tools named
    std::vector<std::string> instruction_files_;  // the files last reported in use
    std::vector<Message> conversation_;  // the history, then the turn's messages
    std::size_t request_index_ = 0;    // the user's request in it
    std::optional<Message> final_message_;  // the stored final reply, its identity only
    std::string final_text_;
    bool stopped_noted_ = false;
    bool compaction_tried_ = false;
    int check_rounds_ = 0;
    std::vector<std::string> changed_since_check_;
    bool all_saved_ = true;
    std::string unsaved_;        // why the first message that could not be stored was not
    std::string unsaved_error_;  // what the turn shows after its reply about that
};

}  // namespace brenvik
