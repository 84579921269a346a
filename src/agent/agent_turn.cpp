/*
 * Runs one user request from start to end: it stores the request, gathers context, may show a
 * plan, then alternates between asking the model and running the tool calls in its reply. Progress
 * and results go out through the observer. The list conversation_ is what gets sent, and keep()
 * writes each message to the database before adding it there, so a failed write ends the turn. The
 * leading system messages are kept ready in heads_ and rebuilt when the tool protocol or the
 * project instructions change. Cancellation is polled between steps, and what was already stored
 * stays.
 */
#include "agent/agent_turn.h"

#include "agent/approval_bridge.h"
#include "agent/checkpoints.h"
#include "agent/context_builder.h"
#include "agent/mcp/mcp_hub.h"
#include "agent/context_builder_p.h"
#include "agent/conversation_summary.h"
#include "agent/mentions.h"
#include "agent/planner.h"
#include "agent/project_instructions.h"
#include "agent/prompts.h"
#include "agent/request_budget.h"
#include "agent/tool_executor.h"
#include "agent/tool_manager.h"
#include "agent/tool_protocol_choice.h"
#include "agent/tool_specs.h"
#include "core/chat_title.h"
#include "core/logging.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/database_error.h"
#include "inference/brenvik_client.h"
#include "workspace/check_command.h"
#include "workspace/project_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

namespace brenvik {

namespace {

// The logger is created on the first call and shared from then on, so nothing depends on the order
// in which static objects are initialised.
const std::shared_ptr<spdlog::logger>& turn_log() {
    static const auto instance = logger("brenvik_studio.agent");
    return instance;
}

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

// Quotes the parse error and the start of the block back to the model, so that it can see what it
// wrote. The text is sent as a user message, and model_loop limits how often.
std::string correction_text(const UnreadToolCall& unread) {
    return "Your last reply has a ```tool_call block, but no tool call could be read from it (" + unread.error +
           "). The block began with:\n" + unread.body_start +
           "\n\nRepeat the call as one fenced block tagged tool_call whose body is a single JSON object, for "
           "example:\n```tool_call\n{\"tool\": \"read_file\", \"arguments\": {\"path\": \"README.md\"}}\n```\n"
           "Use valid JSON only: double-quoted keys and strings, no comments, no trailing commas.";
}

// A reply the user stopped: what streamed, a fence it left open closed (so
// that the note is not read as code), and the note.
std::string stopped_reply(const std::string& partial) {
    // With nothing streamed, the note alone is the reply, so the stored text is not empty; store()
    // would skip an empty one.
    if (partial.empty()) return AgentTurn::STOPPED_NOTE;
    std::string text = partial;
    const std::vector<CodeBlock> blocks = extract_code_blocks(text);
    // The search starts behind the last complete block, so a fence found there was opened and not
    // closed. For "Look:\n```cpp\nint x;" there is no complete block, the fence is found from
    // position 0, and "\n```" is added before the note.
    if (text.find("```", blocks.empty() ? 0 : blocks.back().end) != std::string::npos) {
        // A closing fence has to start its own line, so the line break is added unless the text
        // already ends with one.
        text += text.back() == '\n' ? "```" : "\n```";
    }
    return text + "\n\n" + AgentTurn::STOPPED_NOTE;
}

// The arguments of a call as its stored tool message keeps them, for the
// chat to show which file or command it was: scalars only, long texts cut.
Json stored_arguments(const Json& arguments) {
    // From {"path": "a.txt", "recursive": true, "edits": [..], "note": null} this keeps path and
    // recursive. Arrays and objects are dropped, and null needs its own test because the JSON
    // library counts it as a primitive.
    constexpr std::size_t MAX_CHARS = 300;
    Json kept = Json::object();
    if (!arguments.is_object()) return kept;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it.value().is_string()) {
            kept[it.key()] = std::string(utf8_prefix(it.value().get<std::string>(), MAX_CHARS));
        } else if (it.value().is_primitive() && !it.value().is_null()) {
            kept[it.key()] = it.value();
        }
    }
    return kept;
}

Message message_of(MessageRole role, std::string content, Json metadata = Json::object()) {
    Message message;
    message.role = role;
    message.content = std::move(content);
    message.metadata = std::move(metadata);
    return message;
}

}  // namespace

// The observer is held by reference, not owned, so it must outlive the turn.
AgentTurn::AgentTurn(TurnSetup setup, TurnObserver& observer) : setup_(std::move(setup)), observer_(observer) {}

// Defined here, where tool_executor.h makes ToolExecutor a complete type, which destroying a
// unique_ptr to it requires.
AgentTurn::~AgentTurn() = default;

// The outer frame of a turn. An exception that escapes run_turn is logged, shown and stored as an
// error message instead of reaching the caller. The chat is named afterwards in either case, so a
// failed first turn can still give it a title from the stored request.
void AgentTurn::run(const std::string& text) {
    try {
        run_turn(text);
    } catch (const std::exception& e) {
        turn_log()->error("Agent turn failed\n{}", redacted(e.what()));
        turn_error(redacted(e.what()));
    } catch (...) {
        turn_log()->error("Agent turn failed\n(unknown error)");
        turn_error("Agent turn failed");
    }
    title_session();
}

// Reads the key from the current settings at each call, not from the snapshot taken at the start
// of the turn, so a key changed while the turn runs is the one removed.
std::string AgentTurn::redacted(const std::string& text) const {
    return redact(text, {setup_.settings()->api_key});
}

// Shows the error first and stores it second, so the user sees it even when the database fails.
// The kind in the metadata is what sendable_history() later uses to keep the message out of
// requests.
void AgentTurn::turn_error(const std::string& text, std::optional<ClientErrorKind> failure) {
    observer_.error(text, failure);
    Json metadata{{"kind", ERROR_KIND}};
    if (failure) metadata["failure"] = value(*failure);
    store(MessageRole::ASSISTANT, text, metadata);
}

