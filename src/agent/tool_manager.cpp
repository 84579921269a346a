/*
 * Turns a tool name and JSON arguments into an action on the project and the outcome into a
 * ToolResult. `call` checks the name and the shape of the arguments, then runs a member function
 * from the handler table, or a tool server's tool, inside `guarded`, which makes a failure result
 * of whatever is thrown, so handlers may throw freely. A text write has two halves, with room for
 * a review between them: a change computed without touching the file, and a write that first
 * compares the file with what was read. Shell commands settle their confinement before the user is
 * asked. Services come from the context and may be null; approval and undo hooks come with each
 * call and are not stored here.
 */
#include "agent/tool_manager.h"

#include "agent/mcp/mcp_hub.h"
#include "agent/patch.h"
#include "agent/tool_manager_p.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/command_sandbox.h"
#include "workspace/fs_util.h"
#include "workspace/git_service.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"
#include "workspace/retrieval.h"
#include "workspace/secret_stores.h"
#include "workspace/workspace_errors.h"

#include <cmath>
#include <sys/stat.h>
#include <limits>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

// "delete file a.txt", or for a folder (not a link to one, which goes alone)
// what goes with it: "delete folder src (5 files, 12 KB)".
std::string deletion_question(const ProjectService& ps, const std::string& path) {
    // The sizing only improves the question. If it fails anywhere, control falls through to the
    // plain "delete file" wording, so the user is still asked.
    try {
        const std::filesystem::path resolved = ps.resolve(path);
        std::error_code ec;
        const auto root = ps.root();
        // The link test needs the path as it was spelled, joined to the root, because a resolved
        // path may already stand for the link's target. An absolute path replaces the root in this
        // join, so both spellings work.
        const bool link = root && std::filesystem::is_symlink(*root / std::string(trim_unicode(path)), ec);
        if (!link && resolved != root && std::filesystem::is_directory(resolved, ec)) {
            const fs_util::FolderSize size = fs_util::folder_size(resolved);
            return "delete folder " + path + " (" + std::to_string(size.files) + (size.files == 1 ? " file, " : " files, ") +
                   byte_count_text(size.bytes) + ")";
        }
    } catch (const std::exception&) {
        // the deletion itself reports what is wrong with the path
    }
    return "delete file " + path;
}

// Strips ASCII blanks only and returns an owned copy, so the result stays valid when the argument
// was a temporary.
std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

// Gives a reference into `args`, or to one shared null when the key is absent, so that callers
// treat absent and null alike. The reference must not outlive `args`; passing a temporary object
// would leave it dangling.
const Json& arg(const Json& args, const char* key) {
    static const Json null_value;
    const auto it = args.find(key);
    return it == args.end() ? null_value : *it;
}

// Optional text arguments (`content`, `path` of list_files): absent or null
// is the empty text; other values as text_or_json.
std::string optional_text(const Json& args, const char* key) {
    const Json& value = arg(args, key);
    return value.is_null() ? std::string() : text_or_json(value);
}

// What search_project's ranked mode reads of each file, and shows of its line.
constexpr std::int64_t RANKED_READ_BYTES = 64000;
constexpr std::size_t RANKED_LINE_CHARS = 200;

