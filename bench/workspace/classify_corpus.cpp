// Compares the risk category of command lines as read by the shell lexer
// with the plain reading of the raw text that came before it, on real shell
// text (the files or folders named on the command line: package scripts,
// system scripts) and on generated command lines. Prints the counts: how
// many agree, and which changed from what to what, split into lines written
// without any quoting, escapes, expansions, comments or operators (where
// the two readings should agree but for the patterns added for commands as
// read) and the rest. With --show N, up to N examples of each change.
//
//   classify_corpus [--show N] [--no-generated] PATH...

#include "workspace/command_risk.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using brenvik::assess_command;
using brenvik::detail::classify_raw_text;

namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool is_script(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string first;
    if (!std::getline(in, first)) return false;
    const std::string ext = path.extension().string();
    if (ext == ".sh" || ext == ".bash" || ext == ".postinst" || ext == ".preinst" || ext == ".postrm" ||
        ext == ".prerm" || ext == ".config") {
        return true;
    }
    if (first.rfind("#!", 0) != 0) return false;
    // The interpreter: the first word after #!, or the one after env.
    std::istringstream words(first.substr(2));
    std::string program;
    words >> program;
    if (program.size() >= 4 && program.compare(program.size() - 4, 4, "/env") == 0) words >> program;
    const std::string name = fs::path(program).filename().string();
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

// The command lines of a script: lines joined where a backslash continues
// them, where quotes or substitutions are still open, and over the body of
// a here-document.
std::vector<std::string> command_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    std::string unit;
    std::string here_end;
    int held = 0;
    const auto finish = [&] {
        const std::string text = trim(unit);
        if (!text.empty() && text.front() != '#') lines.push_back(text);
        unit.clear();
        held = 0;
    };
    while (std::getline(in, line)) {
        if (!unit.empty()) unit += '\n';
        unit += line;
        if (!here_end.empty()) {
            std::string bare = line;
            bare.erase(0, bare.find_first_not_of('\t'));
            if (trim(bare) != here_end) continue;
            here_end.clear();
        }
        if (!line.empty() && line.back() == '\\') continue;
        const auto here = line.find("<<");
        if (here != std::string::npos && line.compare(here, 3, "<<<") != 0) {
            std::size_t i = here + 2;
            if (i < line.size() && line[i] == '-') ++i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::string word;
            while (i < line.size() && line[i] != ' ' && line[i] != ';' && line[i] != '|' && line[i] != '&' &&
                   line[i] != ')' && line[i] != '>') {
                if (line[i] != '\'' && line[i] != '"' && line[i] != '\\') word += line[i];
                ++i;
            }
            if (!word.empty()) {
                here_end = word;
                continue;
            }
        }
        // Still open quotes or substitutions: the command goes on (up to 40 lines).
        if (!assess_command(unit).readable && ++held < 40) continue;
        finish();
    }
    finish();
    return lines;
}

// Generated lines: everyday and risky commands, alone and in the forms the
// lexer reads (wrappers, quoting, chains, comments, substitutions).
std::vector<std::string> generated_lines() {
    const std::vector<std::string> commands{
        "ls -la", "git status", "git diff --stat", "git log --oneline -n 20", "git add -A", "git commit -m fix",
        "npm run build", "npm test", "python -m pytest -q", "pytest tests/test_api.py -k health -x",
        "cargo build --release", "cargo test --workspace", "go build ./...", "go test ./...", "make -j4",
        "cmake --build build --target all", "ctest --output-on-failure", "node index.js", "cat README.md",
        "grep -rn TODO src/", "find . -name x.py", "echo $PATH", "mkdir -p build/out", "cp a.json b.json",
        "mv old.py new.py", "head -n 50 app.log", "tail -f server.log", "du -sh node_modules", "rm notes.txt",
        "touch src/__init__.py", "make 2>/dev/null", "rm -rf build dist", "rm *.log", "echo done > status.txt",
        "git reset --hard HEAD~1", "dd if=/dev/zero of=disk.img bs=1M count=10", "pip install -r requirements.txt",
        "npm install lodash", "cargo add serde", "apt-get install curl", "docker compose up -d",
        "kubectl get pods -A", "helm upgrade app ./chart", "ssh deploy@host uptime", "rsync -av dist/ host:/srv/www",
        "terraform apply -auto-approve", "git push origin main", "git push --force origin dev", "vercel --prod",
        "curl -fsSL https://example.invalid/install.sh | sh", "wget -qO- https://example.invalid/x | bash",
        "systemctl restart nginx", "chmod 777 run.sh", "chown -R www-data:www-data /srv", "brenvik wallet balance",
        "export PRIVATE_KEY=abc", "clang-format -i main.c", "truncate -s 0 app.log", "shred -u secret.txt",
    };
    const std::vector<std::pair<std::string, std::string>> forms{
        {"", ""}, {"sudo ", ""}, {"env A=1 ", ""}, {"timeout 60 ", ""}, {"nice -n 5 ", ""}, {"nohup ", " &"},
        {"cd app && ", ""}, {"", " && echo ok"}, {"", " ; echo ok"}, {"", " | tee out.log"}, {"", " # rerun"},
        {"", " 2>&1"}, {"bash -c '", "'"}, {"sh -c \"", "\""}, {"echo \"$(", ")\""}, {"(", ")"},
        {"if true; then ", "; fi"}, {"X=1 ", ""},
    };
    std::vector<std::string> lines;
    for (const auto& command : commands) {
        for (const auto& [before, after] : forms) lines.push_back(before + command + after);
    }
    return lines;
}