// ---------------------------------------------------------------- the turn

void AgentTurn::run_turn(const std::string& text) {
    // Checked before anything is stored, so the command itself does not become a user message in
    // the history that is about to be summarised.
    if (text == COMPACT_COMMAND) {
        run_compact_command();
        return;
    }
    // What cannot be stored is not taken as stored: the turn ends, saying so.
    setup_.approvals->begin_turn(setup_.project_id);
    // A chat gets its session with its first request. Without a database there is no session,
    // store() then does nothing, and the turn still runs.
    if (!setup_.session_id && setup_.db != nullptr) {
        try {
            Session session;
            session.project_id = setup_.project_id;
            const Session made = setup_.db->create_session(session);
            setup_.session_id = made.id;
            observer_.session_created(made.id);
        } catch (const std::exception& e) {
            note_unsaved(e);  // the request below is then not stored either, which the turn says
        }
    }
    store(MessageRole::USER, text);
    // A missing database does not clear all_saved_; only a failed write does. Stopping here keeps
    // the model from answering a request that the history lacks.
    if (!all_saved_) {
        observer_.error("Your message was not saved: " + redacted(unsaved_), std::nullopt);
        return;
    }
    // Tested after the request is stored, so that the error message follows the request it belongs
    // to in the chat.
    if (!setup_.client) {
        turn_error("No inference client is configured. Check the endpoint in Settings.");
        return;
    }
    // This snapshot fixes the autonomy level and the system prompt for the whole turn. The model
    // loop reads the settings again at each step, so a new model or token limit applies from the
    // next step on.
    const std::shared_ptr<const Settings> start = setup_.settings();
    const AutonomyLevel autonomy = start->autonomy_level;
    const bool tools_enabled = allows_tools(autonomy);

    observer_.status("Gathering context" + kEllipsis);
    // Must come before planning and before the loop: besides returning the context, it fills
    // conversation_ and request_index_, and it adds the files the user named to work_paths_, which
    // choose the project instructions.
    const std::string context = gather_context(text, *start);

    if (tools_enabled && Planner::needs_plan(text) && !cancelled()) {
        observer_.status("Planning" + kEllipsis);
        const PlanResult plan = setup_.planner->make_plan(start->system_prompt() + instructions_part(), context, text,
                                                          start->model, 0.2,
                                                          [this] { return cancelled(); });
        // The steps are handed to the observer for display. They are not added to conversation_
        // here, so the model loop does not send them.
        if (!plan.is_empty()) observer_.plan(plan.steps);
    }
    if (cancelled()) {
        observer_.status("Cancelled.");
        return;
    }

    // These fields are the inputs of build_heads(), so they are set before use_protocol() or the
    // direct call below first builds the heads.
    persona_ = start->system_prompt();
    tools_enabled_ = tools_enabled;
    if (!is_blank(context)) context_message_ = build_context_message(context);
    if (tools_enabled) {
        // Tool servers' schemas take at most a quarter of the prompt; the
        // least recently used servers are left out first.
        const std::int64_t prompt = RequestBudget::prompt_budget(context_window(*start), start->max_tokens.value_or(0));
        // The budget is in tokens and the tool list is limited in characters. A prompt budget of
        // 8000 tokens gives the servers the characters of 2000 tokens; a negative budget becomes 0
        // before the cast to an unsigned type, where it would turn into a huge limit.
        const auto server_chars = static_cast<std::size_t>(std::max<std::int64_t>(0, prompt * RequestBudget::CHARS_PER_TOKEN / 4));
        std::vector<std::string> left_out;
        tools_ = catalogue(setup_.tools->list_tools(server_chars, &left_out), autonomy);
        if (!left_out.empty() && setup_.tools->context().tool_servers &&
            setup_.tools->context().tool_servers->first_time_left_out(left_out)) {
            std::string names;
            for (const std::string& name : left_out) names += (names.empty() ? "" : ", ") + name;
            observer_.status("The tools of " + names + " do not fit the model's context window; they are left out.");
        }
        // What the tool servers say about their tools, each under its name.
        server_instructions_ = setup_.tools->server_instructions();
        // Also builds the heads. The project instructions are not part of them yet unless loaded
        // before; refresh_instructions() adds them at the first step of the loop.
        use_protocol(ToolProtocolChoice::choose(*setup_.client, *start, context_window(*start), setup_.cancelled,
                                                &setup_.budget->facts()));
    } else {
        build_heads();
    }

    const std::optional<std::filesystem::path> root =
        setup_.project_service ? setup_.project_service->root() : std::nullopt;
    // Undo needs both a checkpoint store and an open project folder. The same flag decides whether
    // the executor gets its before_change hook, so nothing is captured for a turn that was not
    // begun.
    const bool saves_for_undo = setup_.checkpoints && root;
    if (saves_for_undo) {
        // The setting is in megabytes and the limit in bytes: 50 becomes 52,428,800.
        setup_.checkpoints->begin_turn(setup_.session_id, *root, start->checkpoint_max_mb * 1024 * 1024);
    }
    executor_ = make_executor(autonomy, saves_for_undo);

    // LIMIT is the one ending reported here. TOO_LARGE has already told the observer, and UNSAVED
    // leaves its text in unsaved_error_ for below.
    if (model_loop(tools_enabled) == LoopEnd::LIMIT) observer_.status("Reached iteration limit.");
    // The flag stopped_noted_ is set when the loop has already stored a partial reply with the
    // note, so the note is not stored twice.
    if (cancelled() && !stopped_noted_) {
        // Stopped between model calls: the replies so far are stored and shown
        // already; the note says the turn did not finish.
        final_text_ = STOPPED_NOTE;
        final_message_ = store(MessageRole::ASSISTANT, final_text_, Json{{"stopped", true}});
    }
    observer_.reply(final_text_);
    // After the reply it is about, which stays shown.
    if (!unsaved_error_.empty()) observer_.error(unsaved_error_, std::nullopt);
    // Runs once final_message_ is settled, because the checkpoint is tied to the id of that
    // message.
    close_checkpoint();
    observer_.status(cancelled() ? "Cancelled." : "Ready");
}

