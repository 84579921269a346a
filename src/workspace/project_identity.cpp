/*
 * Builds a text identity for a folder from its file status and uses it to find the stored project
 * of a folder that now stands elsewhere.
 */
#include "workspace/project_identity.h"

#include "core/logging.h"
#include "db/database.h"

#include <spdlog/spdlog.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace brenvik::project_identity {

std::string of(const std::filesystem::path& root) {
    struct statx st {};
    // The mask tells whether the file system really filled in the birth time. Without it a reused
    // inode would look like the old folder, so there is no identity at all.
    if (::statx(AT_FDCWD, root.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) {
        return {};
    }
    return std::to_string(st.stx_dev_major) + "." + std::to_string(st.stx_dev_minor) + ":" +
           std::to_string(static_cast<unsigned long long>(st.stx_ino)) + ":" + std::to_string(st.stx_btime.tv_sec) +
           "." + std::to_string(st.stx_btime.tv_nsec);
}

std::optional<Project> adopt_moved(Database& db, const std::filesystem::path& root) {
    const std::string identity = of(root);
    if (identity.empty()) return std::nullopt;
    for (Project project : db.list_projects(1000000)) {
        // A project with no recorded identity yields "" here, which cannot match because the empty
        // identity was turned away above.
        if (project.root_path == root.string() || project.metadata.value(METADATA_KEY, "") != identity) continue;
        struct stat st {};
        // lstat makes even a dangling link at the old path count as something standing there.
        // Errors other than ENOENT prove nothing, so they leave the project alone.
        if (::lstat(project.root_path.c_str(), &st) == 0 || errno != ENOENT) continue;
        static const auto log = logger("brenvik_studio.services.project");
        log->info("project {} moved from {} to {}", project.id, project.root_path, root.string());
        // A name that was only the old folder's name follows the folder.
        if (project.name == std::filesystem::path(project.root_path).filename().string()) {
            // Changed only in the returned copy; open_project stores it with its upsert.
            project.name = root.filename().string();
        }
        db.relocate_project(project.id, root.string());
        project.root_path = root.string();
        return project;
    }
    return std::nullopt;
}

}  // namespace brenvik::project_identity
