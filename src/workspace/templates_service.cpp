/*
 * Turns a template id and a project name into a filled project folder. create looks the id up in
 * the catalogue, derives the folder name with slugify, refuses a destination that already has
 * entries, and then takes one of two paths. With a template folder on disk, copy_tree walks it and
 * copy_file either rewrites a file as text with the placeholders filled in or copies its bytes.
 * Without one, builtin_files assembles the starter in memory from the same Context, and write_text
 * stores each file. The template id ties the parts together: it is the catalogue key, the folder
 * name and the key of starter_table.
 */
#include "workspace/templates_service.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/home_folder.h"
#include "core/logging.h"
#include "core/read_file.h"
#include "core/settings.h"
#include "core/shipped_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "workspace/fs_util.h"
#include "workspace/ignored_names.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace brenvik {
namespace fs = std::filesystem;

namespace {

// The logger is made on the first call and shared by later ones.
const auto& log() {
    static const auto instance = logger("brenvik_studio.services.templates_service");
    return instance;
}

// Entries are lower case and include the dot, because they are compared with what extension_of
// returns. ".env" here matches names such as "prod.env"; a file called just ".env" has no
// extension and passes is_text_file that way. The array size must follow the list: a larger number
// would pad it with empty entries.
constexpr std::array<std::string_view, 23> TEXT_EXTENSIONS{
    ".js",   ".md",   ".py",   ".sh",   ".ts",   ".cfg",  ".css",  ".env", ".htm", ".ini",  ".jsx",      ".qss",
    ".rst",  ".tsx",  ".txt",  ".xml",  ".yml",  ".html", ".json", ".scss", ".toml", ".yaml", ".gitignore"};

// Larger files are copied byte for byte, without placeholder substitution.
constexpr std::size_t MAX_TEXT_FILE_BYTES = 16u << 20;

const char* const GITIGNORE = "__pycache__/\n*.pyc\n.venv/\nnode_modules/\ndist/\nbuild/\n.env\n";

// The two values that go into a new project, fixed once per create call. The slug holds only
// lower-case ASCII letters, digits and "-", while the name is kept as the caller gave it.
struct Context {
    std::string name;
    std::string slug;
};

// The part of the file name from its last dot, when that dot is neither the
// first nor the last character; "" otherwise (so ".env" and "Makefile" have none).
std::string extension_of(const std::string& file_name) {
    // "App.TS" gives ".ts", "archive.tar.gz" gives ".gz", and "notes." gives "".
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == file_name.size()) return "";
    std::string ext = file_name.substr(dot);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// A first guess from the name alone; copy_file still checks size and encoding. Names without an
// extension, such as "Makefile", count as text so that their placeholders are filled in.
bool is_text_file(const std::string& file_name) {
    const std::string ext = extension_of(file_name);
    return ext.empty() || std::find(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end(), ext) != TEXT_EXTENSIONS.end();
}

// A template folder is copied without what a project listing leaves out.
bool is_ignored(const std::string& name) { return is_ignored_name(name, listing_ignored_names()); }

// Works in place, left to right. The search resumes after the inserted text, so a replacement that
// contains the pattern is not expanded again and the loop ends. The pattern must not be empty,
// since an empty one matches at every position and the loop would never finish.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Works on its own copy of the text. The slug pass runs over the result of the name pass, so a
// "{{slug}}" inside the project name is filled in as well.
std::string substitute(std::string text, const Context& context) {
    replace_all(text, "{{name}}", context.name);
    replace_all(text, "{{slug}}", context.slug);
    return text;
}

// Turns both CR LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc". The result is never
// longer than the input, so the one reservation is enough.
std::string normalise_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Steps over the LF of a CR LF pair, which would otherwise come out as two line
            // breaks.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A template's text file, or nullopt when it cannot be read or is too large
// to be one (it is then copied byte for byte).
std::optional<std::string> read_text_bytes(const fs::path& path) {
    std::string data;
    // Asking for one byte more than the limit tells a file of exactly 16777216 bytes, which is
    // accepted, from a larger one, without reading the rest of it.
    if (read_prefix(path, MAX_TEXT_FILE_BYTES + 1, data) != 0 || data.size() > MAX_TEXT_FILE_BYTES) return std::nullopt;
    return data;
}

// Written through a temporary sibling and a rename, so a failed write never
// leaves half a file behind.
void write_text(const fs::path& path, const std::string& text) {
    // A starter path may have folders of its own, such as "src/main.jsx", and only the project
    // root exists by then.
    fs::create_directories(path.parent_path());
    atomic_file::write(path, text);
}

// False when the file could not be written as text; the caller then copies it
// byte for byte.
bool write_substituted(const fs::path& target, const std::string& bytes, const Context& context) {
    try {
        // Line endings are settled before the placeholders are filled in, so the project name goes
        // in exactly as given.
        atomic_file::write(target, substitute(normalise_newlines(bytes), context));
        return true;
    } catch (const OsError&) {
        return false;
    }
}

// Copies the bytes and keeps the permission bits and access/modification times.
void copy_bytes(const fs::path& source, const fs::path& target) {
    // The target's folder must already exist, because it is opened here as the directory in which
    // the new file is placed; copy_file creates it beforehand.
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw_os_error(errno, os_error_text(errno, source.string()));
    const UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) throw_os_error(errno, os_error_text(errno, target.parent_path().string()));
    fs_util::copy_file_into(in.get(), dir.get(), target.filename().string(), target);
}