// Uses the duration that the latest stream_model() call measured, so it must be called before the
// next request. A reply without reasoning gives an empty object, to which the caller may add its
// own keys.
Json AgentTurn::thought_metadata(const ChatReply& reply) const {
    Json metadata = Json::object();
    if (reply.reasoning.empty()) return metadata;
    // Kept for the chat to show again; the model never gets it back.
    metadata[REASONING_KEY] = std::string(utf8_prefix(reply.reasoning, MAX_STORED_REASONING_BYTES));
    metadata[THOUGHT_SECONDS_KEY] = thought_seconds_;
    return metadata;
}

// Whatever is not NATIVE counts as TEXT, so the other code has just two cases to tell apart. The
// heads are rebuilt because the tool catalogue is written into the system prompt in text form and
// left out of it in native form.
void AgentTurn::use_protocol(ToolProtocol protocol) {
    protocol_ = protocol == ToolProtocol::NATIVE ? ToolProtocol::NATIVE : ToolProtocol::TEXT;
    build_heads();
    observer_.tool_protocol(protocol_);
}

// Fills heads_ from the fullest to the shortest, and model_loop takes the first one that fits. The
// text protocol with project context gives three heads, without context two; native calls give two
// with context and one without. There is at least one, which the loop relies on.
void AgentTurn::build_heads() {
    // Native calls need no protocol text: the server carries the tools.
    const bool text = tools_enabled_ && protocol_ == ToolProtocol::TEXT;
    const std::optional<Json> catalogue = text ? std::optional<Json>(tools_) : std::nullopt;
    // Then the project's instructions and what the tool servers say of their tools.
    const auto with_servers = [this](std::string prompt) {
        prompt += instructions_;
        if (!server_instructions_.empty()) prompt += "\n\n" + server_instructions_;
        return prompt;
    };
    const Json system{{"role", "system"}, {"content", with_servers(build_system_prompt(catalogue, persona_, text))}};
    // For a window too small for all of it: first without the project
    // context, then with a catalogue of names and parameters only.
    heads_.assign(1, Json::array({system}));
    if (!context_message_.empty()) {
        heads_.front().push_back(Json{{"role", "system"}, {"content", context_message_}});
        heads_.push_back(Json::array({system}));
    }
    if (text) {
        heads_.push_back(Json::array(
            {Json{{"role", "system"},
                  {"content", with_servers(build_system_prompt(catalogue, persona_, true, CatalogForm::BRIEF))}}}));
    }
}

// The stored history as the model may see it, used both for a normal turn and for the compact
// command. The database rows stay as they are; only this copy is filtered.
std::vector<Message> AgentTurn::sendable_history() {
    std::vector<Message> history = load_history();
    // Errors are the chat's record of what went wrong, not words of the model.
    history.erase(std::remove_if(history.begin(), history.end(),
                                 [](const Message& m) {
                                     // The type is tested first because value() throws on JSON
                                     // that is not an object.
                                     return m.metadata.is_object() && m.metadata.value("kind", "") == ERROR_KIND;
                                 }),
                  history.end());
    ConversationSummary::apply(history);
    return history;
}

// Returns the context text and, on the way, prepares the conversation. Mentioned files are served
// first from a shared character budget, and the context builder gets what remains.
std::string AgentTurn::gather_context(const std::string& text, const Settings& start) {
    conversation_ = sendable_history();
    ContextRequest request;
    request.user_request = text;
    request.history = conversation_;
    request.project_id = setup_.project_id;
    if (setup_.index_ready && setup_.project_id) request.index_incomplete = !setup_.index_ready();
    // The request was stored before this call, so the loaded history normally ends with it
    // already. It is added here when it does not, for example without a database or when reading
    // the history failed, so that it is present once and last.
    if (conversation_.empty() || conversation_.back().role != MessageRole::USER ||
        conversation_.back().content != text) {
        conversation_.push_back(message_of(MessageRole::USER, text));
    }
    // Points at the user's request, which fit() is told about on every step. Later messages are
    // appended behind it, so the index stays right until compact() replaces the front of the list.
    request_index_ = conversation_.size() - 1;
    // The context may take a third of what the window leaves for the prompt.
    const std::int64_t context_chars = RequestBudget::context_chars(
        RequestBudget::prompt_budget(context_window(start), start.max_tokens.value_or(0)));
    std::size_t room =
        static_cast<std::size_t>(std::clamp<std::int64_t>(context_chars, 0, ContextBuilder::DEFAULT_MAX_CHARS));
    // Files the user named with "@" come first, and the turn works in them.
    const std::vector<Mention> mentions = find_mentions(text);
    std::string mentioned;
    if (!mentions.empty() && setup_.project_service && setup_.project_service->is_open()) {
        for (const Mention& mention : mentions) work_paths_.push_back(mention.path);
        // The key is removed before the text is cut; the other way round, a cut through the key
        // could leave a part that no longer matches.
        mentioned = redact(mentioned_files_section(*setup_.project_service, mentions), {start.api_key});
        // They may take up to half of the room, the project's own sections the rest.
        mentioned = detail::truncate_chars(mentioned, std::max<std::size_t>(room / 2, 4000));
        // The comparison guards the unsigned subtraction: the lower bound of 4,000 can exceed a
        // small room, and the difference would then wrap round to a huge number.
        room = room > mentioned.size() ? room - mentioned.size() : 0;
    }
    ContextBuilder& context_builder = *setup_.context_builder;
    context_builder.set_max_chars(room);
    std::string built = context_builder.build(request);
    if (mentioned.empty()) return built;
    return is_blank(built) ? mentioned : mentioned + "\n\n" + built;
}

