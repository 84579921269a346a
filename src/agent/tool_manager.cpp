#include "agent/tool_manager.h"

#include "agent/patch.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/fs_util.h"
#include "workspace/git_service.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"
#include "workspace/workspace_errors.h"

#include <cmath>
#include <limits>

namespace brenvik {

namespace {

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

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

std::int64_t saturate(double value) {
    constexpr double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (value >= max) return std::numeric_limits<std::int64_t>::max();
    if (value <= -max) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// `limit` of search_project: absent, null, false, zero and the empty text
// give 20 (an empty list or object is no number and fails), numbers are
// truncated towards zero, text must hold an integer (blanks around it allowed).
std::int64_t parse_limit(const Json& value) {
    constexpr std::int64_t fallback = 20;
    const auto invalid = [&] {
        return InvalidArgumentError("Invalid 'limit': expected an integer, got '" + text_or_json(value) + "'");
    };
    if (value.is_array() || value.is_object()) throw invalid();
    if (!json_truthy(value)) return fallback;
    if (value.is_boolean()) return 1;
    if (value.is_number_unsigned()) return saturate(static_cast<double>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) throw invalid();
        return saturate(std::trunc(d));
    }
    if (value.is_string()) {
        const std::string text = trim(value.get<std::string>());
        std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) throw invalid();
        try {
            return std::stoll(text);
        } catch (const std::out_of_range&) {
            return text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
    }
    throw invalid();
}

// Nodes of a tree listing, at most `budget` lines; `left` counts the rest.
void render_nodes(const Json& nodes, std::size_t depth, std::string& out, std::size_t& budget, std::size_t& left) {
    if (!nodes.is_array()) return;
    for (const Json& node : nodes) {
        const Json& name = node.is_object() ? arg(node, "name") : Json();
        const bool is_dir = node.is_object() && json_truthy(arg(node, "is_dir"));
        if (budget == 0) {
            ++left;
        } else {
            --budget;
            if (!out.empty() || depth > 0) out += '\n';
            out.append(2 * depth, ' ');
            out += name.is_null() ? std::string("?") : fs_util::printable(text_or_json(name));
            if (is_dir) out += '/';
        }
        if (is_dir) render_nodes(arg(node, "children"), depth + 1, out, budget, left);
    }
}

// The change record of a file tool, as the map the executor reads back.
Json diff_record(const std::string& path, std::string old_text, std::string new_text, bool is_new = false,
                 bool is_delete = false, std::optional<std::string> new_path = std::nullopt) {
    FileDiff diff;
    diff.path = path;
    diff.old_text = std::move(old_text);
    diff.new_text = std::move(new_text);
    diff.is_new = is_new;
    diff.is_delete = is_delete;
    diff.is_rename = new_path.has_value();
    diff.new_path = std::move(new_path);
    return diff.to_dict();
}


}  // namespace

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

Json ToolManager::list_tools() const {
    Json tools = Json::array();
    for (const ToolSpec& s : TOOL_SPECS) tools.push_back(s.to_openai());
    return tools;
}

const ToolSpec* ToolManager::spec(const std::string& name) const {
    const auto it = TOOL_SPECS_BY_NAME.find(name);
    return it == TOOL_SPECS_BY_NAME.end() ? nullptr : &it->second;
}

bool ToolManager::is_risky(const std::string& name, const Json& /*args*/) const {
    const ToolSpec* s = spec(name);
    return s != nullptr && s->risky;
}

std::string ToolManager::category_for(const std::string& name, const Json& args) const {
    if (name == "run_command" || name == "install_dependency") {
        if (context_.command_runner != nullptr) {
            try {
                const std::string command = args.is_object() ? optional_text(args, "command") : std::string();
                if (auto category = CommandRunner::classify(command); category && !category->empty()) return *category;
            } catch (const std::exception&) {
                // An unreadable command keeps the tool's own category.
            }
        }
        return name == "install_dependency" ? "install" : "general";
    }
    const ToolSpec* s = spec(name);
    return s != nullptr && s->category ? *s->category : "general";
}

ToolResult ToolManager::call(const std::string& name, const Json& args) {
    const auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return ToolResult::failure("Unknown tool: '" + name + "'");
    if (!args.is_object()) {
        return ToolResult::failure("Tool '" + name + "' arguments must be an object, got " + json_kind_name(args));
    }
    try {
        return (this->*(handler->second))(args);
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

std::string ToolManager::_render_tree(const Json& nodes) {
    std::string out;
    std::size_t budget = MAX_LISTED_ENTRIES;
    std::size_t left = 0;
    render_nodes(nodes, 0, out, budget, left);
    if (left > 0) out += "\n\xE2\x80\xA6 " + std::to_string(left) + " more";
    return out;
}

std::string ToolManager::_arg_str(const Json& args, const std::string& key) {
    const Json& value = arg(args, key.c_str());
    if (!value.is_string() || is_blank(value.get<std::string>())) {
        throw InvalidArgumentError("Missing or invalid required argument: '" + key + "'");
    }
    return value.get<std::string>();
}

ProjectService& ToolManager::_require_project() const {
    if (context_.project_service == nullptr) throw InvalidArgumentError("No project service available");
    if (!context_.project_service->is_open()) {
        throw ProjectNotOpenError("No project is open; open a project before file operations");
    }
    return *context_.project_service;
}

GitService& ToolManager::_require_git() const {
    if (context_.git_service == nullptr) throw InvalidArgumentError("Git is not available for this project");
    return *context_.git_service;
}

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

bool ToolManager::ask(const std::string& action, const std::string& category) const {
    if (!context_.approve) return true;
    try {
        return context_.approve(action, category);
    } catch (...) {
        return false;  // a gate that cannot answer never lets the action through
    }
}

namespace {

// Bytes of a file's head that are not UTF-8 (a sequence cut off by the read does not count).
std::int64_t non_utf8_bytes(const ProjectService::FileHead& head) {
    const std::string_view bytes =
        head.truncated ? std::string_view(head.bytes).substr(0, utf8_complete_prefix(head.bytes)) : head.bytes;
    return static_cast<std::int64_t>(bytes.size() - utf8_drop_invalid(bytes).size());
}

}  // namespace

ToolResult ToolManager::read_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    const ProjectService::FileHead head = ps.read_head(path, ProjectService::DEFAULT_MAX_READ_BYTES);
    std::string text = ProjectService::text_of(head);
    const auto bytes = static_cast<std::int64_t>(text.size());
    Json data{{"path", path}, {"bytes", bytes}};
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

void ToolManager::before_change(const std::string& path) const {
    if (!context_.before_change) return;
    try {
        context_.before_change(path);
    } catch (const std::exception& e) {
        throw StateError("The state of '" + fs_util::printable(path) +
                         "' could not be saved for undo, so it was not changed: " + e.what());
    }
}

ToolResult ToolManager::write_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    const std::string content = optional_text(args, "content");
    std::string old_text;
    bool is_new = false;
    bool was_utf8 = true;
    try {
        // For the change record only; a capped read is fine here.
        const ProjectService::FileHead head = ps.read_head(path, ProjectService::DEFAULT_MAX_READ_BYTES);
        old_text = ProjectService::text_of(head);
        was_utf8 = non_utf8_bytes(head) == 0;
    } catch (const std::exception&) {
        is_new = true;
    }
    before_change(path);
    ps.write_file(path, content);
    return ToolResult::success((is_new ? "Created " : "Updated ") + fs_util::printable(path) +
                                   (was_utf8 ? "" : " (it was not UTF-8 text; it now holds the given text as UTF-8)"),
                               {{"path", path}, {"diff", diff_record(path, std::move(old_text), content, is_new)}});
}

ToolResult ToolManager::patch_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    // The whole file, never the capped read: a patched text is written back
    // in full, and a truncated read would cut the file short. Its size is
    // checked before anything is read.
    std::string old_text;
    try {
        old_text = ps.read_bytes(path, MAX_PATCH_BYTES);
    } catch (const FileTooLargeError& e) {
        throw InvalidArgumentError("patch_file: '" + fs_util::printable(path) + "' is " + std::to_string(e.size()) +
                                   " bytes; files over 20 MB cannot be patched (rewrite it with write_file "
                                   "or change it with a command)");
    }
    // Invalid UTF-8 would come back as U+FFFD; writing that back would
    // destroy every such byte, so such a file is left alone.
    if (!is_valid_utf8(old_text)) {
        throw InvalidArgumentError("patch_file: '" + fs_util::printable(path) +
                                   "' is not valid UTF-8 text; it cannot be patched without damaging it");
    }
    std::string new_text = compute_patched_text(old_text, args);
    before_change(path);
    ps.write_file(path, new_text);
    return ToolResult::success("Patched " + fs_util::printable(path),
                               {{"path", path}, {"diff", diff_record(path, old_text, std::move(new_text))}});
}

ToolResult ToolManager::list_files(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = optional_text(args, "path");
    Json tree = ps.file_tree(path);
    std::string rendered = _render_tree(tree);
    return ToolResult::success(std::move(rendered), {{"path", path}, {"tree", std::move(tree)}});
}

ToolResult ToolManager::search_project(const Json& args) {
    const std::string query = _arg_str(args, "query");
    const std::int64_t limit = parse_limit(arg(args, "limit"));
    const auto project_id = _project_id();
    if (context_.indexer == nullptr || !project_id) return ToolResult::failure("Project index is not available");
    const std::vector<FileIndexEntry> hits = context_.indexer->search(*project_id, query, limit);
    Json matches = Json::array();
    std::string out;
    for (const FileIndexEntry& hit : hits) {
        if (!out.empty()) out += '\n';
        out += trim(fs_util::printable(hit.path) + " \xE2\x80\x94 " +
                    fs_util::printable(hit.summary.empty() ? hit.language : hit.summary));
        matches.push_back(hit.path);
    }
    if (hits.empty()) out = "No matches for '" + fs_util::printable(query) + "'";
    const auto count = static_cast<std::int64_t>(hits.size());
    return ToolResult::success(std::move(out), {{"matches", std::move(matches)}, {"count", count}});
}

ToolResult ToolManager::create_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    const std::string content = optional_text(args, "content");
    before_change(path);
    ps.create_file(path, content);
    return ToolResult::success("Created " + fs_util::printable(path),
                               {{"path", path}, {"diff", diff_record(path, "", content, true)}});
}