// Copies one template file, as text where possible and otherwise byte for byte. A text copy is a
// newly written file that takes over the permission bits but not the times of its source;
// copy_bytes keeps both.
void copy_file(const fs::path& source, const fs::path& target, const Context& context) {
    fs::create_directories(target.parent_path());
    if (is_text_file(source.filename().string())) {
        const auto bytes = read_text_bytes(source);
        // The tests run from left to right and the last one does the writing. If any of them
        // fails, control falls through to copy_bytes, so the file still arrives, only without
        // substitution.
        if (bytes && is_valid_utf8(*bytes) && write_substituted(target, *bytes, context)) {
            // Keep the permission bits, so that a template's scripts stay executable.
            struct stat st {};
            if (::stat(source.c_str(), &st) == 0) ::chmod(target.c_str(), st.st_mode & 07777);
            return;
        }
        // Not UTF-8 text after all (or not readable as such): keep it byte for byte.
    }
    copy_bytes(source, target);
}

// Calls itself for each subfolder. The target folder must exist on entry: create makes the root,
// and each level makes the next one before descending. The order in which entries come is
// unspecified, and nothing here depends on it.
void copy_tree(const fs::path& source, const fs::path& target, const Context& context) {
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        // Tested at each level and before the folder check, so an ignored folder is skipped with
        // everything in it.
        if (is_ignored(name)) continue;
        if (entry.is_directory()) {
            // Created here and not left to copy_file, so a folder without files is kept too.
            fs::create_directories(target / name);
            copy_tree(entry.path(), target / name, context);
        } else {
            copy_file(entry.path(), target / name, context);
        }
    }
}

std::string readme(const std::string& id, const Context& c) {
    return "# " + c.name + "\n\nGenerated by Brenvik Studio Qt (" + id + " template).\n";
}

// The single braces in "{args.name}" belong to the generated Python f-string. Built-in starters do
// not pass through substitute; their values are joined in directly.
std::string python_cli_main(const Context& c) {
    return "import argparse\n"
           "\n"
           "\n"
           "def main() -> int:\n"
           "    parser = argparse.ArgumentParser(description=\"" + c.name + "\")\n"
           "    parser.add_argument(\"--name\", default=\"world\")\n"
           "    args = parser.parse_args()\n"
           "    print(f\"Hello, {args.name}!\")\n"
           "    return 0\n"
           "\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    raise SystemExit(main())\n";
}

// Takes a plain title instead of the Context because one of its two templates uses a fixed title.
// The title appears twice in the result, as the app's title and in the reply of the root route.
std::string fastapi_main(const std::string& title) {
    return "from fastapi import FastAPI\n"
           "\n"
           "app = FastAPI(title=\"" + title + "\")\n"
           "\n"
           "\n"
           "@app.get(\"/health\")\n"
           "def health() -> dict:\n"
           "    return {\"status\": \"ok\"}\n"
           "\n"
           "\n"
           "@app.get(\"/\")\n"
           "def root() -> dict:\n"
           "    return {\"app\": \"" + title + "\"}\n"
           "\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    import uvicorn\n"
           "\n"
           "    uvicorn.run(app, host=\"127.0.0.1\", port=8000)\n";
}

std::string qt_main(const Context& c) {
    return "import sys\n"
           "\n"
           "from PySide6.QtWidgets import QApplication, QLabel\n"
           "\n"
           "\n"
           "def main() -> int:\n"
           "    app = QApplication(sys.argv)\n"
           "    label = QLabel(\"" + c.name + "\")\n"
           "    label.resize(360, 120)\n"
           "    label.show()\n"
           "    return app.exec()\n"
           "\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    sys.exit(main())\n";
}

