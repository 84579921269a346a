#include "workspace/project_service.h"

#include "core/logging.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "db/database.h"
#include "workspace/fs_util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik {

namespace fs = std::filesystem;
using fs_util::real_path;

const std::vector<std::string> ProjectService::IGNORE_GLOBS = {
    ".git", "node_modules", ".venv", "venv", "dist", "build", "target",
    "__pycache__", ".mypy_cache", ".pytest_cache", ".tox", ".idea", ".DS_Store"};

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.services.project_service");
    return instance;
}

bool missing_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Expands a leading "~" or "~user" to a home directory.
std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
            home = env;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
            home = pw->pw_dir;
        }
    } else if (const passwd* pw = ::getpwnam(user.c_str()); pw != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) {
        return path;
    }
    return slash == std::string::npos ? home : home + path.substr(slash);
}

// File names may hold bytes that are not UTF-8; JSON text must not.
std::string json_safe(const std::string& text) { return utf8_replace_invalid(text); }

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_regular(const fs::path& p) {
    struct stat st {};
    return stat_follow(p, st) && S_ISREG(st.st_mode);
}

bool exists_follow(const fs::path& p) {
    struct stat st {};
    return stat_follow(p, st);
}

// Joined components of a project-relative snapshot path ("" when none).
std::string join_components(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

}  // namespace

ProjectService::ProjectService(Database* db, std::optional<fs::path> snapshots_dir, QObject* parent)
    : QObject(parent), db_(db), snapshots_dir_(std::move(snapshots_dir)) {}

void ProjectService::set_snapshots_dir(const fs::path& dir) { snapshots_dir_ = dir; }

bool ProjectService::_is_ignored(const std::string& name) {
    return std::find(IGNORE_GLOBS.begin(), IGNORE_GLOBS.end(), name) != IGNORE_GLOBS.end();
}

// ------------------------------------------------------------------ state

std::optional<fs::path> ProjectService::root() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_) {
        return std::nullopt;
    }
    return state_->root;
}

std::optional<Project> ProjectService::project() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_) {
        return std::nullopt;
    }
    return state_->project;
}

bool ProjectService::is_open() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.has_value();
}

fs::path ProjectService::require_root() const {
    auto r = root();
    if (!r) {
        throw ProjectNotOpenError();
    }
    return *r;
}

Project ProjectService::open_project(const std::string& path) {
    const std::string expanded = expand_user(path);
    fs::path resolved;
    try {
        resolved = real_path(expanded, true);
    } catch (const OsError& e) {
        if (missing_errno(e.code())) {
            throw NotFoundError("Project path does not exist: " + path);
        }
        throw;
    }
    struct stat st {};
    if (!stat_follow(resolved, st)) {
        throw NotFoundError("Project path does not exist: " + path);
    }
    if (!S_ISDIR(st.st_mode)) {
        throw NotADirectoryError("Project path is not a directory: " + path);
    }

    const std::string root_text = resolved.string();
    const std::string folder_name = resolved.filename().string();
    std::optional<Project> existing;
    if (db_ != nullptr) {
        try {
            existing = db_->get_project_by_path(root_text);
        } catch (const std::exception&) {
            existing.reset();
        }
    }
    const double now = now_ts();
    Project record;
    if (existing) {
        record.id = existing->id;
        record.name = existing->name.empty() ? folder_name : existing->name;
        record.description = existing->description;
        record.created_at = existing->created_at == 0.0 ? now : existing->created_at;
        record.metadata = existing->metadata;
    } else {
        record.name = folder_name;
        record.description.clear();
        record.created_at = now;
        record.metadata = Json::object();
    }
    record.root_path = root_text;
    record.project_type = detect_project_type(resolved);
    record.last_opened_at = now;

    if (db_ != nullptr) {
        try {
            record = db_->upsert_project(record);
        } catch (const std::exception& e) {
            log()->warn("Failed to persist project: {}", e.what());
        }
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = State{resolved, record};
    }
    emit projectOpened(QString::fromStdString(root_text));
    emit fileTreeChanged();
    return record;
}

// --------------------------------------------------------------- the gate

fs::path ProjectService::resolve(const std::string& rel_path) const { return resolve_in(require_root(), rel_path); }