ToolResult ToolManager::delete_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string path = _arg_str(args, "path");
    if (!ask("delete file " + path, "destructive")) {
        return ToolResult::failure("Deletion denied by user", "", {{"path", path}});
    }
    std::string old_text;
    try {
        old_text = ps.read_file(path);  // for the change record only
    } catch (const std::exception&) {
        old_text.clear();
    }
    before_change(path);
    ps.delete_file(path);
    return ToolResult::success("Deleted " + fs_util::printable(path),
                               {{"path", path}, {"diff", diff_record(path, std::move(old_text), "", false, true)}});
}

ToolResult ToolManager::rename_file(const Json& args) {
    ProjectService& ps = _require_project();
    const std::string src = _arg_str(args, "src");
    const std::string dst = _arg_str(args, "dst");
    before_change(src);
    before_change(dst);
    ps.rename_file(src, dst);
    return ToolResult::success("Renamed " + fs_util::printable(src) + " -> " + fs_util::printable(dst),
                               {{"path", src}, {"new_path", dst}, {"diff", diff_record(src, "", "", false, false, dst)}});
}

ToolResult ToolManager::run_shell(const Json& args, const std::string& category, const std::string& denied,
                                  const std::string& exited, const std::string& empty_output) {
    const std::string command = _arg_str(args, "command");
    if (context_.command_runner == nullptr) return ToolResult::failure("Command runner is not available");
    if (!ask(command, category)) return ToolResult::failure(denied, "", {{"command", command}});
    // In the project root when one is open, else the runner's own directory.
    std::optional<std::string> cwd;
    if (context_.project_service != nullptr) {
        if (const auto root = context_.project_service->root()) cwd = root->string();
    }
    auto [exit_code, output] =
        context_.command_runner->run_blocking(command, cwd, context_.command_timeout, context_.cancelled);
    const Json data = {{"command", command}, {"exit_code", exit_code}};
    if (exit_code != 0) return ToolResult::failure(exited + std::to_string(exit_code), std::move(output), data);
    return ToolResult::success(output.empty() ? empty_output : std::move(output), data);
}

