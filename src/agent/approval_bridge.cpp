/*
 * Makes the turn's thread wait for a person: an action goes through the policy first, and what the
 * policy wants asked reaches the ask callback with a one-shot reply, after which the thread sleeps
 * until that reply or a release wakes it. The question's number, signal and result share one
 * mutex; the turn's project and changed files share another, and no method here takes one while
 * holding the other. begin_turn has to come before a turn's first question, or the question is
 * checked against the previous turn's project.
 */
#include "agent/approval_bridge.h"

#include "agent/tool_executor_p.h"

#include <algorithm>
#include <utility>

namespace brenvik {

// ---------------------------------------------------------------- ApprovalReply

ApprovalReply::ApprovalReply(ApprovalRequest request, AnswerFn fn, VerdictFn verdict_fn)
    : state_(std::make_shared<State>()) {
    state_->request = std::move(request);
    state_->fn = std::move(fn);
    state_->verdict_fn = std::move(verdict_fn);
    // Pairs with the acquire load in state(); a field written after this store would fall outside
    // the ordering that lets another thread read it.
    state_->made.store(true, std::memory_order_release);
}

ApprovalReply::State* ApprovalReply::state() const {
    if (!state_) return nullptr;
    (void)state_->made.load(std::memory_order_acquire);
    return state_.get();
}

const ApprovalRequest& ApprovalReply::request() const {
    // An empty reply hands out this one static request; otherwise the reference points into the
    // shared state and lasts only while some copy of the reply does.
    static const ApprovalRequest none;
    const State* s = state();
    return s != nullptr ? s->request : none;
}

void ApprovalReply::operator()(bool allowed, bool always) const {
    ApprovalAnswer given;
    given.decision = !allowed ? ApprovalDecision::DENY
                     : always ? ApprovalDecision::ALWAYS_ALLOW
                              : ApprovalDecision::APPROVE_ONCE;
    answer(given);
}

void ApprovalReply::answer(const ApprovalAnswer& given) const {
    State* s = state();
    // The exchange lets one of several simultaneous callers through, whichever overload of
    // answer() each of them uses.
    if (s == nullptr || s->used.exchange(true)) return;
    if (s->fn) {
        s->fn(given);
    } else if (s->verdict_fn) {
        s->verdict_fn(DiffVerdict(given.allowed()), given);
    }
}

void ApprovalReply::answer(const DiffVerdict& verdict, bool always) const {
    State* s = state();
    if (s == nullptr || s->used.exchange(true)) return;
    ApprovalAnswer given;
    given.decision = !verdict.accepted ? ApprovalDecision::DENY
                     : always          ? ApprovalDecision::ALWAYS_ALLOW
                                       : ApprovalDecision::APPROVE_ONCE;
    if (s->verdict_fn) {
        s->verdict_fn(verdict, given);
    } else if (s->fn) {
        s->fn(given);
    }
}

bool ApprovalReply::answered() const {
    const State* s = state();
    return s != nullptr && s->used.load();
}

// ---------------------------------------------------------------- the bridge

ApprovalBridge::ApprovalBridge(Database* db, AskFn ask, ShowFn show, CancelledFn cancelled)
    : db_(db),
      ask_(std::move(ask)),
      show_(std::move(show)),
      cancelled_(std::move(cancelled)) {}

bool ApprovalBridge::blocking_approval(const ApprovalAction& action) { return blocking_review(action).accepted; }

DiffVerdict ApprovalBridge::blocking_review(const ApprovalAction& action) {
    if (cancelled_()) return false;
    std::optional<std::string> project;
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        // Copied once, so that the check here and the answer recorded later use the same project.
        project = project_id_;
    }
    if (!ApprovalPolicy(db_).check(action, project).ask) return true;
    const ApprovalRequest request{action, changes_run_by(action)};
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
        result_ = false;
        number = ++number_;
        // The reset above wipes a release() that came just before it, so the stop is read once
        // more; a release() after this block sets the signal that the wait looks for. This needs
        // the cancelled state to be set before release() is called.
        if (cancelled_()) return false;
    }
    Database* db = db_;
    // Every answer is kept (the allow, when it is one) as the policy says.
    const auto settle = [this, number, action, project, db](const DiffVerdict& verdict, const ApprovalAnswer& answer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With question 5 pending, an answer to question 4 ends here, as does one that comes
            // after release(): neither is stored as a permission.
            if (number != number_ || signalled_) return;  // stopped, or a later request
            result_ = verdict;
            signalled_ = true;
        }
        // Done outside the lock, so that a slow database write does not hold up release().
        ApprovalPolicy(db).record(action, project, answer);
        answered_.notify_all();
    };
    ApprovalReply reply(
        request, [settle](const ApprovalAnswer& answer) { settle(DiffVerdict(answer.allowed()), answer); }, settle);
    // No lock is held here, so the callback may answer at once on this same thread; the wait below
    // then finds the signal already set.
    ask_(request, reply);
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait(lock, [&] { return signalled_ || number_ != number; });
    if (signalled_ && number_ == number) return result_;
    return false;
}

