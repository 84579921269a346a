/*
 * Lists stored chats, for one project or without that filter, as JSON lines or as an aligned
 * table. Both forms take the same sessions from the database and find each chat's folder through a
 * small cache. The table needs two passes, since the title column's width is known only after
 * every title has been cut.
 */
#include "app/agent_cli_sessions.h"

#include "core/json.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/fs_util.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace brenvik {

namespace {

// Longer titles are cut in the table (the JSON form keeps them whole).
constexpr std::size_t kTitleWidth = 60;
// Three bytes but one character, so a cut title keeps kTitleWidth - 1 characters of its own.
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

// Local time to the minute, as a person reads a listing.
std::string local_time(double seconds) {
    // Drops the fraction of a second.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::localtime_r(&t, &parts) == nullptr) return "?";
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) > 0 ? text : "?";
}

}  // namespace

int print_sessions(Database& db, const std::optional<std::filesystem::path>& project_root, bool json,
                   std::ostream& out) {
    std::optional<std::string> project_id;
    if (project_root) {
        const std::optional<Project> project = db.get_project_by_path(project_root->string());
        if (!project) return 0;  // never opened: no chats
        project_id = project->id;
    }
    const std::vector<Session> sessions = db.list_sessions(project_id);

    std::map<std::string, std::string> roots;  // project id -> folder
    // Looks each project up once. A project that is not found is remembered as an empty folder, so
    // an empty result means either no project or an unknown one.
    const auto root_of = [&](const Session& s) -> std::string {
        if (!s.project_id) return {};
        const auto known = roots.find(*s.project_id);
        if (known != roots.end()) return known->second;
        const std::optional<Project> project = db.get_project(*s.project_id);
        return roots[*s.project_id] = project ? project->root_path : std::string();
    };

    if (json) {
        for (const Session& s : sessions) {
            const std::string root = root_of(s);
            const Json line{{"id", s.id},
                            {"title", s.title},
                            {"updated_at", s.updated_at},
                            {"project", root.empty() ? Json(nullptr) : Json(root)}};
            // Invalid UTF-8 in a title or path is replaced, as dump would otherwise throw in the
            // middle of the listing.
            out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        }
        return static_cast<int>(sessions.size());
    }

    std::vector<std::string> titles;
    std::size_t width = 0;
    for (const Session& s : sessions) {
        // Made printable before it is measured, so the width fits what is really shown.
        std::string title = fs_util::printable(s.title);
        // A title of 60 characters stays whole; one of 61 becomes 59 and the ellipsis, again 60.
        if (utf8_length(title) > kTitleWidth) title = std::string(utf8_prefix(title, kTitleWidth - 1)) + kEllipsis;
        width = std::max(width, utf8_length(title));
        titles.push_back(std::move(title));
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        const std::string root = root_of(s);
        // width is the largest title length, so this unsigned subtraction cannot wrap around.
        out << s.id << "  " << titles[i] << std::string(width - utf8_length(titles[i]), ' ') << "  "
            << local_time(s.updated_at) << "  " << (root.empty() ? "(no project)" : fs_util::printable(root)) << '\n';
    }
    return static_cast<int>(sessions.size());
}

}  // namespace brenvik