fs::path ProjectService::resolve_in(const fs::path& root, const std::string& rel_path) const {
    const std::string_view trimmed = fs_util::trim_unicode(rel_path);
    if (!trimmed.empty() && trimmed.front() == '/') {
        fs::path resolved;
        try {
            resolved = real_path(fs::path(std::string(trimmed)), false);
        } catch (const OsError&) {
            throw SandboxError("Absolute path escapes project sandbox: " + rel_path);
        }
        if (!fs_util::is_within(root, resolved)) {
            throw SandboxError("Absolute path escapes project sandbox: " + rel_path);
        }
        return resolved;
    }
    const auto parts = fs_util::split_components(trimmed);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        throw SandboxError("Path traversal is not allowed: " + rel_path);
    }
    fs::path joined = root;
    for (const auto& part : parts) {
        joined /= part;
    }
    fs::path resolved;
    try {
        resolved = real_path(joined, false);
    } catch (const OsError&) {
        throw SandboxError("Cannot resolve path: " + rel_path);
    }
    if (!fs_util::is_within(root, resolved)) {
        throw SandboxError("Path escapes project sandbox: " + rel_path);
    }
    return resolved;
}

std::string ProjectService::relative(const fs::path& absolute) const { return relative_in(require_root(), absolute); }

std::string ProjectService::relative_in(const fs::path& root, const fs::path& absolute) const {
    fs::path resolved;
    try {
        resolved = real_path(absolute, false);
    } catch (const OsError&) {
        throw InvalidArgumentError("Path is outside the project: " + absolute.string());
    }
    if (!fs_util::is_within(root, resolved)) {
        throw InvalidArgumentError("Path is outside the project: " + absolute.string());
    }
    return fs_util::relative_components(root, resolved);
}

// -------------------------------------------------------------- listings

Json ProjectService::list_nodes(const fs::path& root, const fs::path& dir, const std::string& dir_rel,
                                bool recursive) const {
    Json nodes = Json::array();
    std::vector<fs_util::DirEntry> entries;
    const int err = fs_util::list_dir(dir, entries);
    if (err != 0 && entries.empty()) {
        if (recursive) {
            log()->warn("Cannot scan {}: {}", dir.string(), os_error_text(err, dir.string()));
        }
        return nodes;
    }

    // Directories first, then the rest, each by lower-cased name; ties keep
    // the listing's order.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) {
        keys.push_back(fs_util::to_lower(e.name));
    }
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) {
            return entries[a].is_dir;
        }
        return keys[a] < keys[b];
    });

    for (const std::size_t i : order) {
        const auto& e = entries[i];
        if (_is_ignored(e.name)) {
            continue;
        }
        const fs::path full = dir / e.name;
        std::string path;
        if (e.is_link) {
            // A link is listed under the location of its target, and only
            // when that target lies inside the project.
            try {
                path = relative_in(root, full);
            } catch (const Error&) {
                continue;
            }
        } else {
            path = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
        }
        std::int64_t size = 0;
        if (!e.is_dir) {
            struct stat st {};
            if (::lstat(full.c_str(), &st) == 0) {
                size = static_cast<std::int64_t>(st.st_size);
            }
        }
        Json node = Json::object();
        node["name"] = json_safe(e.name);
        node["path"] = json_safe(path);
        node["is_dir"] = e.is_dir;
        node["size"] = size;
        if (recursive && e.is_dir) {
            node["children"] = list_nodes(root, full, path, true);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

Json ProjectService::listing(const std::string& rel_dir, bool recursive) const {
    const fs::path root = require_root();
    const fs::path base = rel_dir.empty() ? root : resolve_in(root, rel_dir);
    struct stat st {};
    if (!stat_follow(base, st) || !S_ISDIR(st.st_mode)) {
        throw NotADirectoryError("Not a directory: " + rel_dir);
    }
    const std::string base_rel = fs_util::relative_components(root, base);
    return list_nodes(root, base, base_rel == "." ? std::string() : base_rel, recursive);
}

Json ProjectService::file_tree(const std::string& rel_dir) const { return listing(rel_dir, true); }

Json ProjectService::list_dir(const std::string& rel_dir) const { return listing(rel_dir, false); }

// ---------------------------------------------------------- file access

std::string ProjectService::read_file(const std::string& rel_path, std::int64_t max_bytes) const {
    const fs::path path = resolve(rel_path);
    struct stat st {};
    if (!stat_follow(path, st)) {
        const int err = errno;
        if (missing_errno(err)) {
            throw NotFoundError("File not found: " + rel_path);
        }
        fs_util::throw_errno(err, path);
    }
    if (S_ISDIR(st.st_mode)) {
        throw IsADirectoryError("Is a directory: " + rel_path);
    }
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0));
    std::string data;
    if (const int err = fs_util::read_prefix(path, cap + 1, data); err != 0) {
        fs_util::throw_errno(err, path);
    }
    const bool truncated = data.size() > cap;
    if (truncated) {
        data.resize(cap);
    }
    std::string text = utf8_replace_invalid(data);
    if (truncated) {
        text += "\n\n... [truncated: file is " + std::to_string(st.st_size) + " bytes, showing first " +
                std::to_string(cap) + "]";
    }
    return text;
}

