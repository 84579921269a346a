#pragma once
// The approval bridge: a tool action that needs the user's consent blocks
// the turn's thread until whoever asks the user answers, or until the turn
// is stopped (a refusal). One question is pending at a time, told apart by
// its number, so that a late answer to an earlier one is ignored. The bridge
// also keeps what the running turn changed in files: a question about a
// command names those that the command may run.

#include "agent/approval_policy.h"
#include "agent/change_review.h"
#include "core/records.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

class Database;

// The answer to one approval request: callable once, from any thread; later
// calls do nothing. Copies share the one answer. It carries the request it
// answers (the action, its category, what an "always allow" would cover),
// so that whoever asks the user needs nothing from the question's text.
class ApprovalReply {
public:
    using AnswerFn = std::function<void(const ApprovalAnswer& answer)>;
    using VerdictFn = std::function<void(const DiffVerdict& verdict, const ApprovalAnswer& answer)>;

    ApprovalReply() = default;
    explicit ApprovalReply(ApprovalRequest request, AnswerFn fn, VerdictFn verdict_fn = nullptr);

    const ApprovalRequest& request() const;

    // `always`: allow what the action itself covers (the exact command, the
    // path, edits or commits in the project) from now on.
    void operator()(bool allowed, bool always = false) const;
    void answer(const ApprovalAnswer& answer) const;
    // Answers a request to apply changes with the reviewer's verdict (the
    // hunks taken, the edited text). Without a verdict function only its
    // yes or no arrives.
    void answer(const DiffVerdict& verdict, bool always = false) const;
    bool answered() const;

private:
    struct State {
        // Set last by the constructor: a reply is made on the agent's thread
        // and read on the GUI thread, and this is what orders the two.
        std::atomic<bool> made{false};
        std::atomic<bool> used{false};
        ApprovalRequest request;
        AnswerFn fn;
        VerdictFn verdict_fn;
    };
    // The state, seen whole from any thread; null for an empty reply.
    State* state() const;
    std::shared_ptr<State> state_;
};

class ApprovalBridge {
public:
    // Puts the question to the user (on the turn's thread; the reply may come
    // from any thread).
    using AskFn = std::function<void(const ApprovalRequest& request, const ApprovalReply& reply)>;
    // Shows the changes that a question is about to ask to apply.
    using ShowFn = std::function<void(const std::vector<FileDiff>& diffs)>;
    using CancelledFn = std::function<bool()>;

    // `db` is not owned and may be null (nothing is remembered then).
    ApprovalBridge(Database* db, AskFn ask, ShowFn show, CancelledFn cancelled);

    ApprovalBridge(const ApprovalBridge&) = delete;
    ApprovalBridge& operator=(const ApprovalBridge&) = delete;

    // ---- the turn's thread ----
    // Whether the action may go ahead: a standing allow answers at once;
    // otherwise the user is asked and this blocks until the answer or a
    // release. A stopped turn is refused without asking.
    bool blocking_approval(const ApprovalAction& action);
    bool blocking_diff_approval(const std::vector<FileDiff>& diffs);
    // As blocking_diff_approval, with what the reviewer settled on. The
    // changes are shown first.
    DiffVerdict blocking_diff_review(const std::vector<FileDiff>& diffs);

    // A new turn in `project_id`: its standing allows answer and its answers
    // are kept there for the whole turn (whatever project opens meanwhile);
    // no change of it noted yet.
    void begin_turn(const std::optional<std::string>& project_id);
    // Notes the change a finished tool call made (the text before the turn's
    // first change of a file and after its last).
    void note_change(const ToolCall& call);

    // ---- any thread ----
    // Answers the pending question, if any, with a refusal (Stop, shutdown).
    void release();

private:
    DiffVerdict blocking_review(const ApprovalAction& action);
    // The files this turn changed that the command of `action` may run.
    std::vector<FileDiff> changes_run_by(const ApprovalAction& action);

    Database* db_;
    AskFn ask_;
    ShowFn show_;
    CancelledFn cancelled_;

    std::mutex mutex_;
    std::condition_variable answered_;
    std::uint64_t number_ = 0;  // of the latest question
    bool signalled_ = false;
    DiffVerdict result_ = false;

    std::mutex changes_mutex_;
    std::optional<std::string> project_id_;  // the turn's project
    std::vector<FileDiff> turn_changes_;     // by path, in the order first changed
};

}  // namespace brenvik
