#pragma once
// The plain records shared by every component. Public fields, defaults as
// listed, and the conversions into ordered JSON maps that cross thread and
// process boundaries.

#include "core/chat_title.h"
#include "core/enums.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

// 32 lower-case hex digits of a random version-4 UUID (no hyphens).
std::string new_id();
// Seconds since the Unix epoch, with the sub-second fraction.
double now_ts();

struct Session {
    std::string id = new_id();
    std::string title = std::string(DEFAULT_CHAT_TITLE);
    std::optional<std::string> project_id;
    std::optional<std::string> model;
    AutonomyLevel autonomy_level = AutonomyLevel::SUGGEST;
    double created_at = now_ts();
    double updated_at = now_ts();
    Json metadata = Json::object();

    // id, title, project_id, model, autonomy_level, created_at, updated_at.
    Json to_row() const;
};

struct Message {
    std::string id = new_id();
    std::string session_id;
    MessageRole role = MessageRole::USER;
    std::string content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    double created_at = now_ts();
    std::optional<std::int64_t> token_count;
    Json metadata = Json::object();
    // The database's number for the stored row, in insertion order; 0 until
    // stored. Not part of the message's content.
    std::int64_t row_id = 0;

    // Chat-completions message: role, content; tool messages add
    // tool_call_id and then name when those are non-empty.
    Json to_openai() const;
};

struct Project {
    std::string id = new_id();
    std::string name;
    std::string root_path;
    std::string project_type = "unknown";
    std::string description;
    double last_opened_at = now_ts();
    double created_at = now_ts();
    Json metadata = Json::object();
};

struct ToolCall {
    std::string id = new_id();
    std::string session_id;
    std::string name;
    Json arguments = Json::object();
    ToolStatus status = ToolStatus::PENDING;
    std::string output;
    std::optional<std::string> error;
    bool risky = false;
    double created_at = now_ts();
    std::optional<double> finished_at;
    // File-change map a tool returned; in-memory only, never stored or
    // part of to_dict.
    std::optional<Json> diff;
    // The call came as a native tool call (the reply's `tool_calls`) rather
    // than as a fenced block in its text; `call_id` is the id the model gave
    // it, which its result must answer to. Neither is stored; the map form
    // says "protocol": "native" or "text".
    bool native = false;
    std::optional<std::string> call_id;

    Json to_dict() const;
};

// One answer to an approval question. With `always` set and `covers` given
// it is a standing allow: for `tool` in `scope` ("agent" or "user"), it
// covers the exact command or path in `subject` ("command", "path"), the
// commands starting with `subject` ("prefix"), or every edit or commit in
// the project ("edits", "commits"). Rows without `covers` are history.
struct CommandApproval {
    std::string id = new_id();
    std::optional<std::string> project_id;
    std::string command;  // the action as it was asked
    std::string category = "general";
    ApprovalDecision decision = ApprovalDecision::APPROVE_ONCE;
    bool always = false;
    double created_at = now_ts();
    std::optional<std::string> tool;
    std::string scope = "agent";
    std::optional<std::string> covers;
    std::string subject;

    Json to_dict() const;
};

struct FileIndexEntry {
    std::string id = new_id();
    std::string project_id;
    std::string path;
    std::string language;
    std::int64_t size = 0;
    double mtime = 0.0;
    std::string summary;
    std::vector<std::string> symbols;
    std::string content_excerpt;
    double indexed_at = now_ts();
    // The words of the file's head as code_words gives them, for the
    // full-text index only (never read back; the excerpt's words stand in
    // when this is empty).
    std::string body_words;
};

struct ToolResult {
    bool ok = true;
    std::string output;
    std::optional<std::string> error;
    Json data = Json::object();

    // data holds exactly the named extras given (a JSON object, or null for none).
    static ToolResult success(std::string output = "", Json extras = Json::object());
    static ToolResult failure(std::string error, std::string output = "", Json extras = Json::object());

    Json to_dict() const;
};

struct PlanStep {
    int index = 0;
    std::string title;
    std::string detail;
    bool done = false;

    Json to_dict() const;
};

struct FileDiff {
    std::string path;
    std::string old_text;
    std::string new_text;
    bool is_new = false;
    bool is_delete = false;
    bool is_rename = false;
    std::optional<std::string> new_path;

    Json to_dict() const&;
    // The same map, with the texts moved into it rather than copied.
    Json to_dict() &&;
};

struct CodeBlock {
    std::string language;
    std::string code;
    std::size_t start;  // byte offset of the opening fence
    std::size_t end;    // byte offset just after the closing fence
};

// Fenced (```) code blocks of a Markdown text, in order of appearance.
std::vector<CodeBlock> extract_code_blocks(std::string_view text);
// Body of the first fenced block, or the text unchanged when there is none.
std::string strip_code_fences(std::string_view text);

}  // namespace brenvik