void ProjectService::write_file(const std::string& rel_path, const std::string& content) {
    const fs::path path = resolve(rel_path);
    struct stat st {};
    if (stat_follow(path, st) && S_ISDIR(st.st_mode)) {
        throw IsADirectoryError("Is a directory: " + rel_path);
    }
    fs_util::make_dirs(path.parent_path());
    fs_util::write_atomic(path, content);
    emit fileTreeChanged();
}

void ProjectService::create_file(const std::string& rel_path, const std::string& content) {
    const fs::path path = resolve(rel_path);
    if (exists_follow(path)) {
        throw AlreadyExistsError("File already exists: " + rel_path);
    }
    fs_util::make_dirs(path.parent_path());
    try {
        fs_util::write_new(path, content);
    } catch (const AlreadyExistsError&) {
        throw AlreadyExistsError("File already exists: " + rel_path);
    }
    emit fileTreeChanged();
}

void ProjectService::create_dir(const std::string& rel_path) {
    const fs::path path = resolve(rel_path);
    fs_util::make_dirs(path);
    struct stat st {};
    if (!stat_follow(path, st) || !S_ISDIR(st.st_mode)) {
        fs_util::throw_errno(EEXIST, path);
    }
    emit fileTreeChanged();
}

void ProjectService::delete_file(const std::string& rel_path) {
    const fs::path root = require_root();
    const fs::path resolved = resolve_in(root, rel_path);
    if (resolved == root) {
        throw SandboxError("Refusing to delete the project root.");
    }
    struct stat st {};
    if (!stat_follow(resolved, st)) {
        const int err = errno;
        if (missing_errno(err)) {
            throw NotFoundError("Path not found: " + rel_path);
        }
        fs_util::throw_errno(err, resolved);
    }

    // The path as named: when its last component is a link, the link itself
    // goes and its target stays.
    const std::string_view trimmed = fs_util::trim_unicode(rel_path);
    const auto parts = fs_util::split_components(trimmed);
    fs::path named = !trimmed.empty() && trimmed.front() == '/' ? fs::path("/") : root;
    for (const auto& part : parts) {
        named /= part;
    }
    struct stat lst {};
    if (!parts.empty() && ::lstat(named.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // The link's own folder must lie inside the project too: a link
        // reached through an outside folder is not ours to remove.
        fs::path parent;
        try {
            parent = real_path(named.parent_path(), false);
        } catch (const OsError&) {
            throw SandboxError("Path escapes project sandbox: " + rel_path);
        }
        if (!fs_util::is_within(root, parent)) {
            throw SandboxError("Path escapes project sandbox: " + rel_path);
        }
        const fs::path link = parent / parts.back();
        if (::unlink(link.c_str()) != 0) {
            fs_util::throw_errno(errno, link);
        }
    } else if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(resolved, ec);
        if (ec) {
            fs_util::throw_errno(ec.value(), resolved);
        }
    } else if (::unlink(resolved.c_str()) != 0) {
        fs_util::throw_errno(errno, resolved);
    }
    emit fileTreeChanged();
}

