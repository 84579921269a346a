/*
 * Opens the history database and, when it proves damaged and the caller allows it, renames it
 * aside and opens a fresh one at the same path. Everything learnt on the way is gathered in a
 * HistoryOpen, which history_problem_text later turns into sentences for the user. A null `db`
 * means there is no history, while `problem` stays set even after a new database was started, so
 * the two have to be read separately.
 */
#include "db/history_open.h"

#include "core/logging.h"
#include "core/text.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace brenvik {

namespace fs = std::filesystem;

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.db");
    return instance;
}

bool stands(const fs::path& path) {
    // lstat does not follow links, so a dangling symbolic link counts as a taken name too.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Renames the database and its companions to one free "<name>.damaged-<time>"
// name; nullopt (and everything where it was) when that fails.
std::optional<fs::path> set_aside(const fs::path& path) {
    const std::string stamp = utc_stamp();
    fs::path kept;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const fs::path candidate = path.string() + ".damaged-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        // rename replaces an existing target silently, so a name is used only when it is free for
        // the file and for both companions. The second attempt adds "-2" to the same stamp.
        if (!stands(candidate) && !stands(candidate.string() + "-wal") && !stands(candidate.string() + "-shm")) {
            kept = candidate;
            break;
        }
    }
    if (kept.empty()) return std::nullopt;
    std::vector<std::pair<fs::path, fs::path>> moved;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = path.string() + suffix;
        const fs::path to = kept.string() + suffix;
        // A missing companion is skipped and does not count as a failure.
        if (!stands(from)) continue;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            log()->warn("could not keep {} aside: {}", from.string(), std::strerror(errno));
            // The companions belong with their file: what was moved goes back.
            for (const auto& [back_to, back_from] : moved) ::rename(back_from.c_str(), back_to.c_str());
            return std::nullopt;
        }
        moved.emplace_back(from, to);
    }
    return kept;
}

std::string reason_of(const std::exception& error) {
    const auto* db_error = dynamic_cast<const DatabaseError*>(&error);
    return db_error != nullptr ? db_error->problem() : error.what();
}

}  // namespace

// The first failure decides `problem`, `reason` and `detail`; a failed second opening fills only
// `new_reason`, so the text can tell both stories.
HistoryOpen open_history(const fs::path& path, bool set_aside_damage) {
    HistoryOpen result;
    try {
        result.db = std::make_unique<Database>(path);
        return result;
    } catch (const DatabaseError& e) {
        result.reason = e.problem();
        result.detail = e.what();
        result.problem = e.is_damage() ? HistoryOpen::Problem::DAMAGED : HistoryOpen::Problem::UNUSABLE;
        log()->warn("the history database {} cannot be used: {}", path.string(), e.what());
    } catch (const std::exception& e) {
        result.reason = result.detail = e.what();
        result.problem = HistoryOpen::Problem::UNUSABLE;
        log()->warn("the history database {} cannot be used: {}", path.string(), e.what());
    }
    // Only damage leads to moving files: a full disk or a lock says nothing against the content,
    // which must stay in place.
    if (result.problem != HistoryOpen::Problem::DAMAGED || !set_aside_damage) return result;
    result.kept_as = set_aside(path);
    if (!result.kept_as) {
        result.new_reason = "the damaged file could not be moved aside";
        return result;
    }
    // From here `kept_as` is set whether or not the new database opens, so the user learns where
    // the old file went.
    try {
        result.db = std::make_unique<Database>(path);
    } catch (const std::exception& e) {
        result.new_reason = reason_of(e);
    }
    return result;
}

std::string history_problem_text(const HistoryOpen& opened, const fs::path& path, bool runs_without_history) {
    if (opened.problem == HistoryOpen::Problem::NONE) return {};
    std::string text = "The history database " + path.string();
    if (opened.problem == HistoryOpen::Problem::DAMAGED) {
        text += " is damaged (" + opened.detail + ").";
        if (opened.kept_as) {
            text += " It was kept as " + opened.kept_as->filename().string() +
                    " in the same folder, with its -wal and -shm files where there were any";
            // `db` tells the two outcomes apart, since `problem` is DAMAGED in both.
            text += opened.db ? ", and a new, empty history was started."
                              : ", but a new history could not be started: " + opened.new_reason + ".";
        } else if (!runs_without_history) {
            text += " It was left as it is; opening the window keeps it aside and starts a new history.";
        } else {
            text += " It could not be kept aside: " + opened.new_reason + ".";
        }
    } else {
        text += " cannot be used: " + opened.reason + ".";
    }
    if (!opened.db && runs_without_history) {
        text += " The window runs without history: chats, projects and undo are not saved until this is fixed and "
                "the window is started again.";
    }
    return text;
}

}  // namespace brenvik