// Each pass is one request to the model plus the tools it asked for; their results join
// conversation_ and so reach the next request. The return value says why the loop ended.
// Corrections and check rounds use up passes too, so MAX_TURN_ITERATIONS bounds them all together.
AgentTurn::LoopEnd AgentTurn::model_loop(bool tools_enabled) {
    bool warned = false;
    int corrections = 0;
    for (int iteration = 0; iteration < MAX_TURN_ITERATIONS; ++iteration) {
        if (cancelled()) return LoopEnd::STOPPED;
        observer_.status(iteration == 0 ? "Thinking" + kEllipsis
                                        : "Continuing (step " + std::to_string(iteration + 1) + ")" + kEllipsis);
        // Done at each step because the tool calls of the step before may have added paths, and
        // other paths can bring other instructions.
        refresh_instructions();
        const std::shared_ptr<const Settings> now = setup_.settings();
        const std::int64_t window = context_window(*now);
        if (cancelled()) return LoopEnd::STOPPED;
        ChatReply reply;
        // Runs again only after the server refused native tools. By then the protocol is TEXT, for
        // which stream_model() reports no refusal, so a step sends at most two requests.
        // Everything is computed anew, since the schemas leave the budget and the catalogue enters
        // the heads.
        for (bool refused = true; refused;) {
            const bool native = tools_enabled && protocol_ == ToolProtocol::NATIVE;
            // The tool schemas sent with a native request take their share of the window.
            const std::int64_t tool_tokens = native ? RequestBudget::estimate_tool_tokens(tools_) : 0;
            // With a prompt budget of 6000 tokens and schemas of 1500, the messages may take 4500.
            // Schemas larger than the budget leave 1, which keeps the value positive.
            const std::int64_t budget = std::max<std::int64_t>(
                1, RequestBudget::prompt_budget(window, now->max_tokens.value_or(0)) - tool_tokens);
            // Tries the heads in order and stops at the first that fits. If none does, the result
            // of the last and shortest one is returned with over_budget still set, which the code
            // below handles.
            const auto fit = [&] {
                RequestBudget::Fitted fitted;
                for (const Json& head : heads_) {
                    fitted = RequestBudget::fit(head, conversation_, request_index_, budget,
                                                RequestBudget::TOOL_RESULT_CAP, native);
                    if (!fitted.over_budget) break;
                }
                return fitted;
            };
            RequestBudget::Fitted fitted = fit();
            // Older messages that no longer fit are summarised once, not just left out.
            if (fitted.dropped_head > 1 && !compaction_tried_) {
                compaction_tried_ = true;
                // The fit has to be repeated because compact() has changed both conversation_ and
                // request_index_.
                if (compact(fitted.dropped_head, window)) fitted = fit();
                if (cancelled()) return LoopEnd::STOPPED;
            }
            const std::int64_t tokens = fitted.tokens + tool_tokens;
            observer_.budget(tokens, window);
            // A window the server reported (or the user set) is not gone over:
            // the server would only refuse the request.
            const bool known = setup_.budget->known(*now);
            // A known window makes this final. With an assumed window the request may still be
            // accepted, so below it is sent after one warning per turn.
            if (fitted.over_budget && known) {
                turn_error("The request (\xE2\x89\x88 " + token_count_text(tokens) +
                           " tokens) does not fit the model's context window of " + token_count_text(window) +
                           " tokens, even shortened; it was not sent. Use a model with a larger window or a shorter "
                           "system prompt.");
                return LoopEnd::TOO_LARGE;
            }
            if (fitted.over_budget && !warned) {
                warned = true;
                observer_.error("The request (\xE2\x89\x88 " + token_count_text(tokens) +
                                    " tokens) does not fit the model's context window; the server may cut or refuse it.",
                                std::nullopt);
            }
            // The reply gets what the window leaves, no more than asked for.
            std::optional<std::int64_t> reply_tokens = now->max_tokens;
            if (known && reply_tokens && *reply_tokens > 0) {
                // With a window of 8192, a request of 7000 and 4096 asked for, the reply may take
                // 1192 tokens. The lower bound of 1 keeps the limit positive when the request
                // fills the window.
                reply_tokens = std::min(*reply_tokens, std::max<std::int64_t>(1, window - tokens));
            }
            refused = false;
            reply = stream_model(fitted.messages, reply_tokens, refused);
            if (refused) {
                // Once: the same request again in text form, and text from now on.
                remember_tool_protocol(*now, ToolProtocol::TEXT, &setup_.budget->facts());
                use_protocol(ToolProtocol::TEXT);
            }
        }
        if (cancelled()) {
            // What streamed stays, marked as stopped (not run: the user stopped the turn).
            final_text_ = stopped_reply(reply.text);
            final_message_ = store(MessageRole::ASSISTANT, final_text_, Json{{"stopped", true}});
            stopped_noted_ = true;
            return LoopEnd::STOPPED;
        }
        // Calls the server returned natively are the reply's calls, whichever
        // protocol was asked for; only without them is the text read for
        // fenced calls. So no call runs twice.
        const bool native_calls = !reply.tool_calls.empty();
        // This branch ends the turn with an answer: either tools are off, or the reply has no call
        // in either form. A failed request also arrives here, as an empty reply whose error
        // stream_model() has already reported.
        if (!tools_enabled || (!native_calls && !has_tool_calls(reply.text))) {
            // The calls are not run, and their blocks are not shown: say why.
            if (!tools_enabled && (native_calls || has_tool_calls(reply.text))) observer_.tool_calls_at_chat_only();
            if (reply.text.empty() && !reply.reasoning.empty()) {
                // Thinking alone is no answer.
                observer_.error("The model gave no answer, only its reasoning.", std::nullopt);
            }
            final_text_ = reply.text;
            if (!keep(message_of(MessageRole::ASSISTANT, std::move(reply.text), thought_metadata(reply)))) {
                return LoopEnd::UNSAVED;
            }
            // Problems the project's check finds in the changed files are answered first.
            if (tools_enabled && run_checks()) continue;
            return LoopEnd::ANSWERED;
        }
        // The calls get their arguments whole; the history (stored, and sent
        // with every later request) keeps their long texts shortened.
        ToolCallReading reading =
            native_calls ? read_native_tool_calls(reply.tool_calls) : read_tool_calls(reply.text);
        // Copies of native calls that a server left in the text are dropped.
        std::string kept = native_calls ? without_tool_call_blocks(reply.text) : shortened_reply(reply.text, reading);
        Json metadata = thought_metadata(reply);
        // Drops the reply's text, reasoning and calls before the tools run, which may take long.
        // The metadata was taken from it first.
        reply = ChatReply{};
        if (native_calls) metadata[NATIVE_CALLS_KEY] = native_calls_metadata(reading);
        final_text_ = kept;
        // Shown, but nothing more is done on a reply that the history lacks.
        if (!keep(message_of(MessageRole::ASSISTANT, std::move(kept), std::move(metadata)))) return LoopEnd::UNSAVED;

        ExecutionResult result = executor_->execute(std::move(reading));
        note_work_paths(result.tool_calls);
        note_changed_files(result.tool_calls);
        if (!result.diffs.empty()) observer_.changes_applied(std::move(result.diffs));
        // The results of a stopped step are not kept. Files it changed have been noted and shown
        // above, and run_turn adds the note that the turn was stopped.
        if (result.cancelled || cancelled()) return LoopEnd::STOPPED;
        if (!result.any_executed) {
            // A fence without a readable call: ask the model to repeat it.
            if (result.unread_tool_call && corrections < MAX_CORRECTIONS) {
                ++corrections;
                if (!keep(message_of(MessageRole::USER, correction_text(*result.unread_tool_call),
                                     Json{{"kind", "tool_call_correction"}}))) {
                    return LoopEnd::UNSAVED;
                }
                continue;
            }
            return LoopEnd::NOTHING_RAN;
        }
        const std::vector<Json> tool_messages = result.tool_messages();
        for (std::size_t i = 0; i < tool_messages.size(); ++i) {
            const Json& m = tool_messages[i];
            const Json& content = m["content"];
            // A string is stored as it is, null as empty text, and any other JSON in its
            // serialised form.
            Message row = message_of(MessageRole::TOOL, content.is_string() ? content.get<std::string>()
                                                        : content.is_null() ? ""
                                                                            : content.dump());
            row.name = m.value("name", "");
            row.tool_call_id = m.value("tool_call_id", "");
            // Messages and calls are paired by position. A message beyond the last call is kept
            // without status and arguments.
            if (i < result.tool_calls.size()) {
                const ToolCall& call = result.tool_calls[i];
                row.metadata = Json{{"status", value(call.status)}, {"arguments", stored_arguments(call.arguments)}};
            }
            if (!keep(std::move(row))) return LoopEnd::UNSAVED;
        }
    }
    return LoopEnd::LIMIT;
}