void ProjectService::rename_file(const std::string& src_rel, const std::string& dst_rel) {
    const fs::path root = require_root();
    const fs::path src = resolve_in(root, src_rel);
    const fs::path dst = resolve_in(root, dst_rel);
    if (!exists_follow(src)) {
        throw NotFoundError("Source not found: " + src_rel);
    }
    if (exists_follow(dst)) {
        throw AlreadyExistsError("Destination already exists: " + dst_rel);
    }
    fs_util::make_dirs(dst.parent_path());
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        fs_util::throw_errno(errno, src);
    }
    emit fileTreeChanged();
}

bool ProjectService::exists(const std::string& rel_path) const {
    const fs::path root = require_root();
    try {
        return exists_follow(resolve_in(root, rel_path));
    } catch (const SandboxError&) {
        return false;
    }
}

// ------------------------------------------------------ type detection

std::string ProjectService::detect_project_type(const std::optional<fs::path>& folder) const {
    try {
        std::optional<fs::path> dir = folder;
        if (!dir) {
            dir = root();
        }
        if (!dir) {
            return "unknown";
        }
        std::vector<fs_util::DirEntry> entries;
        if (fs_util::list_dir(*dir, entries) != 0 && entries.empty()) {
            return "unknown";
        }
        auto has = [&](const char* name) {
            return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        };
        if (has("brenvik.toml") || has(".brenvik") || has("brenvik_agent.py")) {
            return "brenvik";
        }
        if (has("Cargo.toml")) {
            return "rust";
        }
        if (has("go.mod")) {
            return "go";
        }
        if (has("package.json")) {
            return classify_node(*dir);
        }
        bool python = has("setup.cfg") || has("Pipfile") || has("setup.py") || has("pyproject.toml") ||
                      has("requirements.txt");
        for (std::size_t i = 0; !python && i < entries.size(); ++i) {
            const auto& name = entries[i].name;
            python = name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0 && !entries[i].is_dir &&
                     is_regular(*dir / name);
        }
        if (python) {
            return classify_python(*dir);
        }
        if (has("index.html")) {
            return "static";
        }
        return "unknown";
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::string ProjectService::classify_node(const fs::path& folder) const {
    std::string text;
    if (fs_util::read_prefix(folder / "package.json", SIZE_MAX, text) != 0 || !is_valid_utf8(text)) {
        return "node";
    }
    const auto data = json_parse(text);
    if (!data || !data->is_object()) {
        return "node";
    }
    for (const char* section : {"dependencies", "devDependencies"}) {
        const auto it = data->find(section);
        if (it == data->end() || !it->is_object()) {
            continue;
        }
        for (const char* name : {"react", "next", "react-dom"}) {
            if (it->contains(name)) {
                return "react";
            }
        }
    }
    return "node";
}

std::string ProjectService::classify_python(const fs::path& folder) const {
    std::string joined;
    bool first = true;
    for (const char* manifest : {"pyproject.toml", "requirements.txt", "setup.py", "Pipfile"}) {
        const fs::path p = folder / manifest;
        if (!exists_follow(p)) {
            continue;
        }
        std::string bytes;
        if (fs_util::read_prefix(p, SIZE_MAX, bytes) != 0) {
            continue;
        }
        if (!first) {
            joined += '\n';
        }
        first = false;
        joined += fs_util::to_lower(utf8_drop_invalid(bytes));
    }
    auto contains = [&](const char* needle) { return joined.find(needle) != std::string::npos; };
    if (contains("fastapi") || contains("uvicorn") || contains("starlette")) {
        return "fastapi";
    }
    if (contains("pyside6") || contains("pyqt") || (contains("qt") && contains("pyside"))) {
        return "qt";
    }
    if (scan_python_imports(folder, {"PySide6", "PyQt5", "PyQt6"})) {
        return "qt";
    }
    if (scan_python_imports(folder, {"fastapi"})) {
        return "fastapi";
    }
    return "python";
}

bool ProjectService::scan_python_imports(const fs::path& folder, const std::vector<std::string>& needles) const {
    constexpr int MAX_FILES = 200;
    constexpr std::size_t MAX_CHARS = 4000;
    int count = 0;
    bool found = false;
    std::string bytes;
    fs_util::walk(folder, [&](const fs::path& dir, std::vector<fs_util::WalkEntry>& files,
                              std::vector<fs_util::WalkEntry>& dirs) {
        dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [](const auto& d) { return _is_ignored(d.name); }),
                   dirs.end());
        for (const auto& f : files) {
            const auto& name = f.name;
            if (name.size() < 3 || name.compare(name.size() - 3, 3, ".py") != 0) {
                continue;
            }
            if (++count > MAX_FILES) {
                return false;
            }
            if (fs_util::read_prefix(dir / name, MAX_CHARS * 4, bytes) != 0) {
                continue;
            }
            const std::string text = utf8_drop_invalid(bytes);
            const std::string_view head = utf8_prefix(text, MAX_CHARS);
            for (const auto& needle : needles) {
                if (head.find(needle) != std::string_view::npos) {
                    found = true;
                    return false;
                }
            }
        }
        return true;
    });
    return found;
}

