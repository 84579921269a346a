/*
 * Carries values between the application's records and SQLite. Parameters go in through
 * bind_params or bind_file_entry, fetch_rows runs the statement and copies its result, and the to_
 * functions each build one record from a row by column name. A failed SQLite call becomes a
 * DatabaseError through last_error. Nothing here resets or finalizes a statement or takes a lock,
 * so both stay with the caller.
 */
#include "db/database_p.h"

namespace brenvik::detail {

// An absent value is bound as SQL NULL by bind_params, while an empty string stays an empty
// string, so the two remain distinct in the table.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// No SQLite call has failed when the JSON library throws, so the result code is supplied here;
// callers then handle one kind of error.
std::string json_text(const Json& value) {
    try {
        return json_dumps_line(value);
    } catch (const nlohmann::json::exception& e) {
        throw DatabaseError(std::string("cannot store JSON value: ") + e.what(), SQLITE_MISMATCH);
    }
}

// Keeps a map column from holding NULL or the text "null" when the record's map was never set.
std::string map_text(const Json& value) { return value.is_null() ? "{}" : json_text(value); }

// Call this directly after the failing call: SQLite keeps only the state of the connection's
// latest call. The message is copied, so later calls cannot change it.
DatabaseError last_error(sqlite3* db) { return DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

// Strings in `params` are bound without a copy, so the vector must stay alive and unchanged until
// the statement has been run and is reset or bound again.
void bind_params(sqlite3_stmt* stmt, const std::vector<Json>& params) {
    int index = 0;
    for (const Json& param : params) {
        // SQLite numbers parameters from 1, so the first element binds to parameter 1.
        ++index;
        int rc = SQLITE_OK;
        switch (param.type()) {
        case Json::value_t::null:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case Json::value_t::boolean:
            rc = sqlite3_bind_int(stmt, index, param.get<bool>() ? 1 : 0);
            break;
        case Json::value_t::number_integer:
            rc = sqlite3_bind_int64(stmt, index, param.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(param.get<std::uint64_t>()));
            break;
        case Json::value_t::number_float:
            rc = sqlite3_bind_double(stmt, index, param.get<double>());
            break;
        case Json::value_t::string: {
            // A reference to the element's own string, since a local copy would be gone before the
            // statement runs. An empty string has a non-null data pointer and is therefore bound
            // as text, not NULL.
            const auto& text = param.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
        default: {
            // Arrays and objects are stored as JSON text. `text` ends with this block, so
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            const std::string text = json_text(param);
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        }
        if (rc != SQLITE_OK) throw last_error(sqlite3_db_handle(stmt));
    }
}

// Runs the statement to its end and copies each cell, so the result stays valid after the
// statement is reset. A statement that yields no columns is still executed and returns no rows.
Rows fetch_rows(sqlite3_stmt* stmt) {
    Rows result;
    const int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) result.columns.emplace_back(sqlite3_column_name(stmt, i));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<Cell> cells(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            Cell& cell = cells[static_cast<std::size_t>(i)];
            // The type has to be read before any value: reading a cell in another form may convert
            // it, after which SQLite no longer defines the reported type.
            cell.type = sqlite3_column_type(stmt, i);
            if (cell.type == SQLITE_NULL) continue;
            if (cell.type == SQLITE_INTEGER) {
                // An integer fills all three readings: 42 gives integer 42, real 42.0 and text
                // "42".
                cell.integer = sqlite3_column_int64(stmt, i);
                cell.real = static_cast<double>(cell.integer);
                cell.text = std::to_string(cell.integer);
                continue;
            }
            if (cell.type == SQLITE_FLOAT) {
                cell.real = sqlite3_column_double(stmt, i);
                // The fraction is dropped toward zero, so 2.9 reads as 2 and -2.9 as -2. The text
                // is fetched below, in SQLite's own rendering.
                cell.integer = static_cast<std::int64_t>(cell.real);
            } else {
                // Numeric readings of a text cell follow SQLite's own rules.
                cell.real = sqlite3_column_double(stmt, i);
                cell.integer = sqlite3_column_int64(stmt, i);
            }
            const void* bytes = cell.type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                                         : static_cast<const void*>(sqlite3_column_text(stmt, i));
            // The size is asked for after the pointer, because fetching the text may convert the
            // cell and change its length. A blob of zero length yields a null pointer and leaves
            // the text empty.
            const int size = sqlite3_column_bytes(stmt, i);
            if (bytes != nullptr) cell.text.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
        }
        result.rows.push_back(std::move(cells));
    }
    // The loop stops at any code other than SQLITE_ROW, and only SQLITE_DONE means the result is
    // complete. Otherwise the rows gathered so far are discarded with the exception.
    if (rc != SQLITE_DONE) throw last_error(sqlite3_db_handle(stmt));
    return result;
}

Project to_project(const Row& row) {
    Project p;
    p.id = row.text("id");
    p.name = row.text("name");
    p.root_path = row.text("root_path");
    p.project_type = row.text("project_type", "unknown");
    p.description = row.text("description");
    p.last_opened_at = row.real("last_opened_at");
    p.created_at = row.real("created_at");
    p.metadata = row.json_map("metadata");
    return p;
}

Session to_session(const Row& row) {
    Session s;
    s.id = row.text("id");
    s.title = row.text("title", "New Chat");
    s.project_id = row.optional_text("project_id");
    s.model = row.optional_text("model");
    // Reads back the value text that SessionField stores for a level; a null column goes through
    // the same conversion.
    s.autonomy_level = autonomy_from_value(row.optional_text("autonomy_level"));
    s.created_at = row.real("created_at");
    s.updated_at = row.real("updated_at");
    s.metadata = row.json_map("metadata");
    return s;
}

Message to_message(const Row& row) {
    Message m;
    m.id = row.text("id");
    m.session_id = row.text("session_id");
    // No fallback is passed for the role, whereas to_tool_call passes PENDING and to_approval
    // APPROVE_ONCE.
    m.role = row.enumeration<MessageRole>("role", std::nullopt);
    m.content = row.text("content");
    m.name = row.optional_text("name");
    m.tool_call_id = row.optional_text("tool_call_id");
    m.created_at = row.real("created_at");
    m.token_count = row.optional_integer("token_count");
    m.metadata = row.json_map("metadata");
    // The query has to supply the row number under the name row_id.
    m.row_id = row.integer("row_id");
    return m;
}

ToolCall to_tool_call(const Row& row) {
    ToolCall t;
    t.id = row.text("id");
    t.session_id = row.text("session_id");
    t.name = row.text("name");
    t.arguments = row.json_map("arguments");
    t.status = row.enumeration<ToolStatus>("status", ToolStatus::PENDING);
    t.output = row.text("output");
    t.error = row.optional_text("error");
    t.risky = row.flag("risky");
    t.created_at = row.real("created_at");
    t.finished_at = row.optional_real("finished_at");
    return t;
}

CommandApproval to_approval(const Row& row) {
    CommandApproval a;
    a.id = row.text("id");
    a.project_id = row.optional_text("project_id");
    a.command = row.text("command");
    a.category = row.text("category", "general");
    // The fallback covers a single approval; whether an approval stands is read separately from
    // `always`.
    a.decision = row.enumeration<ApprovalDecision>("decision", ApprovalDecision::APPROVE_ONCE);
    a.always = row.flag("always");
    a.created_at = row.real("created_at");
    a.tool = row.optional_text("tool");
    a.scope = row.text("scope", "agent");
    a.covers = row.optional_text("covers");
    a.subject = row.text("subject");
    return a;
}

FileIndexEntry to_file_entry(const Row& row) {
    FileIndexEntry e;
    e.id = row.text("id");
    e.project_id = row.text("project_id");
    e.path = row.text("path");
    e.language = row.text("language");
    e.size = row.integer("size");
    e.mtime = row.real("mtime");
    e.summary = row.text("summary");
    e.symbols = row.json_text_list("symbols");
    e.content_excerpt = row.text("content_excerpt");
    e.indexed_at = row.real("indexed_at");
    return e;
}

// The statement's nine parameters must follow the order bound here. The excerpt is not among them,
// as it is stored in a separate step. Text is bound without a copy, so both `e` and the caller's
// `symbols_text` must stay unchanged until the statement has run; that is why the JSON text goes
// into a buffer the caller owns.
void bind_file_entry(sqlite3_stmt* stmt, const FileIndexEntry& e, std::string& symbols_text) {
    Json symbols = Json::array();
    for (const std::string& s : e.symbols) symbols.push_back(s);
    symbols_text = json_text(symbols);
    const auto bind_text = [stmt](int index, const std::string& text) {
        return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    const int codes[] = {bind_text(1, e.id),
                         bind_text(2, e.project_id),
                         bind_text(3, e.path),
                         bind_text(4, e.language),
                         sqlite3_bind_int64(stmt, 5, e.size),
                         sqlite3_bind_double(stmt, 6, e.mtime),
                         bind_text(7, e.summary),
                         bind_text(8, symbols_text),
                         sqlite3_bind_double(stmt, 9, e.indexed_at)};
    for (const int rc : codes) {
        if (rc != SQLITE_OK) throw last_error(sqlite3_db_handle(stmt));
    }
}

Checkpoint to_checkpoint(const Row& row) {
    Checkpoint c;
    c.id = row.integer("id");
    c.session_id = row.optional_text("session_id");
    c.project_root = row.text("project_root");
    c.snapshot_id = row.text("snapshot_id");
    c.message_id = row.optional_text("message_id");
    c.created_at = row.real("created_at");
    // Kept optional so that a checkpoint still open, with no closing time, differs from one closed
    // at a given time.
    c.closed_at = row.optional_real("closed_at");
    c.undone_at = row.optional_real("undone_at");
    c.bytes = row.integer("bytes");
    c.project_id = row.optional_text("project_id");
    c.interrupted = row.flag("interrupted");
    return c;
}

CheckpointFile to_checkpoint_file(const Row& row) {
    CheckpointFile f;
    f.checkpoint_id = row.integer("checkpoint_id");
    f.path = row.text("path");
    f.existed = row.flag("existed");
    f.saved = row.flag("saved");
    f.size = row.integer("size");
    // Three states are kept: unset while the turn has not ended, false when nothing stood there
    // afterwards, true when something did.
    if (!row.empty("after_exists")) f.after_exists = row.flag("after_exists");
    f.after_size = row.integer("after_size");
    f.after_digest = row.text("after_digest");
    // Rows from before folders and links were recorded say only whether a file stood there.
    const std::string kind = row.text("kind");
    // With an empty kind, `existed` decides: 1 gives FILE, 0 gives NONE. A "dir" or "link" is
    // taken as it stands, and an unknown text gives NONE even when `existed` is set.
    f.kind = kind == "dir" ? EntryKind::FOLDER : kind == "link" ? EntryKind::LINK
             : kind == "file" || (kind.empty() && f.existed) ? EntryKind::FILE
                                                               : EntryKind::NONE;
    f.mode = static_cast<std::uint32_t>(row.integer("mode"));
    f.link_target = row.text("link_target");
    return f;
}

// The texts must match those to_checkpoint_file compares with, since stored rows hold them. NONE
// is written as an empty text, which reads back as NONE as long as `existed` is false.
const char* entry_kind_text(EntryKind kind) {
    switch (kind) {
    case EntryKind::FILE: return "file";
    case EntryKind::FOLDER: return "dir";
    case EntryKind::LINK: return "link";
    case EntryKind::NONE: break;
    }
    return "";
}

}  // namespace brenvik::detail