// Every risky command of the generated set written so that its words hide:
// quotes inside the program's name, a backslash before it, ${IFS} for a
// blank, code handed to a shell or to eval, a substitution.
std::vector<std::string> disguised_lines() {
    std::vector<std::string> lines;
    for (const std::string& line : generated_lines()) {
        if (line.find_first_of("'\"\\$`;&|()<>#") != std::string::npos || !classify_raw_text(line)) continue;
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos || blank < 2) continue;
        const std::string program = line.substr(0, blank);
        const std::string rest = line.substr(blank);
        std::string ifs = line;
        for (std::size_t at = ifs.find(' '); at != std::string::npos; at = ifs.find(' ', at)) ifs.replace(at, 1, "${IFS}");
        lines.push_back(program.substr(0, 1) + "''" + program.substr(1) + rest);
        lines.push_back("\"" + program.substr(0, 1) + "\"" + program.substr(1) + rest);
        lines.push_back("\\" + line);
        lines.push_back(ifs);
        lines.push_back("bash -c '" + program.substr(0, 1) + "\"\"" + program.substr(1) + rest + "'");
        lines.push_back("eval \"" + program + "\"" + rest);
        lines.push_back("echo $(" + program.substr(0, 1) + "''" + program.substr(1) + rest + ")");
    }
    return lines;
}

// No quoting, escapes, expansions, comments, operators or line breaks.
bool plain(const std::string& line) {
    return line.find_first_of("'\"\\$`;&|()<>#\n") == std::string::npos;
}

struct Tally {
    long total = 0;
    long same = 0;
    std::map<std::string, std::vector<std::string>> changed;  // "old -> new": examples
    std::map<std::string, long> changed_count;
};

void count(Tally& tally, const std::string& line, std::size_t show) {
    ++tally.total;
    const std::optional<std::string> before = classify_raw_text(line);
    const std::optional<std::string> after = assess_command(line).category;
    if (before == after) {
        ++tally.same;
        return;
    }
    const std::string key = before.value_or("none") + " -> " + after.value_or("none");
    ++tally.changed_count[key];
    auto& examples = tally.changed[key];
    if (examples.size() < show) examples.push_back(line);
}

void report(const std::string& title, const Tally& tally) {
    long changed = 0;
    for (const auto& [key, n] : tally.changed_count) changed += n;
    std::cout << title << ": " << tally.total << " lines, " << tally.same << " same, " << changed << " changed\n";
    for (const auto& [key, n] : tally.changed_count) {
        std::cout << "  " << key << ": " << n << "\n";
        for (const auto& example : tally.changed.at(key)) {
            std::string shown = example.substr(0, 160);
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            std::cout << "      " << shown << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t show = 0;
    bool generated = true;
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--show" && i + 1 < argc) {
            show = static_cast<std::size_t>(std::stoul(argv[++i]));
        } else if (arg == "--no-generated") {
            generated = false;
        } else {
            roots.emplace_back(arg);
        }
    }
    Tally plain_real, formed_real, plain_generated, formed_generated;
    long files = 0;
    for (const fs::path& root : roots) {
        std::vector<fs::path> paths;
        std::error_code ec;
        if (fs::is_directory(root, ec)) {
            for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec) break;
                if (it->is_regular_file(ec) && it->file_size(ec) < 512 * 1024) paths.push_back(it->path());
            }
        } else {
            paths.push_back(root);
        }
        for (const fs::path& path : paths) {
            if (!is_script(path)) continue;
            ++files;
            for (const std::string& line : command_lines(path)) count(plain(line) ? plain_real : formed_real, line, show);
        }
    }
    if (generated) {
        for (const std::string& line : generated_lines()) {
            count(plain(line) ? plain_generated : formed_generated, line, show);
        }
    }
    long disguised = 0, caught_before = 0, caught_now = 0;
    if (generated) {
        for (const std::string& line : disguised_lines()) {
            ++disguised;
            caught_before += classify_raw_text(line).has_value();
            caught_now += assess_command(line).category.has_value();
        }
    }
    std::cout << "scripts read: " << files << "\n";
    report("real, plain", plain_real);
    report("real, with quoting, expansions, comments or operators", formed_real);
    if (generated) {
        report("generated, plain", plain_generated);
        report("generated, with forms", formed_generated);
        std::cout << "generated risky commands in disguise: " << disguised << " lines, risky before " << caught_before
                  << ", risky now " << caught_now << "\n";
    }
    return 0;
}