std::string agent_py() {
    // Written as it stands: no name or slug goes into this file.
    const std::string endpoint = ENDPOINT_PRESETS.empty() ? "https://pool.brenvik.example/v1" : ENDPOINT_PRESETS.front().url;
    // The script sends the Authorization header only when a key is set. It strips trailing slashes
    // from the endpoint before adding its path, so an endpoint ending in "/v1" and one ending in
    // "/v1/" lead to the same address.
    return "import os\n"
           "\n"
           "import httpx\n"
           "\n"
           "ENDPOINT = os.environ.get(\"BRENVIK_ENDPOINT\", \"" + endpoint + "\")\n"
           "API_KEY = os.environ.get(\"BRENVIK_API_KEY\", \"\")\n"
           "MODEL = os.environ.get(\"BRENVIK_MODEL\", \"bvk-small\")\n"
           "\n"
           "\n"
           "def ask(prompt: str) -> str:\n"
           "    headers = {}\n"
           "    if API_KEY:\n"
           "        headers[\"Authorization\"] = f\"Bearer {API_KEY}\"\n"
           "    response = httpx.post(\n"
           "        ENDPOINT.rstrip(\"/\") + \"/chat/completions\",\n"
           "        json={\"model\": MODEL, \"messages\": [{\"role\": \"user\", \"content\": prompt}]},\n"
           "        headers=headers,\n"
           "        timeout=60,\n"
           "    )\n"
           "    response.raise_for_status()\n"
           "    return response.json()[\"choices\"][0][\"message\"][\"content\"]\n"
           "\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    print(ask(\"Hello from Brenvik!\"))\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The files each starter adds to its README (and .gitignore).
void python_cli_files(const std::string& /*id*/, const Context& c, Files& files) {
    // Written although empty: main.py imports nothing outside Python's standard library.
    files.emplace_back("requirements.txt", "");
    files.emplace_back("main.py", python_cli_main(c));
}

void fastapi_files(const std::string& id, const Context& c, Files& files) {
    files.emplace_back("requirements.txt", "fastapi\nuvicorn\n");
    // The id matters only for the title. A "miner_dashboard" project shows "Miner Dashboard" in
    // its app, while the chosen project name still heads its README.
    files.emplace_back("main.py", fastapi_main(id == "miner_dashboard" ? "Miner Dashboard" : c.name));
}

// Serves both "qt_app" and "wallet_app", so a change to qt_main alters the two starters alike.
void qt_files(const std::string& /*id*/, const Context& c, Files& files) {
    files.emplace_back("requirements.txt", "PySide6\n");
    files.emplace_back("main.py", qt_main(c));
}

void react_files(const std::string& /*id*/, const Context& c, Files& files) {
    // npm wants lower-case package names without spaces, so the slug goes here: "My App" is
    // written as "my-app". The visible headings below use the name.
    files.emplace_back("package.json",
                       "{\n"
                       "  \"name\": \"" + c.slug + "\",\n"
                       "  \"version\": \"0.1.0\",\n"
                       "  \"private\": true,\n"
                       "  \"scripts\": {\"dev\": \"vite\", \"build\": \"vite build\"},\n"
                       "  \"dependencies\": {\"react\": \"^18.2.0\", \"react-dom\": \"^18.2.0\"},\n"
                       "  \"devDependencies\": {\"vite\": \"^5.0.0\"}\n"
                       "}\n");
    files.emplace_back("index.html",
                       "<!doctype html>\n"
                       "<html>\n"
                       "<head>\n"
                       "  <title>" + c.name + "</title>\n"
                       "</head>\n"
                       "<body>\n"
                       "  <div id=\"root\"></div>\n"
                       "  <script type=\"module\" src=\"/src/main.jsx\"></script>\n"
                       "</body>\n"
                       "</html>\n");
    // This path and the element id "root" must agree with index.html above, which loads the script
    // by that path and holds the element it renders into.
    files.emplace_back("src/main.jsx",
                       "import React from 'react';\n"
                       "import { createRoot } from 'react-dom/client';\n"
                       "\n"
                       "function App() {\n"
                       "  return <h1>" + c.name + "</h1>;\n"
                       "}\n"
                       "\n"
                       "createRoot(document.getElementById('root')).render(<App />);\n");
}

void node_express_files(const std::string& /*id*/, const Context& c, Files& files) {
    // Both "main" and the start script name index.js, so the file added below has to keep that
    // name.
    files.emplace_back("package.json",
                       "{\n"
                       "  \"name\": \"" + c.slug + "\",\n"
                       "  \"version\": \"0.1.0\",\n"
                       "  \"main\": \"index.js\",\n"
                       "  \"scripts\": {\"start\": \"node index.js\"},\n"
                       "  \"dependencies\": {\"express\": \"^4.18.2\"}\n"
                       "}\n");
    // The generated server listens on PORT from its environment and on 3000 when that is unset.
    files.emplace_back("index.js",
                       "const express = require('express');\n"
                       "\n"
                       "const app = express();\n"
                       "const port = process.env.PORT || 3000;\n"
                       "\n"
                       "app.get('/health', (req, res) => res.json({ status: 'ok' }));\n"
                       "app.get('/', (req, res) => res.json({ app: '" + c.name + "' }));\n"
                       "\n"
                       "app.listen(port, () => console.log(`listening on ${port}`));\n");
}

void static_site_files(const std::string& /*id*/, const Context& c, Files& files) {
    // The page refers to style.css and app.js by relative name, so renaming either file below
    // means changing it here too.
    files.emplace_back("index.html",
                       "<!doctype html>\n"
                       "<html lang=\"en\">\n"
                       "<head>\n"
                       "  <meta charset=\"utf-8\">\n"
                       "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "  <title>" + c.name + "</title>\n"
                       "  <link rel=\"stylesheet\" href=\"style.css\">\n"
                       "</head>\n"
                       "<body>\n"
                       "  <h1>" + c.name + "</h1>\n"
                       "  <script src=\"app.js\"></script>\n"
                       "</body>\n"
                       "</html>\n");
    files.emplace_back("style.css", "body { font-family: sans-serif; margin: 2rem; }\n");
    files.emplace_back("app.js", "console.log('hello');\n");
}

// Uses neither the id nor the context, but keeps both parameters so that its signature fits
// StarterFiles.
void agent_files(const std::string& /*id*/, const Context& /*c*/, Files& files) {
    files.emplace_back("requirements.txt", "httpx\n");
    files.emplace_back("agent.py", agent_py());
}

using StarterFiles = void (*)(const std::string& id, const Context& c, Files& files);

// Maps a template id to the function that appends its files; related ids share one function. The
// keys are the same nine ids as in the catalogue. A catalogue entry without a row here would get
// only the README and .gitignore when its folder is missing.
const std::map<std::string, StarterFiles>& starter_table() {
    static const std::map<std::string, StarterFiles> table{
        {"python_cli", python_cli_files},   {"fastapi", fastapi_files},         {"miner_dashboard", fastapi_files},
        {"qt_app", qt_files},               {"wallet_app", qt_files},           {"react", react_files},
        {"node_express", node_express_files}, {"static_site", static_site_files}, {"brenvik_agent", agent_files},
    };
    return table;
}

// The built-in starter of a template, as (relative path, content) pairs.
Files builtin_files(const std::string& id, const Context& c) {
    Files files{{"README.md", readme(id, c)}};
    // "static_site" is the one starter without a .gitignore: it yields the README and its three
    // page files, while "python_cli" yields README, .gitignore, requirements.txt and main.py.
    if (id != "static_site") files.emplace_back(".gitignore", GITIGNORE);
    if (const auto it = starter_table().find(id); it != starter_table().end()) it->second(id, c, files);
    return files;
}

}  // namespace