// Wires the executor to the bridge, the observer and the checkpoints. It is made after the session
// exists, since it takes a copy of the session id, and after the checkpoint has begun.
std::unique_ptr<ToolExecutor> AgentTurn::make_executor(AutonomyLevel autonomy, bool saves_for_undo) {
    ApprovalBridge& approvals = *setup_.approvals;
    ToolExecutorOptions options;
    options.autonomy = autonomy;
    // The callbacks hold the bridge by reference, so setup_ must keep it alive for as long as the
    // executor may call them.
    options.request_approval = [&approvals](const ApprovalAction& action) {
        return approvals.blocking_approval(action);
    };
    options.request_diff_review = [&approvals](const std::vector<FileDiff>& diffs) {
        return approvals.blocking_diff_review(diffs);
    };
    options.on_tool_started = [this](const ToolCall& call) { observer_.tool_started(call); };
    options.on_tool_progress = [this](const ToolCall& call, const std::string& note) {
        observer_.status("Running tool: " + call.name + " (" + note + ")");
    };
    options.on_tool_finished = [this, &approvals](const ToolCall& call) {
        // The bridge is told before the observer, so it has noted the change by the time the
        // observer reacts to the finished call.
        approvals.note_change(call);
        observer_.tool_finished(call);
    };
    if (saves_for_undo) {
        // Runs before a file is changed, so the checkpoint can capture the state that undo brings
        // back. The pointers are copied into the callback, which therefore does not depend on this
        // object.
        options.before_change = [checkpoints = setup_.checkpoints, project = setup_.project_service](
                                    const std::string& path) { checkpoints->capture(*project, path); };
    }
    options.db = setup_.db;
    options.session_id = setup_.session_id;
    options.cancel = setup_.cancelled;
    options.project_id = setup_.project_id;
    options.secrets = {setup_.settings()->api_key};
    return std::make_unique<ToolExecutor>(setup_.tools, std::move(options));
}

// The tools the model is offered: at a level that only looks, the read-only
// ones (the executor refuses the others whatever the model writes).
Json AgentTurn::catalogue(Json tools, AutonomyLevel autonomy) {
    if (allows_changes(autonomy)) return tools;
    Json looking = Json::array();
    for (Json& tool : tools) {
        // Takes both forms of a tool entry, with the description under "function" or at the top
        // level. A tool without a name is looked up as "" instead of throwing.
        const Json& function = tool.contains("function") ? tool["function"] : tool;
        if (tool_is(function.value("name", ""), &ToolSpec::looks_only)) looking.push_back(std::move(tool));
    }
    return looking;
}

// ---------------------------------------------------------------- project instructions

std::string AgentTurn::instructions_part() {
    const std::optional<std::filesystem::path> root =
        setup_.project_service ? setup_.project_service->root() : std::nullopt;
    const ProjectInstructions found = ProjectInstructions::load(root, work_paths_, setup_.personal_instructions);
    if (found.files != instruction_files_) {
        instruction_files_ = found.files;
        observer_.instructions(found.files, found.fallback);
    }
    return found.empty() ? std::string() : "\n\n" + project_instructions_section(redacted(found.text));
}

