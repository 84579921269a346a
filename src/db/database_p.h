#pragma once
// Internal to the database: fetched rows read by column name, the statement
// helpers every operation shares and the mapping between rows and records.
// No other library includes this header.

#include "core/json.h"
#include "core/records.h"
#include "db/database.h"
#include "db/database_error.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::detail {

// One fetched value with its readings as a number and as text.
struct Cell {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;
};

// Read access to one fetched row by column name, with the fallbacks for
// missing and damaged cells.
class Row {
public:
    Row(const std::vector<std::string>& columns, const std::vector<Cell>& cells) : columns_(columns), cells_(cells) {}

    const Cell* cell(std::string_view name) const {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (columns_[i] == name) return &cells_[i];
        }
        return nullptr;
    }

    bool empty(std::string_view name) const {
        const Cell* c = cell(name);
        return c == nullptr || c->type == SQLITE_NULL || ((c->type == SQLITE_TEXT || c->type == SQLITE_BLOB) && c->text.empty());
    }

    std::string text(std::string_view name, const std::string& fallback = "") const {
        return empty(name) ? fallback : cell(name)->text;
    }

    std::optional<std::string> optional_text(std::string_view name) const {
        const Cell* c = cell(name);
        if (c == nullptr || c->type == SQLITE_NULL) return std::nullopt;
        return c->text;
    }

    double real(std::string_view name) const { return empty(name) ? 0.0 : cell(name)->real; }

    std::optional<double> optional_real(std::string_view name) const {
        if (empty(name)) return std::nullopt;
        return cell(name)->real;
    }

    std::int64_t integer(std::string_view name) const { return empty(name) ? 0 : cell(name)->integer; }

    std::optional<std::int64_t> optional_integer(std::string_view name) const {
        if (empty(name)) return std::nullopt;
        return cell(name)->integer;
    }

    bool flag(std::string_view name) const {
        if (empty(name)) return false;
        const Cell* c = cell(name);
        return c->type == SQLITE_INTEGER ? c->integer != 0 : c->real != 0.0;
    }

    // A JSON map column: anything but a stored map reads as an empty map.
    Json json_map(std::string_view name) const {
        if (empty(name)) return Json::object();
        std::optional<Json> parsed = json_parse(cell(name)->text);
        if (!parsed || !parsed->is_object()) return Json::object();
        return std::move(*parsed);
    }

    // A JSON list of texts: anything but a stored list reads as an empty
    // list ("{}" included); items that are not texts are dropped.
    std::vector<std::string> json_text_list(std::string_view name) const {
        std::vector<std::string> result;
        if (empty(name)) return result;
        std::optional<Json> parsed = json_parse(cell(name)->text);
        if (!parsed || !parsed->is_array()) return result;
        for (const Json& item : *parsed) {
            if (item.is_string()) result.push_back(item.get<std::string>());
        }
        return result;
    }

    // A strict enumeration column: a stored text that is not a value of the
    // enumeration fails the read; an empty cell gives `fallback` when one is
    // allowed.
    template <class E>
    E enumeration(std::string_view name, std::optional<E> fallback) const {
        if (empty(name) && fallback) return *fallback;
        const std::string stored = empty(name) ? std::string("NULL") : cell(name)->text;
        try {
            if (empty(name)) throw InvalidArgumentError("empty");
            return from_value<E>(stored);
        } catch (const InvalidArgumentError&) {
            throw DatabaseError("unknown " + std::string(name) + " value stored: '" + stored + "'", SQLITE_MISMATCH);
        }
    }

private:
    const std::vector<std::string>& columns_;
    const std::vector<Cell>& cells_;
};

// The result of a query: column names and every row's cells.
struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;

    template <class Mapper>
    auto map(Mapper mapper) const {
        std::vector<decltype(mapper(std::declval<const Row&>()))> result;
        result.reserve(rows.size());
        for (const auto& cells : rows) result.push_back(mapper(Row(columns, cells)));
        return result;
    }
};

// Leaves a cached statement ready for its next use whatever happens.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

// The connection's last error.
DatabaseError last_error(sqlite3* db);

// A text column's value: the text, or null when absent.
Json optional_json(const std::optional<std::string>& value);
// JSON text for a JSON column; a value the writer rejects (e.g. invalid
// UTF-8 in a string) is a DatabaseError like any other failed write.
std::string json_text(const Json& value);
// Maps are written as "{}" when absent.
std::string map_text(const Json& value);

// Binds `params` in order to `stmt`: null, booleans as 0/1, numbers, texts;
// any other JSON value as its text. Throws DatabaseError.
void bind_params(sqlite3_stmt* stmt, const std::vector<Json>& params);
// Steps `stmt` to its end and keeps every row. Throws DatabaseError.
Rows fetch_rows(sqlite3_stmt* stmt);

Project to_project(const Row& row);
Session to_session(const Row& row);
Message to_message(const Row& row);
ToolCall to_tool_call(const Row& row);
CommandApproval to_approval(const Row& row);
FileIndexEntry to_file_entry(const Row& row);
Checkpoint to_checkpoint(const Row& row);
// How a checkpoint path's kind is stored.
const char* entry_kind_text(EntryKind kind);
CheckpointFile to_checkpoint_file(const Row& row);
// Binds an entry's values but its excerpt to the file index upsert in column
// order. The texts are bound without a copy: `e` and `symbols_text` (which receives the
// symbols' JSON text) must outlive the statement's step. Throws DatabaseError.
void bind_file_entry(sqlite3_stmt* stmt, const FileIndexEntry& e, std::string& symbols_text);

}  // namespace brenvik::detail
