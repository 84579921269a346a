#pragma once
// Runs the tool calls of one model reply: gates each call by the autonomy
// level and the approval flow, runs it through the tool manager, reports it
// (events and database rows) and returns the batch with the tool messages
// that go back to the model. `execute` never throws. One executor serves one
// turn: its approval gate and undo hook go with each call it makes, so that
// they end with it.

#include "agent/change_review.h"
#include "agent/tool_manager.h"
#include "agent/tool_protocol.h"
#include "core/enums.h"
#include "core/json.h"
#include "core/records.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class Database;

// The action -> allowed.
using ApprovalFn = ApproveFn;
// The proposed file changes -> accepted.
using DiffApprovalFn = std::function<bool(const std::vector<FileDiff>& diffs)>;
// A call record at its start (status RUNNING) or at its end.
using EventFn = std::function<void(const ToolCall& call)>;
// True once the batch is to stop.
using CancelFn = std::function<bool()>;

struct ExecutionResult {
    std::vector<ToolCall> tool_calls;  // finished records, in execution order
    std::vector<FileDiff> diffs;       // the changes the calls carried, same order
    bool any_executed = false;         // one call was processed, whatever its outcome
    bool cancelled = false;            // stopped before every call ran
    // Set when the reply has a tool-call fence but no call could be read from
    // it, so that the model can be asked once to repeat the call correctly.
    std::optional<UnreadToolCall> unread_tool_call;

    // One {"role": "tool", "tool_call_id", "name", "content"} object per
    // record, in order; a native call answers to the id the model gave it. The content is the output of a successful call and
    // the error (else the output) of a failed one; "(no output)" when empty.
    std::vector<Json> tool_messages() const;
};

// Everything but the tool manager; each field is optional. An empty callable
// means its default: approvals allow, diffs are accepted, no events, never
// cancelled.
struct ToolExecutorOptions {
    AutonomyLevel autonomy = AutonomyLevel::SUGGEST;
    ApprovalFn request_approval;
    DiffApprovalFn request_diff_approval;
    // When set, asked instead of request_diff_approval: its verdict may carry
    // the text the reviewer settled on, which is then written in place of
    // the proposal and described to the model.
    DiffReviewFn request_diff_review;
    EventFn on_tool_started;
    EventFn on_tool_finished;
    // Told what a running call reports on its way (a tool server's progress).
    std::function<void(const ToolCall& call, const std::string& note)> on_tool_progress;
    // Told each path just before a tool changes it (ToolHooks::before_change).
    std::function<void(const std::string& path)> before_change;
    Database* db = nullptr;  // not owned; must outlive the executor and its gate
    std::optional<std::string> session_id;
    CancelFn cancel;
    std::optional<std::string> project_id;
    // Values that never reach the model or the history (the API key): every
    // tool result has them masked before it is stored or sent.
    std::vector<std::string> secrets;
};

class ToolExecutor {
public:
    // The approval gate that the executor hands to each call it makes: a
    // standing allow of the approval policy that covers the action in the
    // project answers yes, otherwise `request_approval` is asked (a throwing
    // callable counts as a refusal). Throws InvalidArgumentError when `tools`
    // is null.
    explicit ToolExecutor(std::shared_ptr<ToolManager> tools, ToolExecutorOptions options = {});

    ToolExecutor(const ToolExecutor&) = delete;
    ToolExecutor& operator=(const ToolExecutor&) = delete;

    const std::shared_ptr<ToolManager>& tools() const { return tools_; }
    AutonomyLevel autonomy() const { return options_.autonomy; }
    const std::optional<std::string>& session_id() const { return options_.session_id; }
    const std::optional<std::string>& project_id() const { return options_.project_id; }

    // The cancel callable's answer; a throwing callable counts as false.
    bool is_cancelled() const;

    // Parses, gates and runs every call of the reply. Nothing runs when the
    // autonomy level allows no tools. Tool failures, refusals, throwing
    // callables and database errors all end up in the records.
    ExecutionResult execute(std::string_view reply);
    // The same for calls already read from a reply.
    ExecutionResult execute(ToolCallReading reading);

    static std::vector<ParsedToolCall> parse_tool_calls(std::string_view text) {
        return brenvik::parse_tool_calls(text);
    }
    static bool has_tool_calls(std::string_view text) { return brenvik::has_tool_calls(text); }

private:
    ToolCall _execute_one(const ParsedToolCall& call);
    // A standing allow answers; otherwise the user is asked. May throw.
    bool ask(const ApprovalAction& action) const;
    // The gate's answer: a denial text, or the go-ahead with the text the
    // reviewer settled on when it differs from the proposal.
    struct SoftWriteDecision {
        std::optional<std::string> denial;
        std::optional<ReviewedText> reviewed;
        std::string proposed_text;
        std::optional<PreparedChange> change;  // the one read behind what was asked, for the write
        std::exception_ptr failure;            // the change could not be made: the call's result once allowed
    };
    SoftWriteDecision _gate_soft_write(const std::string& name, const Json& args);
    ToolResult _apply_reviewed(const std::string& name, SoftWriteDecision& decision);
    ToolCall _finish(ToolCall record, ToolResult result);
    void _persist(const ToolCall& record) const;
    void _fire(const EventFn& event, const ToolCall& record) const;

    std::shared_ptr<ToolManager> tools_;
    ToolExecutorOptions options_;
    ApprovalPolicy policy_;
    ToolHooks hooks_;  // given with every call this executor makes
    const ToolCall* running_ = nullptr;  // the record of the call under way, for its progress
};

}  // namespace brenvik
