#pragma once
// Helpers for the database tests: a temporary directory and a second, raw
// SQLite connection for looking at (or damaging) what the store wrote.

#include "common/temp_dir.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace brenvik::testing {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // Every row of a query, each cell as text ("NULL" for null), cells joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        std::vector<std::string> result;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) line += '|';
                const unsigned char* text = sqlite3_column_text(stmt, i);
                line += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            result.push_back(line);
        }
        sqlite3_finalize(stmt);
        return result;
    }

    std::string scalar(const std::string& sql) {
        const auto all = rows(sql);
        return all.empty() ? std::string("<no row>") : all.front();
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace brenvik::testing
