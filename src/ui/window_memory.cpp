/*
 * Holds the window's layout, last project and per-project places in memory, and moves them to and
 * from one JSON file. load() replaces the whole content and save() writes it back; between the
 * two, remember() keeps the list of places ordered by recency and place_of() looks one up by root.
 * That order is also the order in the file, so cutting the list at its end drops the places left
 * longest ago.
 */
#include "ui/window_memory.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/read_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.window_memory");
    return instance;
}

constexpr int VERSION = 1;

// A missing key and a value of the wrong type both read as "", so one bad field does not spoil the
// rest of the file.
QString text_at(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::string std_text(const QString& text) { return text.toStdString(); }

}  // namespace

WindowMemory::WindowMemory(std::filesystem::path file) : file_(std::move(file)) {}

void WindowMemory::load() {
    // Cleared before anything can fail, so each early return below leaves an empty memory rather
    // than values from an earlier load.
    geometry.clear();
    state.clear();
    last_project.clear();
    places_.clear();
    std::string text;
    // Asking for one byte beyond the limit is what reveals an oversized file: 1048576 bytes are
    // accepted, while 1048577 read means there is too much, and the text is not parsed.
    if (const int error = read_prefix(file_, MAX_BYTES + 1, text); error != 0) {
        // No file yet is the normal first run, so only other errors are logged.
        if (error != ENOENT) log()->warn("{} not read: {}", file_.string(), std::strerror(error));
        return;
    }
    const std::optional<Json> parsed = text.size() > MAX_BYTES ? std::nullopt : json_parse(text);
    if (!parsed || !parsed->is_object()) {
        log()->warn("{} is damaged or too large; the window starts afresh", file_.string());
        return;
    }
    const Json& root = *parsed;
    // The layout is binary, which a JSON string cannot hold as it is, hence base64 in both
    // directions.
    geometry = QByteArray::fromBase64(text_at(root, "geometry").toLatin1());
    state = QByteArray::fromBase64(text_at(root, "state").toLatin1());
    last_project = text_at(root, "last_project");
    const auto projects = root.find("projects");
    if (projects == root.end() || !projects->is_array()) return;
    for (const Json& entry : *projects) {
        // The limit counts places kept, so entries skipped for lacking a root do not use it up.
        if (!entry.is_object() || static_cast<int>(places_.size()) >= MAX_PROJECTS) continue;
        ProjectPlace place;
        place.root = text_at(entry, "root");
        if (place.root.isEmpty()) continue;
        place.chat_id = text_at(entry, "chat");
        place.current_file = text_at(entry, "current");
        if (const auto files = entry.find("files"); files != entry.end() && files->is_array()) {
            for (const Json& f : *files) {
                if (f.is_string() && place.files.size() < MAX_FILES) place.files << QString::fromStdString(f.get<std::string>());
            }
        }
        places_.push_back(std::move(place));
    }
}

void WindowMemory::save() const {
    Json root = Json::object();
    root["version"] = VERSION;
    root["geometry"] = geometry.toBase64().toStdString();
    root["state"] = state.toBase64().toStdString();
    root["last_project"] = std_text(last_project);
    Json projects = Json::array();
    for (const ProjectPlace& place : places_) {
        Json files = Json::array();
        for (const QString& f : place.files) files.push_back(std_text(f));
        projects.push_back(Json{{"root", std_text(place.root)},
                                {"chat", std_text(place.chat_id)},
                                {"files", std::move(files)},
                                {"current", std_text(place.current_file)}});
    }
    root["projects"] = std::move(projects);
    atomic_file::Options options;
    options.mode = 0600;  // paths of the user's projects
    atomic_file::write(file_, root.dump(2), options);
}

std::optional<WindowMemory::ProjectPlace> WindowMemory::place_of(const QString& root) const {
    // Roots match as exact strings; the caller gets a copy, which later changes to the list do not
    // touch.
    for (const ProjectPlace& place : places_) {
        if (place.root == root) return place;
    }
    return std::nullopt;
}

void WindowMemory::remember(ProjectPlace place) {
    if (place.root.isEmpty()) return;
    // Dropping the old entry first keeps one place per root: with A, B, C kept, remembering B
    // gives B, A, C.
    places_.erase(std::remove_if(places_.begin(), places_.end(),
                                 [&](const ProjectPlace& p) { return p.root == place.root; }),
                  places_.end());
    if (place.files.size() > MAX_FILES) place.files = place.files.mid(0, MAX_FILES);
    places_.insert(places_.begin(), std::move(place));
    // With 50 places kept, a new root makes 51 and the last one goes.
    if (static_cast<int>(places_.size()) > MAX_PROJECTS) places_.resize(MAX_PROJECTS);
}

}  // namespace brenvik