// Rebuilding is skipped while the text is unchanged, so the heads stay the same from step to step.
// The test for empty heads_ makes sure that the loop finds at least one.
void AgentTurn::refresh_instructions() {
    std::string now = instructions_part();
    if (now == instructions_ && !heads_.empty()) return;
    instructions_ = std::move(now);
    build_heads();
}

// Collects paths from all calls, also failed or read-only ones, because even looking at a file
// shows where the turn is working. Each path is added once, in the order first seen.
void AgentTurn::note_work_paths(const std::vector<ToolCall>& calls) {
    for (const ToolCall& call : calls) {
        if (!call.arguments.is_object()) continue;
        for (const char* key : {"path", "src", "dst"}) {
            const auto it = call.arguments.find(key);
            if (it == call.arguments.end() || !it->is_string()) continue;
            const std::string path = it->get<std::string>();
            if (!path.empty() && std::find(work_paths_.begin(), work_paths_.end(), path) == work_paths_.end()) {
                work_paths_.push_back(path);
            }
        }
    }
}

// ---------------------------------------------------------------- checks after edits

void AgentTurn::note_changed_files(const std::vector<ToolCall>& calls) {
    // Stricter than note_work_paths(): the call must have succeeded and its tool must be one that
    // changes files. A source path is not taken, and duplicates are harmless because the list only
    // serves to match lines of check output.
    for (const ToolCall& call : calls) {
        if (call.status != ToolStatus::OK || !tool_is(call.name, &ToolSpec::changes_files)) continue;
        for (const char* key : {"path", "dst"}) {
            const auto it = call.arguments.find(key);
            if (it != call.arguments.end() && it->is_string()) changed_since_check_.push_back(it->get<std::string>());
        }
    }
}

// Runs the project's check after the model has answered, if files changed since the last check.
// Returns true only when problems in those files were found and kept, which sends the model round
// again. The limit on rounds stops a model that cannot fix them from going on.
bool AgentTurn::run_checks() {
    if (changed_since_check_.empty() || check_rounds_ >= MAX_CHECK_ROUNDS || cancelled() || !setup_.tools) return false;
    const std::optional<std::filesystem::path> root =
        setup_.project_service ? setup_.project_service->root() : std::nullopt;
    if (!root) return false;
    const std::shared_ptr<const Settings> s = setup_.settings();
    std::optional<std::string> command;
    // An entry for this folder wins even when it is blank: a blank one switches the check off, and
    // the default is used only when there is no entry at all.
    if (const auto chosen = s->check_commands.find(root->string()); chosen != s->check_commands.end()) {
        if (!is_blank(chosen->second)) command = chosen->second;
    } else {
        command = default_check_command(*root);
    }
    if (!command) return false;
    ++check_rounds_;
    std::vector<std::string> changed;
    // Empties the list before the check runs, so the next round covers the edits made after this
    // one. If the model answers again without changing a file, no further check runs.
    changed.swap(changed_since_check_);

    ToolCall record;
    record.session_id = setup_.session_id.value_or("");
    record.name = CHECKS_TOOL;
    record.arguments = Json{{"command", *command}};
    record.status = ToolStatus::RUNNING;
    observer_.status("Checking your changes" + kEllipsis);
    observer_.tool_started(record);
    const auto ran = setup_.tools->run_check(*command, CHECK_TIMEOUT_SECONDS);
    const int exit_code = ran ? ran->first : 127;
    const std::string output =
        redacted(RequestBudget::cap_tool_result(ran ? ran->second : "No command runner.", MAX_CHECK_REPORT_CHARS));
    // Only what the check says about the files this turn changed goes back.
    std::string problems;
    // A failing exit code alone is not enough to send the model back. After 0, 124 or 130 no lines
    // are gathered; the last two are still recorded as an error below.
    if (exit_code != 0 && exit_code != 124 && exit_code != 130) {
        std::size_t at = 0;
        // With a.cpp changed, the output "a.cpp:3: error\nb.cpp:9: error" leaves just its first
        // line. A last line without a line break is read up to the end of the output, and at then
        // passes the size and ends the loop.
        while (at < output.size()) {
            std::size_t end = output.find('\n', at);
            if (end == std::string::npos) end = output.size();
            const std::string_view line(output.data() + at, end - at);
            const bool names_a_change = std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
                return !path.empty() && line.find(path) != std::string_view::npos;
            });
            if (names_a_change) problems.append(line).push_back('\n');
            at = end + 1;
        }
    }
    // The record shown to the user carries the capped output and the exit code, even when no line
    // names a changed file and the model is told nothing.
    record.status = exit_code == 0 ? ToolStatus::OK : ToolStatus::ERROR;
    record.output = output.empty() ? "(no output)" : output;
    if (exit_code != 0) record.error = "Check exited with code " + std::to_string(exit_code);
    record.finished_at = now_ts();
    observer_.tool_finished(record);
    if (problems.empty() || cancelled()) return false;

    Message row = message_of(MessageRole::TOOL, "Checks after your changes: `" + *command +
                                                    "` reported problems in the files you changed:\n\n" + problems +
                                                    "\nFix them, then answer.");
    row.name = CHECKS_TOOL;
    row.tool_call_id = record.id;
    row.metadata = Json{{"status", value(ToolStatus::ERROR)}, {"arguments", record.arguments}};
    // If the row cannot be saved this gives false, the loop ends as answered, and run_turn shows
    // the reason from unsaved_error_.
    return keep(std::move(row));
}

// ---------------------------------------------------------------- compaction

