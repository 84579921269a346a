#include "agent/tool_executor.h"

#include "agent/context_builder_p.h"
#include "agent/patch.h"
#include "agent/tool_executor_p.h"
#include "core/errors.h"
#include "core/redact.h"
#include "db/database.h"
#include "workspace/fs_util.h"
#include "workspace/project_service.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace brenvik {

namespace {

const std::string CATEGORY_GENERAL = "general";
const std::string CHANGE_DENIED = "Change denied by user";
const std::string CHANGE_REJECTED = "Change rejected in diff viewer";

// What the model is told when it calls a tool that changes something at a
// level that only looks.
std::string looking_only_refusal(const std::string& tool) {
    std::string allowed;
    for (const ToolSpec& spec : TOOL_SPECS) {
        if (!spec.looks_only) continue;
        if (!allowed.empty()) allowed += ", ";
        allowed += spec.name;
    }
    return "Denied: " + fs_util::printable(tool) +
           " was not run. The autonomy level is Ask: only the read-only tools run (" + allowed +
           "); nothing may change files, run commands, install or commit. Answer with what you found, and "
           "describe any change as a plan the user can carry out at another level.";
}
const std::string APPLIED_WITH_CHANGES = "Applied with the user's changes";
// The difference between the proposal and what was written, as the model sees it.
constexpr std::size_t REVIEW_DIFF_LIMIT = 12000;

// An argument as text; absent and null give the empty text.
std::string text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    return text_or_json(*it);
}

// "Kind: message" of whatever an approval callable or the gate threw.
std::string failure_text(const std::exception_ptr& error) {
    // Error is caught ahead of std::exception so that its kind stays in the text. The result
    // becomes the call's error, so a kind or message containing "denied" makes _finish record a
    // refusal.
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    } catch (...) {
        return "Error: unknown failure";
    }
}

}  // namespace

namespace detail {

SoftWritePreview _preview(const ToolManager& tools, const std::string& name, const Json& args) {
    SoftWritePreview preview;
    if (name == "write_file" || name == "patch_file") {
        // One full read: the review shows this text and the write uses it,
        // or its failure is what the call answers.
        try {
            preview.change = tools.prepare_change(name, args);
        } catch (...) {
            preview.failure = std::current_exception();
            return preview;
        }
        const PreparedChange& change = *preview.change;
        if (!change.old_complete) return preview;
        FileDiff diff;
        diff.path = text_arg(args, "path");
        diff.old_text = change.old_text;
        diff.new_text = change.new_text;
        diff.is_new = change.is_new;
        preview.diff = std::move(diff);
        return preview;
    }
    const ProjectService* project_service = tools.context().project_service;
    if (project_service == nullptr || !project_service->is_open()) return preview;
    try {
        FileDiff diff;
        if (name == "create_file") {
            diff.path = text_arg(args, "path");
            diff.new_text = text_arg(args, "content");
            diff.is_new = true;
        } else if (name == "rename_file") {
            diff.path = text_arg(args, "src");
            diff.is_rename = true;
            diff.new_path = text_arg(args, "dst");
        } else {
            return preview;
        }
        preview.diff = std::move(diff);
    } catch (const std::exception&) {
        // an argument that cannot be shown as text: asked without a diff
    }
    return preview;
}

std::optional<FileDiff> _extract_diff(Json value) {
    if (!value.is_object()) return std::nullopt;
    FileDiff diff;
    const auto text = [&value](const char* key, std::string& out) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = std::move(it->get_ref<std::string&>());
        return true;
    };
    const auto flag = [&value](const char* key, bool& out) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return true;
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    std::string new_path;
    const bool ok = text("path", diff.path) && text("old_text", diff.old_text) && text("new_text", diff.new_text) &&
                    flag("is_new", diff.is_new) && flag("is_delete", diff.is_delete) &&
                    flag("is_rename", diff.is_rename) && text("new_path", new_path);
    if (!ok) return std::nullopt;
    if (const auto it = value.find("new_path"); it != value.end() && it->is_string()) diff.new_path = new_path;
    return diff;
}

}  // namespace detail

std::vector<Json> ExecutionResult::tool_messages() const {
    std::vector<Json> messages;
    messages.reserve(tool_calls.size());
    for (const ToolCall& call : tool_calls) {
        // Already cleaned of secrets when the call finished.
        std::string content = call.status == ToolStatus::OK ? call.output
                              : (call.error && !call.error->empty()) ? *call.error
                                                                     : call.output;
        if (content.empty()) content = "(no output)";
        Json message = Json::object();
        message["role"] = "tool";
        message["tool_call_id"] = call.call_id.value_or(call.id);
        message["name"] = call.name;
        message["content"] = std::move(content);
        messages.push_back(std::move(message));
    }
    return messages;
}