// ----------------------------------------------------------- overview

std::string ProjectService::summarize_project() const {
    const auto r = root();
    if (!r) {
        return "No project is open.";
    }
    const fs::path& project_root = *r;
    const std::string ptype = detect_project_type(project_root);

    constexpr std::int64_t MAX_FILES = 20000;
    std::int64_t file_count = 0;
    std::int64_t dir_count = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::pair<std::string, std::int64_t>> ext_counts;  // first-appearance order
    std::unordered_map<std::string, std::size_t> ext_index;

    fs_util::walk(project_root, [&](const fs::path& dir, std::vector<fs_util::WalkEntry>& files,
                                    std::vector<fs_util::WalkEntry>& dirs) {
        dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [](const auto& d) { return _is_ignored(d.name); }),
                   dirs.end());
        dir_count += static_cast<std::int64_t>(dirs.size());
        for (const auto& f : files) {
            if (_is_ignored(f.name)) {
                continue;
            }
            ++file_count;
            const auto dot = f.name.rfind('.');
            const std::string ext = (dot == std::string::npos || dot == 0 || dot + 1 == f.name.size())
                                        ? std::string("(none)")
                                        : fs_util::to_lower(std::string_view(f.name).substr(dot));
            const auto [it, inserted] = ext_index.emplace(ext, ext_counts.size());
            if (inserted) {
                ext_counts.emplace_back(ext, 0);
            }
            ++ext_counts[it->second].second;
            struct stat st {};
            if (stat_follow(dir / f.name, st)) {
                total_bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
        return file_count <= MAX_FILES;
    });

    std::stable_sort(ext_counts.begin(), ext_counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string ext_str;
    for (std::size_t i = 0; i < ext_counts.size() && i < 6; ++i) {
        if (i > 0) {
            ext_str += ", ";
        }
        ext_str += ext_counts[i].first + " (" + std::to_string(ext_counts[i].second) + ")";
    }
    if (ext_str.empty()) {
        ext_str = "none";
    }

    std::string config;
    for (const char* marker :
         {"pyproject.toml", "package.json", "Cargo.toml", "go.mod", "requirements.txt", "Dockerfile", "README.md"}) {
        if (exists_follow(project_root / marker)) {
            if (!config.empty()) {
                config += ", ";
            }
            config += marker;
        }
    }

    char size_mb[64];
    std::snprintf(size_mb, sizeof size_mb, "%.2f", static_cast<double>(total_bytes) / 1048576.0);
    std::string text = "Project: " + project_root.filename().string() + "\nPath: " + project_root.string() +
                       "\nType: " + ptype + "\nFiles: " + std::to_string(file_count) + " (in " +
                       std::to_string(dir_count) + " dirs), ~" + size_mb + " MB\nFile types: " + ext_str;
    if (!config.empty()) {
        text += "\nConfig: " + config;
    }
    return text;
}

// ----------------------------------------------------------- snapshots

fs::path ProjectService::snapshots_root(const fs::path& project_root) const {
    if (snapshots_dir_) {
        fs_util::make_dirs(*snapshots_dir_);
        return *snapshots_dir_;
    }
    try {
        const Paths paths = Paths::resolve();
        if (!paths.app_data_dir.empty()) {
            const fs::path dir = paths.snapshots_dir();
            fs_util::make_dirs(dir);
            return dir;
        }
    } catch (const std::exception& e) {
        log()->debug("No application snapshots folder: {}", e.what());
    }
    const fs::path fallback = project_root / ".brenvik_snapshots";
    fs_util::make_dirs(fallback);
    return fallback;
}

// Where the saved copy of an entry lives: below "files" at the path as
// requested. An absolute request (inside the root) is placed at its
// project-relative location, so the copy can never land outside "files".
fs::path ProjectService::snapshot_copy_path(const fs::path& root, const fs::path& files_dir,
                                            const std::string& requested, const fs::path& resolved) const {
    const std::string_view trimmed = fs_util::trim_unicode(requested);
    std::string rel;
    if (!trimmed.empty() && trimmed.front() == '/') {
        rel = fs_util::relative_components(root, resolved);
    } else {
        rel = join_components(fs_util::split_components(trimmed));
    }
    if (rel.empty() || rel == ".") {
        return files_dir;
    }
    return files_dir / rel;
}

std::string ProjectService::snapshot(const std::vector<std::string>& paths) {
    const fs::path root = require_root();
    const std::string id = new_id();
    const fs::path snap_dir = snapshots_root(root) / id;
    const fs::path files_dir = snap_dir / "files";
    fs_util::make_dirs(snap_dir);

    Json entries = Json::array();
    for (const auto& rel : paths) {
        const fs::path resolved = resolve_in(root, rel);
        const bool existed = is_regular(resolved);
        if (existed) {
            const fs::path copy = snapshot_copy_path(root, files_dir, rel, resolved);
            fs_util::make_dirs(copy.parent_path());
            fs_util::copy_with_metadata(resolved, copy);
        }
        Json entry = Json::object();
        entry["path"] = rel;
        entry["existed"] = existed;
        entries.push_back(std::move(entry));
    }
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["root"] = root.string();
    manifest["created_at"] = now_ts();
    manifest["entries"] = std::move(entries);
    fs_util::write_atomic(snap_dir / "manifest.json",
                          manifest.dump(2, ' ', true, Json::error_handler_t::replace));
    return id;
}

void ProjectService::restore_snapshot(const std::string& snapshot_id) {
    const std::string not_found = "Snapshot not found: " + snapshot_id;
    if (snapshot_id.empty() || snapshot_id == "." || snapshot_id == ".." ||
        snapshot_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        throw NotFoundError(not_found);
    }
    const fs::path root = require_root();
    const fs::path snap_dir = snapshots_root(root) / snapshot_id;
    const fs::path manifest_path = snap_dir / "manifest.json";
    if (!is_regular(manifest_path)) {
        throw NotFoundError(not_found);
    }
    std::string text;
    if (const int err = fs_util::read_prefix(manifest_path, SIZE_MAX, text); err != 0) {
        fs_util::throw_errno(err, manifest_path);
    }
    const auto manifest = json_parse(text);
    if (!manifest || !manifest->is_object()) {
        throw InvalidArgumentError("Snapshot manifest is damaged: " + snapshot_id);
    }
    // A snapshot only ever goes back into the project it was taken from.
    const auto root_it = manifest->find("root");
    if (root_it == manifest->end() || !root_it->is_string() || root_it->get<std::string>() != root.string()) {
        const std::string taken_from =
            root_it != manifest->end() && root_it->is_string() ? root_it->get<std::string>() : "an unknown folder";
        throw InvalidArgumentError("Snapshot " + snapshot_id + " was taken from " + taken_from +
                                   ", not from the open project " + root.string());
    }

    const fs::path files_dir = snap_dir / "files";
    const auto entries_it = manifest->find("entries");
    if (entries_it != manifest->end() && entries_it->is_array()) {
        for (const auto& entry : *entries_it) {
            if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
                throw InvalidArgumentError("Snapshot entry without a path in " + snapshot_id);
            }
            const std::string rel = entry["path"].get<std::string>();
            const fs::path target = resolve_in(root, rel);
            const auto existed_it = entry.find("existed");
            const bool existed = existed_it != entry.end() && existed_it->is_boolean() && existed_it->get<bool>();
            if (existed) {
                const fs::path copy = snapshot_copy_path(root, files_dir, rel, target);
                if (!is_regular(copy)) {
                    continue;
                }
                fs_util::make_dirs(target.parent_path());
                fs_util::copy_with_metadata(copy, target);
            } else if (is_regular(target)) {
                if (::unlink(target.c_str()) != 0) {
                    fs_util::throw_errno(errno, target);
                }
            }
        }
    }
    emit fileTreeChanged();
}

}  // namespace brenvik