// Line `n` (0-based) of a text, without its break.
std::string nth_line(const std::string& text, std::size_t n) {
    // Skips n breaks and then cuts at the next one. For "a\nb\nc" and n = 1 the first break is at
    // 1, so start is 2, the next break is at 3 and the result is "b". A text with too few lines
    // gives the empty text.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Converting a double outside the int64 range is undefined behaviour, so both ends are caught
// first. As a double the maximum rounds up to 2^63, which no longer fits, hence >= and not >. Its
// negative is exactly the int64 minimum. NaN passes both tests, so callers must rule it out.
std::int64_t saturate(double value) {
    constexpr double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (value >= max) return std::numeric_limits<std::int64_t>::max();
    if (value <= -max) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// A count argument (`limit` of search_project, `offset` and `limit` of
// read_file): absent, null, false, zero and the empty text give `fallback`
// (an empty list or object is no number and fails), numbers are truncated
// towards zero, text must hold an integer (blanks around it allowed).
std::int64_t parse_count(const Json& value, const char* name, std::int64_t fallback) {
    const auto invalid = [&] {
        return InvalidArgumentError("Invalid '" + std::string(name) + "': expected an integer, got '" +
                                    text_or_json(value) + "'");
    };
    // This test comes before the truthiness test on purpose: an empty list or object would
    // otherwise count as false and silently give the fallback.
    if (value.is_array() || value.is_object()) throw invalid();
    if (!json_truthy(value)) return fallback;
    if (value.is_boolean()) return 1;
    if (value.is_number_unsigned()) return saturate(static_cast<double>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // 2.9 gives 2 and -3.7 gives -3. A fraction such as 0.4 is not zero, so it gets past the
    // fallback and yields 0, not the default.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) throw invalid();
        return saturate(std::trunc(d));
    }
    if (value.is_string()) {
        const std::string text = trim(value.get<std::string>());
        // `digits` is where the digits must begin, after an optional sign. For "+5" it is 1 and
        // the rest is all digits. For "-" it equals the length, so a bare sign is refused, as is
        // "" left over from blanks.
        std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) throw invalid();
        try {
            // The text is known to be an optional sign and digits here, so the one failure left is
            // a number too large for 64 bits. That is clamped towards its sign instead of being
            // refused, as large floats are.
            return std::stoll(text);
        } catch (const std::out_of_range&) {
            return text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
    }
    throw invalid();
}

// Nodes of a tree listing, at most `budget` lines; `left` counts the rest.
void render_nodes(const Json& nodes, std::size_t depth, std::string& out, std::size_t& budget, std::size_t& left) {
    // Walks depth first, parents before their children. When the budget is used up the walk goes
    // on just to count, so `left` is exact: with a budget of 2 and a folder src holding a, b and
    // c, the lines are "src/" and "  a", and left is 2.
    if (!nodes.is_array()) return;
    for (const Json& node : nodes) {
        // One branch is a temporary, so the conditional yields a copy and the reference extends
        // its life. A node that is not an object has no name and is shown as "?", taking a line of
        // the budget like any other.
        const Json& name = node.is_object() ? arg(node, "name") : Json();
        const bool is_dir = node.is_object() && json_truthy(arg(node, "is_dir"));
        if (budget == 0) {
            ++left;
        } else {
            --budget;
            // The very first line gets no break before it. The test on depth keeps the break for a
            // nested line even if nothing has been written so far.
            if (!out.empty() || depth > 0) out += '\n';
            out.append(2 * depth, ' ');
            out += name.is_null() ? std::string("?") : fs_util::printable(text_or_json(name));
            if (is_dir) out += '/';
        }
        if (is_dir) render_nodes(arg(node, "children"), depth + 1, out, budget, left);
    }
}

// The change record of a file tool, as the map the executor reads back;
// the texts are moved in, not copied (a file's text may be large).
Json diff_record(const std::string& path, std::string old_text, std::string new_text, bool is_new = false,
                 bool is_delete = false, std::optional<std::string> new_path = std::nullopt) {
    FileDiff diff;
    diff.path = path;
    diff.old_text = std::move(old_text);
    diff.new_text = std::move(new_text);
    diff.is_new = is_new;
    diff.is_delete = is_delete;
    // A rename is recognised by the new path alone, so the two can't disagree. rename_file passes
    // empty texts with it, since the contents stay the same.
    diff.is_rename = new_path.has_value();
    diff.new_path = std::move(new_path);
    return std::move(diff).to_dict();
}


// The path as the sandbox resolves it, relative to the project root ("" when
// it cannot be resolved: the read then fails with the sandbox's own error).
std::string relative_to_root(const ProjectService& ps, const std::string& path) {
    // Used for the key check in read_file, which must judge the place the path leads to and not
    // its spelling. An error is swallowed here because the read resolves the same path again and
    // throws it there.
    try {
        return ps.relative(ps.resolve(path));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// The table decides what `call` can run, while list_tools offers what TOOL_SPECS holds. A new tool
// needs an entry in both: with a spec alone the model is offered a tool that is answered with
// "Unknown tool", and with a handler alone it never hears of it.
ToolManager::ToolManager(ToolContext context)
    : context_(std::move(context)),
      handlers_{
          {"read_file", &ToolManager::read_file},
          {"write_file", &ToolManager::write_file},
          {"patch_file", &ToolManager::patch_file},
          {"list_files", &ToolManager::list_files},
          {"search_project", &ToolManager::search_project},
          {"create_file", &ToolManager::create_file},
          {"delete_file", &ToolManager::delete_file},
          {"rename_file", &ToolManager::rename_file},
          {"run_command", &ToolManager::run_command},
          {"git_status", &ToolManager::git_status},
          {"git_diff", &ToolManager::git_diff},
          {"git_commit", &ToolManager::git_commit},
          {"install_dependency", &ToolManager::install_dependency},
          {"detect_project_type", &ToolManager::detect_project_type},
          {"summarize_project", &ToolManager::summarize_project},
      } {}

// The project's own tools come first and the servers' follow. `server_chars` and `left_out` go to
// the hub as they are and concern the server tools alone; the own tools are listed whatever the
// limit.
Json ToolManager::list_tools(std::size_t server_chars, std::vector<std::string>* left_out) const {
    Json tools = Json::array();
    for (const ToolSpec& s : TOOL_SPECS) tools.push_back(s.to_openai());
    if (context_.tool_servers) {
        for (Json& tool : context_.tool_servers->tool_schemas(server_chars, left_out)) tools.push_back(std::move(tool));
    }
    return tools;
}

std::string ToolManager::server_instructions() const {
    return context_.tool_servers ? context_.tool_servers->instructions() : std::string();
}

// The form of the name is tested first, then whether a hub exists and offers it now. `call` relies
// on this answer before it lets call_server_tool use the hub without a null test.
bool ToolManager::offers_server_tool(const std::string& name) const {
    return is_server_tool(name) && context_.tool_servers && context_.tool_servers->offers(name);
}

// Expects a hub to be present, which `call` has checked through offers_server_tool. The user is
// asked before anything is sent, and a refusal is an ordinary failure result that the model can
// read.
ToolResult ToolManager::call_server_tool(const std::string& name, const Json& args, const ToolHooks& hooks) {
    if (!ask(hooks, server_tool_action(name, args))) return ToolResult::failure("Tool call denied by user");
    mcp::ProgressFn progress;
    if (hooks.progress) {
        // The callable holds a reference to the caller's hooks, so it must not be used after this
        // method has returned. It stays empty when nobody listens.
        progress = [&hooks](double done, std::optional<double> total, const std::string& message) {
            // Steps are counted in whole numbers mostly: "3/10", not "3.0/10.0".
            const auto number = [](double value) {
                // Below 1e15 a whole double converts to long long exactly and without overflow.
                // Larger values, infinities and NaN fail the test and go to float_text, so done =
                // 3, total = 10 and the message "copying" give "3/10 copying", while 2.5 keeps its
                // fraction.
                return value == std::floor(value) && std::abs(value) < 1e15
                           ? std::to_string(static_cast<long long>(value))
                           : float_text(value);
            };
            std::string note = number(done);
            if (total) note += "/" + number(*total);
            if (!message.empty()) note += " " + message;
            try {
                hooks.progress(note);
            } catch (...) {
                // Telling is not the tool's business.
            }
        };
    }
    return context_.tool_servers->call(name, args, context_.cancelled, progress);
}

const ToolSpec* ToolManager::spec(const std::string& name) const { return find_tool_spec(name); }

bool ToolManager::is_risky(const std::string& name, const Json& /*args*/) const {
    // What a server's tool does is only the server's word.
    return tool_is(name, &ToolSpec::risky) || is_server_tool(name);
}

// For shell tools the category depends on the command text, so the same tool can fall into
// different ones from call to call. Without a command runner, or when the classification throws,
// control falls through to the category in the spec, and to "general" when there is none.
std::string ToolManager::category_for(const std::string& name, const Json& args) const {
    if (tool_is(name, &ToolSpec::shell)) {
        if (context_.command_runner != nullptr) {
            try {
                // Arguments nested beyond reading are refused by `call`; until then
                // they count as a command that cannot be read.
                const bool readable = args.is_object() && json_nesting_within(args);
                return command_category(name, readable ? optional_text(args, "command") : std::string());
            } catch (const std::exception&) {
                // A command that cannot be classified keeps the tool's own category.
            }
        }
    }
    if (is_server_tool(name)) return "mcp";
    const ToolSpec* s = spec(name);
    return s != nullptr && s->category ? *s->category : "general";
}

// The own handlers are looked up first, so a server tool can't take over one of their names. The
// three checks return plain failures, and arguments nested too deep are turned away before a
// handler, a hook or a server gets to see them.
ToolResult ToolManager::call(const std::string& name, const Json& args, const ToolHooks& hooks) {
    const auto handler = handlers_.find(name);
    const bool server_tool = handler == handlers_.end() && offers_server_tool(name);
    if (handler == handlers_.end() && !server_tool) return ToolResult::failure("Unknown tool: '" + name + "'");
    if (!args.is_object()) {
        return ToolResult::failure("Tool '" + name + "' arguments must be an object, got " + json_kind_name(args));
    }
    if (!json_nesting_within(args)) {
        return ToolResult::failure("Tool '" + name + "' arguments nest deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                   " levels");
    }
    if (server_tool) return guarded([&] { return call_server_tool(name, args, hooks); });
    return guarded([&] { return (this->*(handler->second))(args, hooks); });
}

// The boundary between handlers that throw and callers that want a result. It also catches what is
// not derived from std::exception, such as a value thrown by a hook.
ToolResult ToolManager::guarded(const std::function<ToolResult()>& run) {
    try {
        return run();
    } catch (...) {
        return failure_of(std::current_exception());
    }
}

// Rethrows the stored exception so that the catch clauses can sort it by type; the pointer must
// not be null. The clauses are tried from top to bottom, so a type must stand before its base or
// its label is lost. A new error type without a clause of its own falls to the nearest base, in
// the end "Error: ".
ToolResult ToolManager::failure_of(const std::exception_ptr& error) {
    try {
        // A missing project and a bad argument carry no label, as their messages are complete
        // sentences for the model. Other errors of this program are prefixed with their kind.
        std::rethrow_exception(error);
    } catch (const NotFoundError& e) {
        return ToolResult::failure(std::string("Not found: ") + e.what());
    } catch (const PermissionError& e) {
        return ToolResult::failure(std::string("Permission/sandbox error: ") + e.what());
    } catch (const SandboxError& e) {
        // Caught before its base, the invalid-argument error, which has no label.
        return ToolResult::failure(std::string("Permission/sandbox error: ") + e.what());
    } catch (const ProjectNotOpenError& e) {
        return ToolResult::failure(e.what());
    } catch (const InvalidArgumentError& e) {
        return ToolResult::failure(e.what());
    } catch (const Error& e) {
        return ToolResult::failure(std::string(e.kind()) + ": " + e.what());
    } catch (const std::exception& e) {
        return ToolResult::failure(std::string("Error: ") + e.what());
    } catch (...) {
        return ToolResult::failure("Error: unknown failure");
    }
}

std::string detail::_render_tree(const Json& nodes) {
    std::string out;
    std::size_t budget = ToolManager::MAX_LISTED_ENTRIES;
    std::size_t left = 0;
    // The budget counts printed lines, so the closing line with the number of entries left out
    // comes on top of it and appears just when something was cut.
    render_nodes(nodes, 0, out, budget, left);
    if (left > 0) out += "\n\xE2\x80\xA6 " + std::to_string(left) + " more";
    return out;
}

// A value of blanks counts as missing, but an accepted value is returned as it came, with its
// outer blanks. Numbers are refused here, where optional_text would turn them into text.
std::string ToolManager::_arg_str(const Json& args, const std::string& key) {
    const Json& value = arg(args, key.c_str());
    if (!value.is_string() || is_blank(value.get<std::string>())) {
        throw InvalidArgumentError("Missing or invalid required argument: '" + key + "'");
    }
    return value.get<std::string>();
}

// A missing service and a closed project are told apart, because the model or the user can cure
// the second by opening one. Handlers call this before they act, so nothing is half done when it
// throws.
ProjectService& ToolManager::_require_project() const {
    if (context_.project_service == nullptr) throw InvalidArgumentError("No project service available");
    if (!context_.project_service->is_open()) {
        throw ProjectNotOpenError("No project is open; open a project before file operations");
    }
    return *context_.project_service;
}

// Tests only that the service exists. Whether the project is a git repository shows later, when
// status or diff return nothing.
GitService& ToolManager::_require_git() const {
    if (context_.git_service == nullptr) throw InvalidArgumentError("Git is not available for this project");
    return *context_.git_service;
}

// The index is kept per database row of a project, and the row is found by the root path. A closed
// project, an unknown path and a database error all give nothing, which search_project reports as
// an index that is not available.
std::optional<std::string> ToolManager::_project_id() const {
    if (context_.project_service == nullptr || context_.db == nullptr) return std::nullopt;
    try {
        const auto root = context_.project_service->root();
        if (!root) return std::nullopt;
        const auto project = context_.db->get_project_by_path(root->string());
        if (!project) return std::nullopt;
        return project->id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// With no approval hook the answer is yes, so a caller that wants questions asked must pass one. A
// hook that is set but throws counts as a no.
bool ToolManager::ask(const ToolHooks& hooks, const ApprovalAction& action) {
    if (!hooks.approve) return true;
    try {
        return hooks.approve(action);
    } catch (...) {
        return false;  // a gate that cannot answer never lets the action through
    }
}

namespace {

// Bytes of a file's head that are not UTF-8 (a sequence cut off by the read does not count).
std::int64_t non_utf8_bytes(const ProjectService::FileHead& head) {
    // When the read stopped at its limit, the last character may be cut in half, and its first
    // bytes would wrongly count as foreign. The cut tail is dropped in that case alone; at the
    // true end of a file it counts. The four bytes of "caf\xE9" lose one to the filter, so the
    // result is 1.
    const std::string_view bytes =
        head.truncated ? std::string_view(head.bytes).substr(0, utf8_complete_prefix(head.bytes)) : head.bytes;
    return static_cast<std::int64_t>(bytes.size() - utf8_drop_invalid(bytes).size());
}

// Lines `first` (from 1) to first + count - 1 of the text (count 0: to the
// end), closed by a line that says which they are, so that the model knows
// where to read on.
std::string line_range(const std::string& text, std::int64_t first, std::int64_t count, Json& data) {
    first = std::max<std::int64_t>(first, 1);
    std::int64_t total = 0;
    std::size_t begin = std::string::npos;
    std::size_t end = text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        ++total;
        if (total == first) begin = at;
        const std::size_t newline = text.find('\n', at);
        at = newline == std::string::npos ? text.size() : newline + 1;
        if (count > 0 && total == first + count - 1) end = at;
    }
    data["offset"] = first;
    data["total_lines"] = total;
    // The start was never reached: the offset lies past the last line, or the text is empty. The
    // model gets the number of lines so that it can choose a new offset, and `lines` is left
    // unset.
    if (begin == std::string::npos) {
        return "[the file has " + std::to_string(total) + (total == 1 ? " line" : " lines") + "]";
    }
    const std::int64_t last = count > 0 ? std::min(total, first + count - 1) : total;
    data["lines"] = last - first + 1;
    std::string out = text.substr(begin, std::min(end, text.size()) - begin);
    // A last line without a break gets one, so that the closing note can't be mistaken for part of
    // the file's line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[lines " + std::to_string(first) + "\xE2\x80\x93" + std::to_string(last) + " of " +
           std::to_string(total) + (last < total ? "; \"offset\": " + std::to_string(last + 1) + " reads on]" : "]");
    return out;
}

}  // namespace

ToolResult ToolManager::read_file(const Json& args, const ToolHooks& hooks) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    // Keys and credentials that may sit in the project (a home folder opened
    // as one): read only with the user's leave. The path as resolved, so
    // that no spelling or link gets around it.
    if (is_secret_store(relative_to_root(ps, path)) && !ask(hooks, secret_read_action(path))) {
        return ToolResult::failure("Reading denied by user", "", {{"path", path}});
    }
    const std::int64_t offset = parse_count(arg(args, "offset"), "offset", 0);
    const std::int64_t limit = parse_count(arg(args, "limit"), "limit", 0);
    const ProjectService::FileHead head = ps.read_head(path, ProjectService::DEFAULT_MAX_READ_BYTES);
    std::string text = ProjectService::text_of(head);
    Json data{{"path", path}};
    if (offset > 0 || limit > 0) text = line_range(text, offset, limit, data);
    // Measured before the notice about foreign bytes is put in front, so it covers the text and,
    // for a range, its closing line. The foreign bytes are counted over the whole head that was
    // read, even when a range is shown.
    data["bytes"] = static_cast<std::int64_t>(text.size());
    // The text goes out as UTF-8: say so instead of passing U+FFFD off as the file's own.
    if (const std::int64_t foreign = non_utf8_bytes(head); foreign > 0) {
        text = "[" + fs_util::printable(path) + " is not UTF-8 text (perhaps Latin-1 or Windows-1252): its " +
               std::to_string(foreign) + (foreign == 1 ? " byte" : " bytes") +
               " that are not UTF-8 are shown as \xEF\xBF\xBD. Writing this text back would replace them; patch_file "
               "refuses such a file.]\n\n" + text;
        data["not_utf8_bytes"] = foreign;
    }
    return ToolResult::success(std::move(text), std::move(data));
}

// Finds where git takes its hooks from: `named` as git gives it, for messages, and the resolved
// folders for comparing with resolved paths. Nothing means that there is no folder to guard, and
// callers then let the change go ahead.
std::optional<ToolManager::HooksPlace> ToolManager::hooks_place() const {
    if (context_.git_service == nullptr) return std::nullopt;
    // One question to git for all the paths of a call: it is a process.
    const auto hooks = context_.git_service->hooks_folder();
    if (!hooks) return std::nullopt;
    HooksPlace place;
    place.named = *hooks;
    try {
        place.real = fs_util::real_path(*hooks, false);
    } catch (const std::exception&) {
        return std::nullopt;  // no such folder: nothing in it can run
    }
    // A hook manager's stubs run the scripts of their names beside their folder.
    if (auto delegated = GitService::delegated_hooks_folder(*hooks)) {
        try {
            place.delegated = fs_util::real_path(*delegated, false);
        } catch (const std::exception&) {
            place.delegated.reset();
        }
    }
    return place;
}

// The folders handed to the command sandbox, where refuse_hooks_folder does the same duty for the
// file tools. An empty `project` means that none is open, and then no folder is ruled out.
std::vector<fs::path> ToolManager::hooks_folders(const fs::path& project) const {
    std::vector<fs::path> folders;
    const std::optional<HooksPlace> place = hooks_place();
    if (!place) return folders;
    // Never the project or a folder holding it: a command could then write nothing at all.
    const auto usable = [&](const fs::path& folder) { return project.empty() || !fs_util::is_within(folder, project); };
    if (usable(place->real)) folders.push_back(place->real);
    if (place->delegated && usable(*place->delegated)) folders.push_back(*place->delegated);
    return folders;
}

void ToolManager::refuse_hooks_folder(const std::vector<std::string>& paths) const {
    const std::optional<HooksPlace> place = hooks_place();
    if (!place) return;
    for (const std::string& path : paths) {
        // Each path is resolved before it is compared, so a detour through ".." or a link ends at
        // the same folder. An unresolvable path throws here, before anything is changed.
        const fs::path resolved = _require_project().resolve(path);
        if (fs_util::is_within(place->real, resolved)) {
            throw SandboxError("Refusing to change '" + fs_util::printable(path) +
                               "': it is in the folder git runs hooks from (" +
                               fs_util::printable(place->named.string()) + "), whose scripts run at every commit");
        }
        // The delegated folder may hold ordinary files or be the project itself, so it is not
        // closed as a whole. Just a direct child that bears a hook's name is refused: with the
        // project root as that folder, "pre-commit" is refused and "README.md" is not.
        if (place->delegated && GitService::is_hook_name(resolved.filename().string()) &&
            *place->delegated == resolved.parent_path()) {
            throw SandboxError("Refusing to change '" + fs_util::printable(path) + "': git runs it as the " +
                               fs_util::printable(resolved.filename().string()) + " hook (through " +
                               fs_util::printable(place->named.string()) + ")");
        }
    }
}

// Lets the undo side save the old state. An error there stops the change, since a change that
// can't be undone would break what the user was promised. Call it after the refusals and
// questions, right before the write, so that it isn't told of changes that were turned down.
void ToolManager::before_change(const ToolHooks& hooks, const std::string& path) {
    if (!hooks.before_change) return;
    try {
        hooks.before_change(path);
    } catch (const std::exception& e) {
        throw StateError("The state of '" + fs_util::printable(path) +
                         "' could not be saved for undo, so it was not changed: " + e.what());
    }
}

namespace {

// Size and modification time of what stands at a project path, or nothing.
std::optional<std::pair<std::uintmax_t, std::int64_t>> stamp_of(const ProjectService& ps, const std::string& path) {
    // The time is put into one number of nanoseconds: 5 s and 7 ns give 5000000007. A path with
    // nothing there gives no stamp, and that differs from any stamp, so a file that appears or
    // vanishes in between counts as changed. A path that can't be resolved throws.
    struct stat st {};
    if (::stat(ps.resolve(path).c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::uintmax_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

}  // namespace

// The first half of a write: reads the old text, works out the new one and changes nothing on
// disk. The result holds what the write needs, so a review can show exactly the text that
// write_prepared puts down later.
PreparedChange ToolManager::prepare_change(const std::string& name, const Json& args) const {
    if (name != "write_file" && name != "patch_file") {
        throw InvalidArgumentError("'" + name + "' makes no change to a file's text");
    }
    ProjectService& ps = _require_project();
    PreparedChange change;
    change.tool = name;
    change.path = _arg_str(args, "path");
    refuse_hooks_folder({change.path});
    const std::string& path = change.path;
    change.stamp = stamp_of(ps, path);  // before the read: a change during it shows as one
    if (name == "write_file") {
        change.new_text = optional_text(args, "content");
        // For write_file the old text serves the record alone, as the content replaces the file
        // whole. So trouble reading it isn't fatal: foreign bytes are replaced to make it
        // showable, and `old_complete` tells that the record isn't the exact old content.
        try {
            change.old_text = ps.read_bytes(path, MAX_PATCH_BYTES);
            if (!is_valid_utf8(change.old_text)) {
                change.old_text = utf8_replace_invalid(change.old_text);
                change.old_complete = false;
                change.old_not_utf8 = true;
            }
        } catch (const FileTooLargeError&) {
            change.old_text = ps.read_file(path);  // the record shows its start; the content replaces it whole
            change.old_complete = false;
        } catch (const std::exception&) {
            change.old_text.clear();
            change.is_new = true;
        }
        return change;
    }
    // The whole file, never the capped read: a patched text is written back
    // in full, and a truncated read would cut the file short. Its size is
    // checked before anything is read.
    try {
        change.old_text = ps.read_bytes(path, MAX_PATCH_BYTES);
    } catch (const FileTooLargeError& e) {
        throw InvalidArgumentError("patch_file: '" + fs_util::printable(path) + "' is " + std::to_string(e.size()) +
                                   " bytes; files over 20 MB cannot be patched (rewrite it with write_file "
                                   "or change it with a command)");
    }
    // Invalid UTF-8 would come back as U+FFFD; writing that back would
    // destroy every such byte, so such a file is left alone.
    if (!is_valid_utf8(change.old_text)) {
        throw InvalidArgumentError("patch_file: '" + fs_util::printable(path) +
                                   "' is not valid UTF-8 text; it cannot be patched without damaging it");
    }
    // A hunk or search text that doesn't fit throws here, while the file is still untouched.
    change.new_text = compute_patched_text(change.old_text, args);
    return change;
}

// The entry for a change prepared earlier, with the reviewer's text in `text` when it differs from
// the proposal. It brings its own `guarded`, since it isn't reached through `call`.
ToolResult ToolManager::apply_change(PreparedChange change, std::optional<std::string> text, const ToolHooks& hooks) {
    return guarded([&] { return write_prepared(std::move(change), std::move(text), hooks); });
}

ToolResult ToolManager::write_prepared(PreparedChange change, std::optional<std::string> text, const ToolHooks& hooks) {
    ProjectService& ps = _require_project();
    const std::string& path = change.path;
    // Time may have passed in a review, and the new text was computed from the old one. Writing it
    // over a newer file would lose the edits made meanwhile, so the stamp from before the read
    // must still match. This comes first, so undo is told nothing when the write is refused.
    if (stamp_of(ps, path) != change.stamp) {
        throw StateError("'" + fs_util::printable(path) +
                         "' changed on disk after it was read for this change, so nothing was written; read it "
                         "again and send the change anew");
    }
    std::string content = text ? std::move(*text) : std::move(change.new_text);
    before_change(hooks, path);
    ps.write_file(path, content);
    // The texts are moved into the record, which is why this follows the write. `path` refers to a
    // member of `change` that is not moved and stays valid to the end.
    Json data = {{"path", path},
                 {"diff", diff_record(path, std::move(change.old_text), std::move(content), change.is_new)}};
    if (change.tool == "patch_file") return ToolResult::success("Patched " + fs_util::printable(path), std::move(data));
    return ToolResult::success((change.is_new ? "Created " : "Updated ") + fs_util::printable(path) +
                                   (change.old_not_utf8 ? " (it was not UTF-8 text; it now holds the given text as UTF-8)"
                                                        : ""),
                               std::move(data));
}

// Preparing and writing follow each other at once, with the computed text and without a question
// to the approval hook. A caller that wants a review between them uses prepare_change and
// apply_change.
ToolResult ToolManager::write_file(const Json& args, const ToolHooks& hooks) {
    return write_prepared(prepare_change("write_file", args), {}, hooks);
}

ToolResult ToolManager::patch_file(const Json& args, const ToolHooks& hooks) {
    return write_prepared(prepare_change("patch_file", args), {}, hooks);
}

ToolResult ToolManager::list_files(const Json& args, const ToolHooks& /*hooks*/) {
    ProjectService& ps = _require_project();
    const std::string path = optional_text(args, "path");
    Json tree = ps.file_tree(path);
    // The text is rendered before the tree is moved into the data. The listing is cut at the line
    // limit, while the data keeps the tree whole.
    std::string rendered = detail::_render_tree(tree);
    return ToolResult::success(std::move(rendered), {{"path", path}, {"tree", std::move(tree)}});
}

// The mode is checked before the index, so a wrong word is reported even when no index exists. An
// absent mode means "contains". A search without hits is a success with count 0, not a failure.
ToolResult ToolManager::search_project(const Json& args, const ToolHooks& /*hooks*/) {
    const std::string query = _arg_str(args, "query");
    const std::int64_t limit = parse_count(arg(args, "limit"), "limit", 20);
    const std::string mode = optional_text(args, "mode");
    if (!mode.empty() && mode != "contains" && mode != "ranked") {
        throw InvalidArgumentError("Invalid 'mode': expected \"contains\" or \"ranked\", got '" +
                                   fs_util::printable(mode) + "'");
    }
    const auto project_id = _project_id();
    if (context_.indexer == nullptr || !project_id) return ToolResult::failure("Project index is not available");
    if (mode == "ranked") return ranked_search(*project_id, query, limit);
    const std::vector<FileIndexEntry> hits = context_.indexer->search(*project_id, query, limit);
    Json matches = Json::array();
    std::string out;
    for (const FileIndexEntry& hit : hits) {
        if (!out.empty()) out += '\n';
        // Paths and summaries are made printable for the text, but `matches` keeps the raw path,
        // so that a later call can use it. A file without a summary shows its language.
        out += trim(fs_util::printable(hit.path) + " \xE2\x80\x94 " +
                    fs_util::printable(hit.summary.empty() ? hit.language : hit.summary));
        matches.push_back(hit.path);
    }
    if (hits.empty()) out = "No matches for '" + fs_util::printable(query) + "'";
    const auto count = static_cast<std::int64_t>(hits.size());
    return ToolResult::success(std::move(out), {{"matches", std::move(matches)}, {"count", count}});
}

// Needs an indexer, which search_project has checked. The index gives the files and their order;
// each file is then opened to find the line that fits the words best.
ToolResult ToolManager::ranked_search(const std::string& project_id, const std::string& query, std::int64_t limit) {
    const RetrievalQuery words = make_retrieval_query(query);
    // The words inside quoted phrases count as terms too, so a query made of one phrase still has
    // something to pick a line by.
    std::vector<std::string> terms = words.words;
    for (const auto& phrase : words.phrases) terms.insert(terms.end(), phrase.begin(), phrase.end());
    Json matches = Json::array();
    Json hits = Json::array();
    std::string out;
    for (const RankedFileEntry& hit : context_.indexer->rank(project_id, words, std::max<std::int64_t>(limit, 0))) {
        std::optional<std::size_t> line_number;
        std::string line;
        if (context_.project_service != nullptr) {
            try {
                const ProjectService& ps = *context_.project_service;
                // A key found by its name is read only through read_file, which asks first.
                if (!is_secret_store(ps.relative(ps.resolve(hit.path)))) {
                    const std::string text = ps.read_file(hit.path, RANKED_READ_BYTES);
                    if (const std::size_t best = best_line(text, terms); best != std::string::npos) {
                        // best_line counts from 0 and the listing from 1, so index 4 is shown as
                        // ":5:". Only the first RANKED_READ_BYTES are looked at; a hit further
                        // down leaves the file listed with its summary and a null line.
                        line_number = best + 1;
                        line = std::string(utf8_prefix(trim(nth_line(text, best)), RANKED_LINE_CHARS));
                    }
                }
            } catch (const std::exception&) {
                // Listed without a line.
            }
        }
        if (!out.empty()) out += '\n';
        out += fs_util::printable(hit.path);
        if (line_number) {
            out += ":" + std::to_string(*line_number) + ": " + fs_util::printable(line);
        } else if (!hit.summary.empty()) {
            out += " \xE2\x80\x94 " + fs_util::printable(hit.summary);
        }
        matches.push_back(hit.path);
        hits.push_back({{"path", hit.path},
                        {"line", line_number ? Json(static_cast<std::int64_t>(*line_number)) : Json(nullptr)},
                        {"text", line}});
    }
    if (matches.empty()) out = "No matches for '" + fs_util::printable(query) + "'";
    const auto count = static_cast<std::int64_t>(matches.size());
    return ToolResult::success(std::move(out),
                               {{"matches", std::move(matches)}, {"hits", std::move(hits)}, {"count", count}});
}

// The record has an empty old text and is marked new, so it shows the content as added in full.
// The undo hook is called before the file exists and can note that nothing stood there.
ToolResult ToolManager::create_file(const Json& args, const ToolHooks& hooks) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    refuse_hooks_folder({path});
    const std::string content = optional_text(args, "content");
    before_change(hooks, path);
    ps.create_file(path, content);
    return ToolResult::success("Created " + fs_util::printable(path),
                               {{"path", path}, {"diff", diff_record(path, "", content, true)}});
}

ToolResult ToolManager::delete_file(const Json& args, const ToolHooks& hooks) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    refuse_hooks_folder({path});
    // The question is built and asked before anything is read or saved, so a refusal leaves no
    // trace with undo.
    if (!ask(hooks, deletion_action(path, deletion_question(ps, path)))) {
        return ToolResult::failure("Deletion denied by user", "", {{"path", path}});
    }
    std::string old_text;
    // This read may be capped, and it fails for a folder. Either way the deletion goes on, since
    // restoring is the business of the undo hook and not of this record.
    try {
        old_text = ps.read_file(path);  // for the change record only
    } catch (const std::exception&) {
        old_text.clear();
    }
    before_change(hooks, path);
    ps.delete_file(path);
    return ToolResult::success("Deleted " + fs_util::printable(path),
                               {{"path", path}, {"diff", diff_record(path, std::move(old_text), "", false, true)}});
}

ToolResult ToolManager::rename_file(const Json& args, const ToolHooks& hooks) {
    ProjectService& ps = _require_project();
    const std::string src = _arg_str(args, "src");
    const std::string dst = _arg_str(args, "dst");
    // Both ends are checked in one go: moving a file out of the hooks folder changes what git runs
    // as much as moving one in, and a single question to git covers the two.
    refuse_hooks_folder({src, dst});
    // The source vanishes and the target appears, so undo needs the state of both. If saving
    // either one fails, the rename doesn't take place.
    before_change(hooks, src);
    before_change(hooks, dst);
    ps.rename_file(src, dst);
    return ToolResult::success("Renamed " + fs_util::printable(src) + " -> " + fs_util::printable(dst),
                               {{"path", src}, {"new_path", dst}, {"diff", diff_record(src, "", "", false, false, dst)}});
}

// Settles where and how a command runs, without running it. Needs a command runner. With no
// sandbox in the context both the confinement and the launcher stay empty, and the command runs as
// it is.
ToolManager::CommandPlace ToolManager::place_command(const std::string& tool, const std::string& category) const {
    // In the project root when one is open, else the runner's own directory.
    std::filesystem::path project;
    if (context_.project_service != nullptr) {
        if (const auto root = context_.project_service->root()) project = *root;
    }
    std::string cwd = project.string();
    if (cwd.empty()) cwd = context_.command_runner->cwd().value_or("");
    CommandPlace place;
    if (context_.command_sandbox != nullptr) {
        const CommandSandboxMode mode = context_.sandbox_mode ? context_.sandbox_mode() : CommandSandboxMode::AUTO;
        place.confinement = context_.command_sandbox->plan(mode, command_grant(tool, category));
        // A refused plan has no launcher to build. The caller has to test `refused()` before it
        // runs anything, because the place returned here names neither folder nor launcher.
        if (place.confinement->how == Confinement::How::REFUSED) return place;
        // The launcher needs a real folder, so the process's own directory stands in when neither
        // a project nor the runner names one. If even that can't be read, cwd stays empty and is
        // left unset below.
        if (cwd.empty()) {
            std::error_code ec;
            cwd = std::filesystem::current_path(ec).string();
        }
        place.launcher = context_.command_sandbox->launcher(*place.confinement, project, cwd, hooks_folders(project));
    }
    if (!cwd.empty()) place.cwd = cwd;
    return place;
}

ToolResult ToolManager::run_shell(const std::string& tool, const Json& args, const ToolHooks& hooks,
                                  const std::string& denied, const std::string& exited,
                                  const std::string& empty_output) {
    const std::string command = _arg_str(args, "command");
    if (context_.command_runner == nullptr) return ToolResult::failure("Command runner is not available");
    ApprovalAction action = command_action(tool, command);
    // The place is worked out before the question, so that the user sees how the command will be
    // confined. A refused place ends the call at once; asking about a command that can't run would
    // be pointless.
    const CommandPlace place = place_command(tool, action.category);
    action.confinement = place.confinement;
    if (place.refused()) {
        return ToolResult::failure("Command not run: the command sandbox is required, but it does not work here: " +
                                       place.confinement->why,
                                   "", {{"command", command}});
    }
    if (!ask(hooks, action)) return ToolResult::failure(denied, "", {{"command", command}});
    auto [exit_code, output] = context_.command_runner->run_blocking(command, place.cwd, context_.command_timeout,
                                                                     context_.cancelled, place.launcher);
    const Json data = {{"command", command}, {"exit_code", exit_code}};
    // A non-zero exit is a failure that still carries the output, since that is where the model
    // finds the reason. The command and exit code go along as data in both cases.
    if (exit_code != 0) return ToolResult::failure(exited + std::to_string(exit_code), std::move(output), data);
    return ToolResult::success(output.empty() ? empty_output : std::move(output), data);
}

// Nothing means that there is no runner and the check doesn't apply. A check that may not run
// gives -1 and the reason, so a caller that tests for 0 counts it as failed and not as passed.
std::optional<std::pair<int, std::string>> ToolManager::run_check(const std::string& command, double timeout) const {
    if (context_.command_runner == nullptr) return std::nullopt;
    // Confined like the agent's commands, without the network. Nobody is
    // asked about a check, so it never runs unconfined for want of a sandbox:
    // it would run what the agent just wrote.
    const CommandPlace place = place_command("run_command", "general");
    if (place.refused() || (place.confinement && place.confinement->warns())) {
        return std::make_pair(-1, "Not run: the command sandbox does not work here (" + place.confinement->why +
                                      "), and checks after edits run only inside it.");
    }
    return context_.command_runner->run_blocking(command, place.cwd, timeout, context_.cancelled, place.launcher);
}

ToolResult ToolManager::run_command(const Json& args, const ToolHooks& hooks) {
    return run_shell("run_command", args, hooks, "Command denied by user", "Command exited with code ", "(no output)");
}

ToolResult ToolManager::install_dependency(const Json& args, const ToolHooks& hooks) {
    return run_shell("install_dependency", args, hooks, "Install denied by user", "Install exited with code ",
                     "(installed)");
}

ToolResult ToolManager::git_status(const Json& /*args*/, const ToolHooks& /*hooks*/) {
    GitService& git = _require_git();
    // No value means no repository, and an empty text means a repository without changes. Neither
    // is an error, so both come back as success with a note in brackets.
    const std::optional<std::string> status = git.status();
    if (!status) return ToolResult::success("(not a git repository)");
    std::string out = status->empty() ? "(clean)" : *status;
    if (const auto where = git.place(); where && !where->prefix.empty()) {
        out += "\n(The repository's root is above the project, at " + fs_util::printable(where->top.string()) +
               ": only changes inside the project, " + fs_util::printable(where->prefix) +
               ", are shown, with paths relative to the repository's root.)";
    }
    return ToolResult::success(std::move(out));
}

ToolResult ToolManager::git_diff(const Json& args, const ToolHooks& /*hooks*/) {
    GitService& git = _require_git();
    std::optional<std::string> path;
    // An absent or empty path asks for the diff of everything.
    if (std::string text = optional_text(args, "path"); !text.empty()) {
        // A path passes the project's sandbox like any file tool's; git is
        // then given it relative to the project.
        if (context_.project_service != nullptr && context_.project_service->is_open()) {
            const fs::path resolved = context_.project_service->resolve(text);
            // An absolute path is rewritten and a relative one is passed on as given: with the
            // root /p, "/p/src/a.txt" becomes "src/a.txt". Resolving comes first in both cases,
            // because it throws for a path that the project doesn't allow.
            if (!trim(text).empty() && trim(text).front() == '/') text = context_.project_service->relative(resolved);
        }
        path = std::move(text);
    }
    const std::optional<std::string> diff = git.diff(path, json_truthy(arg(args, "staged")));
    if (!diff) return ToolResult::success("(not a git repository)");
    return ToolResult::success(diff->empty() ? "(no diff)" : *diff);
}

ToolResult ToolManager::git_commit(const Json& args, const ToolHooks& hooks) {
    GitService& git = _require_git();
    const std::string message = _arg_str(args, "message");
    // An absent key means true, but a key present with null, false or 0 means false. The usual
    // "null is the same as absent" of the other arguments does not hold here.
    const bool add_all = args.contains("add_all") ? json_truthy(args["add_all"]) : true;
    // The question includes the hooks that the commit would set off, as they run code of their
    // own. The message is checked before this, so the user isn't asked about a commit that lacks
    // one.
    if (!ask(hooks, commit_action(message, git.commit_hooks()))) return ToolResult::failure("Commit denied by user");
    auto [ok, output] = git.commit(message, add_all);
    if (!ok) return ToolResult::failure("git commit failed", std::move(output));
    return ToolResult::success(std::move(output));
}

ToolResult ToolManager::detect_project_type(const Json& /*args*/, const ToolHooks& /*hooks*/) {
    // Throws when no project is open, which `guarded` turns into a failure result; the same goes
    // for the summary below.
    return ToolResult::success(_require_project().detect_project_type());
}

ToolResult ToolManager::summarize_project(const Json& /*args*/, const ToolHooks& /*hooks*/) {
    return ToolResult::success(_require_project().summarize_project());
}

}  // namespace brenvik