ToolExecutor::ToolExecutor(std::shared_ptr<ToolManager> tools, ToolExecutorOptions options)
    : tools_(std::move(tools)), options_(std::move(options)), policy_(options_.db) {
    if (!tools_) throw InvalidArgumentError("ToolExecutor needs a tool manager");
    // The manager turns a gate that throws into a refusal.
    hooks_.approve = [this](const ApprovalAction& action) { return ask(action); };
    hooks_.before_change = options_.before_change;
    if (options_.on_tool_progress) {
        hooks_.progress = [this](const std::string& note) {
            if (running_ != nullptr) options_.on_tool_progress(*running_, note);
        };
    }
}

bool ToolExecutor::ask(const ApprovalAction& action) const {
    if (!policy_.check(action, options_.project_id).ask) return true;
    return !options_.request_approval || options_.request_approval(action);
}

// A missing callback, or one that throws, means not cancelled.
bool ToolExecutor::is_cancelled() const {
    if (!options_.cancel) return false;
    try {
        return options_.cancel();
    } catch (...) {
        return false;
    }
}

ExecutionResult ToolExecutor::execute(std::string_view reply) {
    if (!allows_tools(options_.autonomy)) return {};
    return execute(read_tool_calls(reply));
}

ExecutionResult ToolExecutor::execute(ToolCallReading reading) {
    ExecutionResult result;
    if (!allows_tools(options_.autonomy)) return result;
    result.unread_tool_call = std::move(reading.unread);
    for (ParsedToolCall& call : reading.calls) {
        if (is_cancelled()) {
            result.cancelled = true;
            break;
        }
        ToolCall record = _execute_one(call);
        call.arguments = Json();  // done with: a large text is not held while the next call runs
        result.any_executed = true;
        if (record.diff) {
            if (auto diff = detail::_extract_diff(std::move(*record.diff))) result.diffs.push_back(std::move(*diff));
            record.diff.reset();
        }
        result.tool_calls.push_back(std::move(record));
    }
    return result;
}

ToolCall ToolExecutor::_execute_one(const ParsedToolCall& call) {
    ToolCall record;
    record.session_id = options_.session_id.value_or("");
    record.name = call.name;
    record.native = call.call_id.has_value();
    record.call_id = call.call_id;
    // The record (stored, and shown) keeps long texts shortened; the tool
    // gets them whole.
    record.arguments = shorten_long_texts(call.arguments);
    try {
        record.risky = tools_->is_risky(call.name, call.arguments);
    } catch (const std::exception&) {
        record.risky = true;
    }
    record.status = ToolStatus::RUNNING;
    _fire(options_.on_tool_started, record);
    _persist(record);
    running_ = &record;
    struct Done {
        const ToolCall*& running;
        ~Done() { running = nullptr; }
    } done{running_};

    ToolResult result;
    if (call.oversized_bytes > 0) {
        char size[32];
        std::snprintf(size, sizeof size, "%.1f", static_cast<double>(call.oversized_bytes) / (1024.0 * 1024.0));
        result = ToolResult::failure(
            std::string("This tool call was not run: its arguments take ") + size +
            " MB, and one call may carry at most 8 MB. Write a large file in parts of at most 8 MB: write_file "
            "with the first part, then add each further part to its end with patch_file, giving a diff of "
            "\"+\" lines only.");
        return _finish(std::move(record), std::move(result));
    }
    if (!allows_changes(options_.autonomy) && !tool_is(call.name, &ToolSpec::looks_only)) {
        return _finish(std::move(record), ToolResult::failure(looking_only_refusal(call.name)));
    }
    try {
        SoftWriteDecision decision =
            tool_is(call.name, &ToolSpec::soft_write) ? _gate_soft_write(call.name, call.arguments) : SoftWriteDecision{};
        if (decision.denial) result = ToolResult::failure(*decision.denial);
        else if (decision.failure) result = ToolManager::failure_of(decision.failure);
        else if (decision.reviewed) result = _apply_reviewed(call.name, decision);
        else if (decision.change) result = tools_->apply_change(std::move(*decision.change), std::nullopt, hooks_);
        else result = tools_->call(call.name, call.arguments, hooks_);
    } catch (...) {
        result = ToolResult::failure(failure_text(std::current_exception()));
    }
    return _finish(std::move(record), std::move(result));
}