ToolResult ToolManager::run_command(const Json& args) {
    return run_shell(args, category_for("run_command", args), "Command denied by user", "Command exited with code ",
                     "(no output)");
}

ToolResult ToolManager::install_dependency(const Json& args) {
    return run_shell(args, "install", "Install denied by user", "Install exited with code ", "(installed)");
}

ToolResult ToolManager::git_status(const Json& /*args*/) {
    const std::optional<std::string> status = _require_git().status();
    if (!status) return ToolResult::success("(not a git repository)");
    return ToolResult::success(status->empty() ? "(clean)" : *status);
}

ToolResult ToolManager::git_diff(const Json& args) {
    GitService& git = _require_git();
    std::optional<std::string> path;
    if (std::string text = optional_text(args, "path"); !text.empty()) path = std::move(text);
    const std::optional<std::string> diff = git.diff(path, json_truthy(arg(args, "staged")));
    if (!diff) return ToolResult::success("(not a git repository)");
    return ToolResult::success(diff->empty() ? "(no diff)" : *diff);
}

ToolResult ToolManager::git_commit(const Json& args) {
    GitService& git = _require_git();
    const std::string message = _arg_str(args, "message");
    const bool add_all = args.contains("add_all") ? json_truthy(args["add_all"]) : true;
    if (!ask("git commit: " + message, "deploy")) return ToolResult::failure("Commit denied by user");
    auto [ok, output] = git.commit(message, add_all);
    if (!ok) return ToolResult::failure("git commit failed", std::move(output));
    return ToolResult::success(std::move(output));
}

ToolResult ToolManager::detect_project_type(const Json& /*args*/) {
    return ToolResult::success(_require_project().detect_project_type());
}

ToolResult ToolManager::summarize_project(const Json& /*args*/) {
    return ToolResult::success(_require_project().summarize_project());
}

}  // namespace brenvik