Json TemplateEntry::to_json() const {
    // Each inner pair begins with a string, which makes the list an object and not an array of
    // arrays.
    return Json{{"id", id}, {"name", name}, {"description", description}, {"project_type", project_type},
                {"available", available}};
}

// Ids must stay unique, because get_template returns the first match. The project type is separate
// from the id: "miner_dashboard" has type "fastapi" and "wallet_app" has type "python".
const std::vector<TemplateInfo>& TemplatesService::catalogue() {
    static const std::vector<TemplateInfo> templates{
        {"python_cli", "Python CLI", "A minimal argparse-based command-line application.", "python"},
        {"fastapi", "FastAPI Service", "A FastAPI app with a health route and uvicorn entrypoint.", "fastapi"},
        {"qt_app", "PySide6 Qt App", "A minimal PySide6 desktop window.", "qt"},
        {"react", "React App", "A minimal React + Vite single-page app.", "react"},
        {"node_express", "Node Express API", "An Express.js HTTP API server.", "node"},
        {"static_site", "Static Site", "A plain HTML/CSS/JS static website.", "static"},
        {"brenvik_agent", "Brenvik Agent", "A Brenvik inference agent using the OpenAI-compatible API.", "brenvik"},
        {"miner_dashboard", "Miner Dashboard", "A FastAPI dashboard skeleton for Brenvik pool mining stats.", "fastapi"},
        {"wallet_app", "Wallet App", "A minimal Brenvik wallet UI skeleton (read-only).", "python"},
    };
    return templates;
}