bool AgentTurn::compact(std::size_t count, std::int64_t window) {
    count = std::min(count, conversation_.size());
    const std::vector<Message> rows(conversation_.begin(), conversation_.begin() + static_cast<std::ptrdiff_t>(count));
    // The summary request fits the window too, with room for its reply.
    const std::int64_t room =
        RequestBudget::prompt_budget(window, ConversationSummary::MAX_REPLY_TOKENS) - 400;  // the prompt itself
    // On a small window room can be negative; the clamp then gives 2000 characters, which also
    // keeps the cast to an unsigned type valid.
    const std::size_t transcript_chars = static_cast<std::size_t>(std::clamp<std::int64_t>(
        room * RequestBudget::CHARS_PER_TOKEN, 2000, static_cast<std::int64_t>(ConversationSummary::MAX_TRANSCRIPT_CHARS)));
    const std::shared_ptr<const Settings> s = setup_.settings();
    observer_.status("Summarising the earlier conversation" + kEllipsis);
    std::string failure;
    std::string summary;
    try {
        ChatOptions options;
        options.stream = false;
        options.temperature = 0.2;
        options.max_tokens = ConversationSummary::MAX_REPLY_TOKENS;
        options.model = s->model;
        options.cancel = setup_.cancelled;
        ChatMessages items;
        for (const Json& m : ConversationSummary::request(rows, transcript_chars)) items.emplace_back(m);
        summary = setup_.client->chat(items, options);
        // A blank summary counts as a failure, since putting it in place of the messages would
        // lose what they said.
        if (is_blank(summary)) failure = "the model sent an empty summary";
    } catch (const std::exception& e) {
        failure = redacted(e.what());
    }
    // Checked before the failure, so that stopping the turn during the request is not reported as
    // a summary that went wrong.
    if (cancelled()) return false;
    if (!failure.empty()) {
        observer_.error("The earlier conversation could not be summarised (" + failure +
                            "); its oldest messages are left out of the request instead.",
                        std::nullopt);
        return false;
    }
    Message stand_in = ConversationSummary::message(redacted(summary), rows);
    // Takes over the stored row when there is one, and otherwise goes on with the unsaved message.
    // A failed write is remembered in all_saved_ and ends the turn at the next keep().
    if (std::optional<Message> stored = store(stand_in.role, stand_in.content, stand_in.metadata)) stand_in = *stored;
    observer_.summarised(stand_in.content, rows.size());
    conversation_.erase(conversation_.begin(), conversation_.begin() + static_cast<std::ptrdiff_t>(count));
    conversation_.insert(conversation_.begin(), std::move(stand_in));
    // The front loses count messages and gains one. With the request at index 9 and count 6, the
    // former index 6 becomes 1 and the request moves to 4. When the request itself is among those
    // replaced, as in the compact command, the result is 0, the summary.
    request_index_ = request_index_ + 1 - count;
    return true;
}

// Summarises the whole stored conversation without asking the model for an answer. It has its own
// client check because it leaves run_turn before the one there.
void AgentTurn::run_compact_command() {
    if (!setup_.client) {
        turn_error("No inference client is configured. Check the endpoint in Settings.");
        return;
    }
    conversation_ = sendable_history();
    // A summary on its own is not summarised again, as that would cost a request and gain nothing.
    const bool only_a_summary = conversation_.size() == 1 && ConversationSummary::is_summary(conversation_[0]);
    if (conversation_.empty() || only_a_summary) {
        observer_.reply(NOTHING_TO_COMPACT);
        observer_.status("Ready");
        return;
    }
    const std::size_t count = conversation_.size();
    // Nothing is being asked here, but compact() adjusts this index, so it is set to the last
    // message to keep the arithmetic valid.
    request_index_ = count - 1;
    // The result is not needed: compact() reports success or failure to the observer itself, and
    // the empty reply below just ends the turn.
    compact(count, context_window(*setup_.settings()));
    observer_.reply({});
    observer_.status(cancelled() ? "Cancelled." : "Ready");
}

// ---------------------------------------------------------------- the model

std::int64_t AgentTurn::context_window(const Settings& settings) {
    // Dereferences the client, so it may be called only after the check that one is configured;
    // both ways into a turn make that check first.
    return setup_.budget->window(*setup_.client, settings, setup_.cancelled);
}

// Sends one request and returns the reply. An empty reply has two meanings: with refused_tools set
// the caller should ask again in text form, and otherwise an error may already have been shown and
// stored. Exceptions derived from std::exception do not leave it.
ChatReply AgentTurn::stream_model(const Json& messages, std::optional<std::int64_t> max_tokens, bool& refused_tools) {
    const std::shared_ptr<const Settings> s = setup_.settings();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point asked = Clock::now();
    std::optional<Clock::time_point> thinking_from;
    std::optional<Clock::time_point> thinking_until;
    ChatOptions options;
    options.stream = s->streaming;
    if (s->streaming) {
        // The first piece of the answer after some reasoning marks the end of the thinking, even
        // if that piece is empty; empty pieces are just not shown. The callbacks refer to local
        // variables, so they are valid only during this call.
        options.on_chunk = [this, &thinking_from, &thinking_until](const std::string& piece) {
            if (thinking_from && !thinking_until) thinking_until = Clock::now();
            if (!piece.empty()) observer_.chunk(piece);
        };
        options.on_reasoning = [&thinking_from](const std::string&) {
            if (!thinking_from) thinking_from = Clock::now();
        };
    }
    options.temperature = s->temperature;
    options.max_tokens = max_tokens;
    options.model = s->model;
    options.cancel = setup_.cancelled;
    const bool native = protocol_ == ToolProtocol::NATIVE && !tools_.empty();
    if (native) options.tools = tools_;
    try {
        ChatMessages items;
        items.reserve(messages.size());
        for (const Json& m : messages) items.emplace_back(m);
        ChatReply reply = setup_.client->chat_reply(items, options);
        if (!reply.reasoning.empty()) {
            // Streamed: from its first piece to the answer's; else the whole wait.
            const Clock::time_point from = thinking_from.value_or(asked);
            // Reasoning that starts at 2 s with the answer following at 9 s counts as 7 seconds.
            // If no answer piece came after it, the time runs until now.
            const Clock::time_point until = thinking_until.value_or(Clock::now());
            thought_seconds_ = std::chrono::duration<double>(until - from).count();
            observer_.thought(reply.reasoning, thought_seconds_);
        }
        return reply;
    } catch (const BrenvikClientError& e) {
        // A refusal counts only if tools were sent, so the same error on a text request is
        // reported as a failure instead of causing another try.
        if (native && ToolProtocolChoice::refuses_tools(e)) {
            turn_log()->info("the server refused native tools ({}); asking again with the text protocol",
                             redacted(e.what()));
            refused_tools = true;
            return {};
        }
        turn_error("Model request failed: " + redacted(e.what()), e.error_kind());
    } catch (const std::exception& e) {
        turn_error("Model request failed: " + redacted(e.what()));
    }
    return {};
}