ToolExecutor::SoftWriteDecision ToolExecutor::_gate_soft_write(const std::string& name, const Json& args) {
    SoftWriteDecision decision;
    if (auto_apply(options_.autonomy)) return decision;
    detail::SoftWritePreview preview = detail::_preview(*tools_, name, args);
    decision.change = std::move(preview.change);
    decision.failure = preview.failure;
    if (!preview.diff) {
        // An error of the callable becomes the call's error here, not a denial.
        if (!ask(edit_action(name, name + " " + text_arg(args, "path"), CATEGORY_GENERAL))) {
            decision.denial = CHANGE_DENIED;
        }
        return decision;
    }
    const FileDiff& diff = *preview.diff;
    DiffVerdict verdict(true);
    if (options_.request_diff_review) verdict = options_.request_diff_review({diff});
    else if (options_.request_diff_approval) verdict = DiffVerdict(options_.request_diff_approval({diff}));
    if (!verdict.accepted) {
        decision.denial = CHANGE_REJECTED;
        return decision;
    }
    // A rename has no text to settle on; an unchanged text is the proposal.
    const ReviewedText* edit = verdict.edit_for(diff.path);
    if (name != "rename_file" && edit != nullptr && edit->text != diff.new_text) {
        decision.reviewed = *edit;
        decision.proposed_text = diff.new_text;
    }
    return decision;
}

ToolResult ToolExecutor::_apply_reviewed(const std::string& name, SoftWriteDecision& decision) {
    const ReviewedText& reviewed = *decision.reviewed;
    // A settled text is written whole, over the very read it was made from.
    ToolResult result = decision.change ? tools_->apply_change(std::move(*decision.change), reviewed.text, hooks_)
                                        : tools_->call(name == "create_file" ? name : "write_file",
                                                      Json{{"path", reviewed.path}, {"content", reviewed.text}}, hooks_);
    if (!result.ok) return result;
    std::string head = APPLIED_WITH_CHANGES;
    if (!reviewed.summary.empty()) head += ": " + reviewed.summary;
    const std::string diff =
        unified_diff(decision.proposed_text, reviewed.text, "proposed/" + reviewed.path, "applied/" + reviewed.path);
    result.output = head + "\n" + detail::truncate_chars(diff, REVIEW_DIFF_LIMIT);
    return result;
}

ToolCall ToolExecutor::_finish(ToolCall record, ToolResult result) {
    record.finished_at = now_ts();
    // Every tool result leaves here, for the history and the model. What a
    // command printed goes through the whole secret filter (an environment
    // dump prints tokens). What the model asked to read (a file, a diff)
    // has only the configured secrets masked: a keyword=value pair in code
    // is code, and masking it would put "***" into the file the agent edits
    // next.
    const auto clean = [&](const std::string& text) {
        return tool_is(record.name, &ToolSpec::shell) ? redact(text, options_.secrets)
                                                   : mask_secrets(text, options_.secrets);
    };
    record.output = clean(result.output);
    if (result.ok) {
        record.status = ToolStatus::OK;
    } else {
        const std::string lowered = fs_util::to_lower(result.error.value_or(""));
        const bool refused = lowered.find("denied") != std::string::npos || lowered.find("rejected") != std::string::npos;
        record.status = refused ? ToolStatus::DENIED : ToolStatus::ERROR;
        if (result.error) record.error = clean(*result.error);
    }
    // Moved, not copied: a large file's text is not made twice. Neither the
    // row nor the map form of the record carries it.
    if (result.data.is_object()) {
        if (const auto diff = result.data.find("diff"); diff != result.data.end() && !diff->is_null()) {
            record.diff = std::move(*diff);
        }
    }
    _persist(record);
    _fire(options_.on_tool_finished, record);
    return record;
}

void ToolExecutor::_persist(const ToolCall& record) const {
    // Without a database or a session id there is nothing to attach the row to, and the call runs
    // unlogged.
    if (options_.db == nullptr || !options_.session_id || options_.session_id->empty()) return;
    try {
        options_.db->log_tool_call(record);
    } catch (const std::exception&) {
        // A lost log row never stops the call.
    }
}

// Runs the listener directly, so the tool sequence waits until it returns.
void ToolExecutor::_fire(const EventFn& event, const ToolCall& record) const {
    if (!event) return;
    try {
        event(record);
    } catch (...) {
        // The interface's trouble is not the tool's.
    }
}

}  // namespace brenvik