bool ApprovalBridge::blocking_diff_approval(const std::vector<FileDiff>& diffs) {
    return blocking_diff_review(diffs).accepted;
}

DiffVerdict ApprovalBridge::blocking_diff_review(const std::vector<FileDiff>& diffs) {
    if (cancelled_()) return false;
    // Comes before the policy is consulted, so the changes appear even when a standing allow then
    // answers without a question.
    show_(diffs);
    std::string paths;
    for (const FileDiff& diff : diffs) {
        if (!paths.empty()) paths += ", ";
        paths += diff.path;
    }
    if (paths.empty()) paths = "changes";
    return blocking_review(edit_action(CHANGE_SET_TOOL, "apply changes to " + paths, "edit"));
}

void ApprovalBridge::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = false;
        // With no question pending this has no lasting effect: the next blocking_review clears the
        // signal before it asks.
        signalled_ = true;
    }
    answered_.notify_all();
}

// ---------------------------------------------------------------- the turn's changes

void ApprovalBridge::begin_turn(const std::optional<std::string>& project_id) {
    std::lock_guard<std::mutex> lock(changes_mutex_);
    project_id_ = project_id;
    turn_changes_.clear();
}

std::vector<FileDiff> ApprovalBridge::changes_run_by(const ApprovalAction& action) {
    if (action.cover() != AllowCover::COMMAND) return {};
    std::vector<FileDiff> changes;
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        changes = turn_changes_;
    }
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const FileDiff& change : changes) paths.push_back(change.path);
    std::vector<FileDiff> run;
    for (const std::string& path : files_command_may_run(action.subject, paths)) {
        const auto it = std::find_if(changes.begin(), changes.end(), [&](const FileDiff& c) { return c.path == path; });
        if (it != changes.end()) run.push_back(*it);
    }
    return run;
}

void ApprovalBridge::note_change(const ToolCall& call) {
    if (call.status != ToolStatus::OK || !call.diff || !call.diff->is_object()) return;
    const auto text_size = [&call](const char* key) -> std::size_t {
        const auto it = call.diff->find(key);
        return it != call.diff->end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
    };
    // A large change is kept by name only: a question names it, nobody reads it.
    std::optional<FileDiff> diff;
    if (text_size("old_text") + text_size("new_text") > MAX_SHOWN_CHANGE_BYTES) {
        Json named = Json::object();
        for (const auto& [key, field] : call.diff->items()) {
            if (key != "old_text" && key != "new_text") named[key] = field;
        }
        diff = detail::_extract_diff(named);
    } else {
        diff = detail::_extract_diff(*call.diff);
    }
    if (!diff || diff->path.empty()) return;
    std::lock_guard<std::mutex> lock(changes_mutex_);
    const auto merge = [this](FileDiff change) {
        const auto it = std::find_if(turn_changes_.begin(), turn_changes_.end(),
                                     [&](const FileDiff& c) { return c.path == change.path; });
        if (it == turn_changes_.end()) {
            turn_changes_.push_back(std::move(change));
            return;
        }
        // The text before the turn stays; the text now is the latest.
        it->new_text = std::move(change.new_text);
        // Edits from A to B and then from B to C leave one entry, A to C; a file deleted and then
        // written again stops counting as deleted.
        it->is_delete = change.is_delete;
    };
    merge(*diff);
    if (diff->is_rename && diff->new_path && !diff->new_path->empty()) {
        // The new name gets an entry of its own, without texts, so that a command is matched
        // whether it names the old path or the new one.
        FileDiff moved;
        moved.path = *diff->new_path;
        moved.is_new = true;
        merge(std::move(moved));
    }
}

}  // namespace brenvik
