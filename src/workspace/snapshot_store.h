#pragma once
// Where saved file copies live: one folder per snapshot, named by its id,
// holding "manifest.json" and the copies below "files/". The store knows
// nothing of projects or the sandbox; callers hand it open descriptors and
// project-relative names. Nothing here is ever written into a project.

#include "core/json.h"
#include "core/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brenvik {

class SnapshotStore {
public:
    explicit SnapshotStore(std::filesystem::path dir);

    // The application's snapshots folder (created when missing); only when
    // the application data folder is unusable, ".brenvik_snapshots" in the
    // project. Throws OsError when neither can be made.
    static std::filesystem::path default_dir(const std::filesystem::path& project_root);
    // The folder in the project that default_dir falls back to.
    static std::filesystem::path fallback_dir(const std::filesystem::path& project_root);

    const std::filesystem::path& dir() const { return dir_; }

    // A single plain name: no separators, not "." or "..", not empty.
    static bool valid_id(const std::string& id);

    // Makes a new, empty snapshot folder and returns its id. Throws OsError.
    std::string create() const;
    std::filesystem::path folder(const std::string& id) const { return dir_ / id; }
    bool exists(const std::string& id) const;

    // Saves a copy of the open regular file `source_fd` as `rel` (a
    // "/"-separated relative name) below "files/": a reflink where the file
    // system shares blocks, else a data copy (holes stay holes); permission
    // bits and times come along. Throws OsError.
    void save_copy(const std::string& id, const std::string& rel, int source_fd) const;
    // The saved copy of `rel`, opened for reading; invalid when there is none.
    UniqueFd open_copy(const std::string& id, const std::string& rel) const;

    void write_manifest(const std::string& id, const Json& manifest) const;
    // nullopt when the snapshot has no manifest; throws InvalidArgumentError
    // for one that is not a JSON object.
    std::optional<Json> read_manifest(const std::string& id) const;

    // Bytes the snapshot's copies take on disk (allocated blocks).
    std::uint64_t disk_bytes(const std::string& id) const;
    // Deletes the snapshot folder with everything in it; missing is fine.
    void remove(const std::string& id) const;

private:
    std::filesystem::path copy_path(const std::string& id, const std::string& rel) const;

    std::filesystem::path dir_;
};

}  // namespace brenvik