// The default folder is looked up only when the caller gives none.
TemplatesService::TemplatesService(std::optional<fs::path> templates_dir)
    : templates_dir_(templates_dir ? std::move(*templates_dir) : default_templates_dir()) {}

fs::path TemplatesService::default_templates_dir() {
    // A missing folder still names where the starters belong, so that they are
    // listed as unavailable rather than looked for in the current folder.
    return shipped_dir("templates").value_or(shipped_root() / "templates");
}

// Availability is read from disk on each call, so a template folder added or removed later shows
// up without a new service object.
std::vector<TemplateEntry> TemplatesService::list_templates() const {
    std::vector<TemplateEntry> entries;
    for (const auto& info : catalogue()) {
        TemplateEntry entry;
        // Assigns only the base part, which copies the four catalogue fields and leaves available
        // to be set below.
        static_cast<TemplateInfo&>(entry) = info;
        std::error_code ec;
        // With the error_code overload, a folder that is missing or cannot be examined counts as
        // unavailable instead of throwing.
        entry.available = fs::is_directory(templates_dir_ / info.id, ec);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Goes through list_templates, so the result carries a fresh available flag. The entry is returned
// as a copy, as the list is gone once the call ends.
std::optional<TemplateEntry> TemplatesService::get_template(const std::string& template_id) const {
    for (auto& entry : list_templates()) {
        if (entry.id == template_id) return entry;
    }
    return std::nullopt;
}

// Trims the name, then turns each run of other characters into one "-" and drops those at the
// ends. " My App (v2)! " first becomes "my-app-v2-" and then "my-app-v2".
std::string TemplatesService::slugify(const std::string& name) {
    std::string slug;
    for (unsigned char c : trim_ascii(name)) {
        // std::isalnum depends on the locale and may accept bytes above 0x7F; the second test
        // keeps the slug ASCII. The two UTF-8 bytes of the last letter in "Café" therefore become
        // one "-", which is cut off to leave "caf".
        if (std::isalnum(c) && c < 0x80) {
            slug.push_back(static_cast<char>(std::tolower(c)));
        } else if (slug.empty() || slug.back() != '-') {
            slug.push_back('-');
        }
    }
    // Finds no position for an empty slug or one that is only "-", as from "" or "!!!", and both
    // become "app".
    const auto begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return "app";
    return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
}

std::string TemplatesService::create(const std::string& template_id, const std::string& destination,
                                     const std::string& name) const {
    // Checked before anything is created, so an unknown id leaves no folder behind. Only the
    // entry's existence matters here; the template folder is tested again below.
    const auto entry = get_template(template_id);
    if (!entry) throw InvalidArgumentError("Unknown template: " + template_id);
    const std::string slug = slugify(name);
    try {
        const fs::path parent = expand_home(destination);
        fs::create_directories(parent);
        // weakly_canonical accepts a path whose last part does not exist yet, while symlinks in
        // the existing part are resolved. Making the path absolute first keeps the returned path
        // independent of the current folder.
        const fs::path root = fs::weakly_canonical(fs::absolute(parent / slug));
        // An existing empty folder is accepted and filled. A file in that place fails with
        // ENOTDIR, and a folder with entries is refused before anything is written into it.
        if (fs::exists(root)) {
            if (!fs::is_directory(root)) throw_os_error(ENOTDIR, os_error_text(ENOTDIR, root.string()));
            if (!fs::is_empty(root)) throw AlreadyExistsError("Destination is not empty: " + root.string());
        }
        fs::create_directories(root);

        // An empty name falls back to the slug, which is "app" in that case, so headings and
        // titles are not blank.
        const Context context{name.empty() ? slug : name, slug};
        const fs::path source = templates_dir_ / template_id;
        std::error_code ec;
        if (fs::is_directory(source, ec)) {
            copy_tree(source, root, context);
        } else {
            log()->info("Template source missing for {}; using fallback.", template_id);
            // The built-in contents are complete at this point, with name and slug already joined
            // in, so they are written without substitution.
            for (const auto& [relative, content] : builtin_files(template_id, context)) write_text(root / relative, content);
        }
        return root.string();
    } catch (const fs::filesystem_error& e) {
        // The std::filesystem calls above, and those inside the copy and write helpers, report
        // failure as filesystem_error. Its code and first path are passed on through
        // throw_os_error, the same way the ENOTDIR case is reported.
        const int code = e.code().value();
        throw_os_error(code, os_error_text(code, e.path1().string()));
    }
}

}  // namespace brenvik