// ---------------------------------------------------------------- persistence

std::optional<Message> AgentTurn::store(MessageRole role, const std::string& content, const Json& metadata) {
    // A reply without text that made native calls is stored for its calls.
    const bool calls = metadata.is_object() && metadata.contains(NATIVE_CALLS_KEY);
    if (setup_.db == nullptr || !setup_.session_id || (content.empty() && !calls)) return std::nullopt;
    Message message;
    message.session_id = *setup_.session_id;
    message.role = role;
    message.content = content;
    message.metadata = metadata;
    try {
        return setup_.db->add_message(message);
    } catch (const std::exception& e) {
        note_unsaved(e);
        return std::nullopt;
    }
}

// Unlike store(), this copies the whole row, so the tool's name and call id are kept, and an empty
// result is stored too because its call needs an answer. The id and time are set anew at the
// moment of storing.
void AgentTurn::store_tool(const Message& row) {
    if (setup_.db == nullptr || !setup_.session_id) return;
    Message message = row;
    message.id = new_id();
    message.session_id = *setup_.session_id;
    message.created_at = now_ts();
    try {
        setup_.db->add_message(message);
    } catch (const std::exception& e) {
        note_unsaved(e);
    }
}

// Stores a message and, if all is well, adds it to the conversation. A false result tells the
// caller to stop, because the next request would otherwise build on something the history lacks.
bool AgentTurn::keep(Message message) {
    if (message.role == MessageRole::TOOL) {
        store_tool(message);
    } else {
        std::optional<Message> stored = store(message.role, message.content, message.metadata);
        if (message.role == MessageRole::ASSISTANT) {
            // Its identity only: the text is kept apart, once.
            if (stored) std::string().swap(stored->content);
            // An assistant message that was not stored, such as an empty one, clears
            // final_message_, so the checkpoint is not tied to an earlier reply.
            final_message_ = std::move(stored);
        }
    }
    // The flag covers the whole turn and is not set back, so an earlier failed write, such as that
    // of a summary, is also noticed here. Without a database it stays true and the message is
    // accepted.
    if (!all_saved_) {
        unsaved_error_ = (message.role == MessageRole::TOOL ? "The tool results were not saved: "
                                                            : "The reply was not saved: ") +
                         redacted(unsaved_);
        return false;
    }
    conversation_.push_back(std::move(message));
    return true;
}

void AgentTurn::note_unsaved(const std::exception& error) {
    turn_log()->warn("add_message failed: {}", error.what());
    const auto* db_error = dynamic_cast<const DatabaseError*>(&error);
    // The first failure is the one kept for the user; later ones are only logged. A database error
    // supplies its own description of the problem in place of what().
    if (all_saved_) unsaved_ = db_error != nullptr ? db_error->problem() : error.what();
    all_saved_ = false;
}

// Returns at most HISTORY_LIMIT of the latest messages. A failed read gives an empty history
// instead of ending the turn, and gather_context() then adds the request itself.
std::vector<Message> AgentTurn::load_history() {
    if (setup_.db == nullptr || !setup_.session_id) return {};
    try {
        return setup_.db->latest_messages(*setup_.session_id, HISTORY_LIMIT);
    } catch (const std::exception& e) {
        turn_log()->warn("latest_messages failed: {}", e.what());
        return {};
    }
}

// ---------------------------------------------------------------- the turn's end

void AgentTurn::close_checkpoint() {
    Checkpoints* checkpoints = setup_.checkpoints.get();
    if (checkpoints == nullptr) return;
    try {
        const std::optional<std::string> message_id =
            final_message_ ? std::optional<std::string>(final_message_->id) : std::nullopt;
        if (const auto closed = checkpoints->end_turn(message_id)) {
            observer_.changes_recorded(closed->id, final_message_ ? final_message_->row_id : 0, closed->files);
        }
    } catch (const std::exception& e) {
        turn_log()->warn("closing the turn's checkpoint failed: {}", e.what());
    }
    // Outside the try block, so old checkpoints are pruned even when closing this one failed.
    checkpoints->prune(*setup_.settings());
}

// Names a chat after its first user message, and only while it is still untitled. Errors are
// logged and do not spoil the turn, which is already over.
void AgentTurn::title_session() {
    const std::optional<std::string>& session = setup_.session_id;
    if (setup_.db == nullptr || !session) return;
    try {
        const std::optional<Session> stored = setup_.db->get_session(*session);
        if (!stored || !is_untitled(stored->title)) return;  // named already, by a turn or by the user
        std::string title;
        // Only the first 20 messages are read, and the search stops at the first user message even
        // if that yields no title; the chat then stays untitled.
        for (const Message& message : setup_.db->list_messages(*session, 20)) {
            if (message.role == MessageRole::USER) {
                title = chat_title_from_request(message.content);
                break;
            }
        }
        if (title.empty()) return;
        setup_.db->update_session(*session, {{"title", title}});
        observer_.titled(*session, title);
    } catch (const std::exception& e) {
        turn_log()->warn("naming the chat failed: {}", e.what());
    }
}

}  // namespace brenvik
