/*
 * Judges a shell command line and names the riskiest category it falls into, if there is one. The
 * lexer splits the line and calls back for each simple command; wrappers are peeled off, the
 * program and its words are matched against one pattern table, and the line as rendered by the
 * lexer is then matched against another. Code found inside a command, such as the text after sh -c
 * or eval, goes back through the same path one level deeper. Findings gather in a bit mask whose
 * lowest set bit decides the answer. Two smaller entry points list the commands a line runs and
 * classify raw text without lexing.
 */
#include "workspace/command_risk.h"

#include "core/regex.h"
#include "core/text.h"
#include "workspace/command_runner.h"
#include "workspace/shell_lexer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <utility>
#include <vector>

namespace brenvik {

namespace {

constexpr unsigned CI = Regex::CASELESS;
constexpr std::size_t CATEGORY_COUNT = CommandRunner::RISKY_CATEGORIES.size();
// Positions in RISKY_CATEGORIES serve both as bit numbers in the mask and as ranks, lower being
// reported first. The asserts pin these two; the tables below write their positions as plain
// numbers, so reordering the list means renumbering them too.
constexpr std::size_t DESTRUCTIVE = 0;
constexpr std::size_t NETWORK = 5;
static_assert(CommandRunner::RISKY_CATEGORIES[DESTRUCTIVE] == "destructive");
static_assert(CommandRunner::RISKY_CATEGORIES[NETWORK] == "network");

// Plain literals, so that the tables can be written as nested braces; compile() turns them into
// Regex objects.
struct PatternSpec {
    const char* pattern;
    unsigned flags;
};

struct CategoryPatterns {
    // Position in RISKY_CATEGORIES, not in the table: a table may skip categories, as
    // command_table() does.
    std::size_t category;
    std::vector<Regex> patterns;
};

using SpecTable = std::vector<std::pair<std::size_t, std::vector<PatternSpec>>>;

// Keeps the order of the specs. That order matters to classify_raw_text(), which returns the
// category of the first pattern that matches.
std::vector<CategoryPatterns> compile(const SpecTable& specs) {
    std::vector<CategoryPatterns> table;
    table.reserve(specs.size());
    for (const auto& [category, patterns] : specs) {
        CategoryPatterns entry{category, {}};
        entry.patterns.reserve(patterns.size());
        for (const auto& spec : patterns) entry.patterns.emplace_back(spec.pattern, spec.flags);
        table.push_back(std::move(entry));
    }
    return table;
}

// The line table: matched on the whole line, in category order; within a
// category the first pattern that matches decides.
//
// Every repeat that could give characters back is possessive, so a pattern
// never backtracks over a long command. Where a pattern looks for a later
// word on the same line, (*SKIP) moves the next attempt past the part already
// scanned: a later start on that line would scan the same characters and
// fail the same way, so the search stays linear.
const std::vector<CategoryPatterns>& line_table() {
    // Compiled on the first call and kept until the process exits, so the returned reference stays
    // valid and later calls cost nothing. The categories stand in ascending order, which makes the
    // first match in classify_raw_text() also the highest ranked one.
    static const std::vector<CategoryPatterns> table = compile({
        {0,  // destructive
         {
             {R"(\brm\s++(?:-[^\srf]++\s++)*+-[^\srf]*+[rf])", CI},
             {R"(\brm\s++[^\n*]*+(*SKIP)\*)", CI},
             {R"(\b(del|erase)\s++/)", CI},
             {R"(\b(rmdir|rd)\s++/s)", CI},
             {R"(\bmkfs\b)", CI},
             {R"(\bformat\b)", CI},
             {R"(\bdd\s++if=)", CI},
             {R"(\btruncate\b)", CI},
             {R"(\bshred\b)", CI},
             {R"(\bgit\s++(?:reset\s++--hard|clean\s++-[a-eg-z]*+f))", CI},
             {R"(\bgit\s++push\s++(?:[^\n-]++|-(?!-force))*+(*SKIP)--force)", CI},
             {R"((^|\s)>\s*+\S)", Regex::MULTILINE},  // output redirection: case-sensitive
             {R"(:\s*+\(\)\s*+\{(?:[^\n}]++|\}(?!\s*+;))*+(*SKIP)\}\s*+;)", CI},
             // Forms the patterns above miss: flags after the operands
             // (rm build -rf), and find deleting what it finds.
             {R"(\brm(?:\h++(?:[^\s;&|)-][^\s;&|)]*+|-[^\s;&|)rf]*+(?![rf])))*+(*SKIP)\h++-[^\s;&|)rf]*+[rf])", CI},
             {R"(\bfind\b(?:[^\n;&|-]++|-(?!delete\b))*+(*SKIP)-delete\b)", CI},
             {R"(\bfind\b(?:[^\n;&|-]++|-(?!exec(?:dir)?\h++(?:sudo\h++)?(?:rm|shred|unlink)\b))*+(*SKIP))"
              R"(-exec(?:dir)?\h++(?:sudo\h++)?(?:rm|shred|unlink)\b)",
              CI},
         }},
        {1,  // install
         {
             {R"(\bpip3?\s++install\b)", CI},
             {R"(\b(npm|pnpm|yarn)\s++(install|add|i)\b)", CI},
             {R"(\bcargo\s++(install|add)\b)", CI},
             {R"(\bgo\s++(install|get)\b)", CI},
             {R"(\b(apt|apt-get|yum|dnf|pacman|apk)\s++(install|add)\b)", CI},
             {R"(\bbrew\s++install\b)", CI},
             {R"(\bpoetry\s++(add|install)\b)", CI},
             {R"(\bgem\s++install\b)", CI},
             {R"(\buv\s++(add|pip\s++install)\b)", CI},
         }},
        {2,  // docker
         {
             {R"(\bdocker(-compose)?\b)", CI},
             {R"(\bpodman\b)", CI},
             {R"(\bkubectl\b)", CI},
             {R"(\bhelm\b)", CI},
             {R"(\bnerdctl\b)", CI},
         }},
        {3,  // deploy
         {
             {R"(\bdeploy\b)", CI},
             {R"(\bpublish\b)", CI},
             {R"(\bterraform\s++(apply|destroy)\b)", CI},
             {R"(\bssh\b)", CI},
             {R"(\bscp\b)", CI},
             {R"(\brsync\b)", CI},
             {R"(\b(vercel|netlify|fly|heroku|gcloud|aws|az)\s++\w)", CI},
             {R"(\bgit\s++push\b(?:(?!\b(?:prod|production|main|master)\b)[^\n])*+(*SKIP))"
              R"(\b(prod|production|main|master)\b)",
              CI},
             {R"(\bansible(-playbook)?\b)", CI},
         }},
        {4,  // wallet
         {
             {R"(\bwallet\b)", CI},
             {R"(\bkeygen\b)", CI},
             {R"(\bprivate[_-]?key\b)", CI},
             {R"(\bseed[_-]?phrase\b)", CI},
             {R"(\bmnemonic\b)", CI},
             {R"(\b(sign|transfer|send)\b(?:(?!\b(?:tx|transaction|coin|token|bvk|sol)\b)[^\n])*+(*SKIP))"
              R"(\b(tx|transaction|coin|token|bvk|sol)\b)",
              CI},
             {R"(\bbrenvik\s++(wallet|buy|otc|transfer)\b)", CI},
         }},
        {5,  // network
         {
             {R"(\b(curl|wget)\b[^|]*+(*SKIP)\|\s*+(sudo\s++)?(ba)?sh\b)", CI},
             {R"(\b(curl|wget)\b[^|]*+(*SKIP)\|\s*+(sudo\s++)?python)", CI},
             {R"(\bcurl\b(?:[^\n|]++|\|(?!\s*+\w++\s++install))*+(*SKIP)\|\s*+\w++\s++install)", CI},
             // A script fetched from the network and run without a pipe:
             // bash <(curl URL), source <(wget -O- URL), sh -c "$(curl URL)".
             {R"(\b(?:(?:ba|z|k|da)?sh|source|python[0-9.]*+)\s++(?:-\S++\s++)*+(?:<\(|"?\$\()\s*+(?:sudo\s++)?)"
              R"((?:curl|wget)\b)",
              CI},
         }},
        {6,  // privilege
         {
             {R"((^|\s)sudo\s)", CI},
             {R"((^|\s)su\s++-)", CI},
             {R"(\bchmod\s++(-R\s++)?0?777\b)", CI},
             {R"(\bchown\s++-R\b)", CI},
             {R"(\bsetcap\b)", CI},
         }},
    });
    return table;
}

// The command table: matched on each simple command as read, written as
// its program's name and its words joined by single blanks, wrappers (sudo,
// env, timeout, …) and git's own options taken off. Every pattern is
// anchored at the program. (The line table is not matched on this text: a
// quoted ">" is a plain word here.)
const std::vector<CategoryPatterns>& command_table() {
    // Catches what word order or wrappers hide from the line table. For example "sudo git -C sub
    // reset -q --hard" arrives here as "git reset -q --hard" and matches the reset pattern, while
    // the line table wants --hard directly after reset.
    static const std::vector<CategoryPatterns> table = compile({
        {0,  // destructive
         {
             // Work in progress thrown away.
             {R"(^git\s++checkout\s++(?:\S++\s++)*?(?:--|-f|--force|\.)(?:\s|$))", CI},
             {R"(^git\s++restore\b(?:(?!.*\s(?:--staged|-S)(?:\s|$))|(?=.*\s(?:--worktree|-W)(?:\s|$))))", CI},
             {R"(^git\s++reset\b.*\s--hard(?:\s|$))", CI},
             {R"(^git\s++clean\b.*\s(?:-[a-z]*f[a-z]*|--force)(?:\s|$))", CI},
             {R"(^git\s++push\b.*\s--force)", CI},
             // Files overwritten, emptied or made unreadable.
             {R"(^dd\b.*\sof=)", CI},
             {R"(^chmod\s++(?:-(?!rwx\s)\S++\s++)*+(?:0++|[ugoa]*+=|[ugoa]*+-rwx)(?:\s|$))", CI},
             {R"(^mv\b.*\s/dev/null(?:\s|$))", CI},
             {R"(^cp\s++(?:-\S++\s++)*+/dev/null\s)", CI},
         }},
        {3,  // deploy, when git's own options come first
         {
             {R"(^git\s++push\b.*\b(?:prod|production|main|master)\b)", CI},
         }},
        {5,  // network: files sent away, a shell handed to a connection
         {
             {R"(^curl\b.*\s(?:-[a-zA-Z]*d|--data(?:-binary|-raw|-urlencode|-ascii)?|--json)(?:\s|=)?@)", CI},
             {R"(^curl\b.*\s(?:-[a-zA-Z]*F|--form)(?:\s|=)?[^\s=]*+=[@<])", CI},
             {R"(^curl\b.*\s(?:-[a-zA-Z]*T|--upload-file)(?:\s|=)?\S)", CI},
             {R"(^wget\b.*\s--(?:post|body)-file(?:\s|=)\S)", CI},
             {R"(^(?:nc|ncat|netcat)\b.*\s(?:-[a-zA-Z]*[ec]|--(?:sh-|lua-)?exec)(?:\s|=|$))", CI},
         }},
    });
    return table;
}

// Calls that make code given on an interpreter's command line risky.
struct CodeTable {
    // Matched on the code as it stands, without any lexing of the language.
    std::vector<CategoryPatterns> calls;
    Regex runs_shell;  // the code starts shell commands: its string literals are read as such
};

const CodeTable& code_table(std::string_view language) {
    // Flags are 0 here, so matching is case-sensitive, unlike the shell tables. The first call
    // compiles the tables of the four languages, whichever one was asked for.
    static const CodeTable python{
        compile({{0,
                  {{R"(\bshutil\s*+\.\s*+rmtree\b)", 0},
                   {R"(\bos\s*+\.\s*+(?:remove|unlink|rmdir|removedirs|truncate)\b)", 0},
                   {R"(\.\s*+(?:unlink|rmdir)\s*+\()", 0}}}}),
        Regex(R"(\b(?:os\s*+\.\s*+(?:system|popen|exec\w*+|spawn\w*+)|subprocess|pty\s*+\.\s*+spawn)\b)")};
    static const CodeTable perl{
        compile({{0, {{R"(\b(?:unlink|rmtree|remove_tree|rmdir|truncate)\b)", 0}}}}),
        Regex(R"(\b(?:system|exec|qx)\b|`)")};
    static const CodeTable node{
        compile({{0,
                  {{R"(\b(?:rmSync|unlinkSync|rmdirSync|truncateSync)\b)", 0},
                   {R"(\bfs(?:\s*+\.\s*+promises)?\s*+\.\s*+(?:rm|unlink|rmdir|truncate)\b)", 0}}}}),
        Regex(R"(\bchild_process\b|\b(?:execSync|execFileSync|spawnSync|exec|execFile|spawn)\s*+\()")};
    static const CodeTable ruby{
        compile({{0,
                  {{R"(\bFileUtils\s*+\.\s*+(?:rm\w*+|remove\w*+)\b)", 0},
                   {R"(\b(?:File|Dir)\s*+\.\s*+(?:delete|unlink|truncate|rmdir)\b)", 0},
                   {R"(\brm_rf?\b)", 0}}}}),
        Regex(R"(\b(?:system|exec|spawn)\b|`|%x|\bIO\s*+\.\s*+popen\b|\bOpen3\b)")};
    if (language == "perl") return perl;
    if (language == "node") return node;
    if (language == "ruby") return ruby;
    // interpreter() yields four names and assess_code() deals with "" beforehand, so "python" is
    // what remains. A new language needs its own branch above, or its code would be matched
    // against Python's table.
    return python;
}

// Programs that run the rest of their words as a command. `with_argument`:
// short options that take the next word; `long_with_argument`: the same for
// long options; `positional`: words before the command that are not options
// (timeout's duration); `stop`: options after which nothing is run.
struct Wrapper {
    // Lower case and without a path, because it is compared with the result of base_name().
    std::string_view name;
    std::string_view with_argument;
    // Names are looked up with a blank on both sides, so the list has to begin and end with one.
    // This keeps "user" from being found inside "other-user".
    std::string_view long_with_argument;
    int positional = 0;
    // NAME=value words may come before the command, as with env.
    bool assignments = false;
    std::string_view stop;
};

// The size must equal the number of rows: a row left over would have an empty name and match a
// word such as "dir/", whose base name is empty.
constexpr std::array<Wrapper, 15> WRAPPERS{{
    {"sudo", "ugpCDrtUTh", " user group prompt close-from chdir role type other-user host ", 0, false, "lvVe"},
    {"doas", "uC", "", 0, false, ""},
    {"env", "uCS", " unset chdir split-string ", 0, true, ""},
    {"command", "", "", 0, false, "vV"},
    {"builtin", "", "", 0, false, ""},
    {"exec", "a", "", 0, false, ""},
    {"nice", "n", " adjustment ", 0, false, ""},
    {"nohup", "", "", 0, false, ""},
    {"timeout", "sk", " signal kill-after ", 1, false, ""},
    {"xargs", "aEILnPsd", " arg-file delimiter max-args max-lines max-procs max-chars eof ", 0, false, ""},
    {"time", "fo", " format output ", 0, false, ""},
    {"stdbuf", "ioe", " input output error ", 0, false, ""},
    {"ionice", "cnp", " class classdata pid ", 0, false, ""},
    {"setsid", "", "", 0, false, ""},
    {"busybox", "", "", 0, false, ""},
}};

// Compared with base names, so /bin/bash counts as bash.
constexpr std::array<std::string_view, 8> SHELLS{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash"};
// Programs whose output, piped into a shell, is code nobody has read.
constexpr std::array<std::string_view, 7> DECODING_ALWAYS{"uudecode", "gunzip", "zcat", "bzcat", "xzcat", "unxz", "rev"};
// These count as decoders only when an option asks for it (see decodes()); otherwise they encode
// or compress.
constexpr std::array<std::string_view, 8> DECODING_WITH_D{"base64", "base32", "basenc", "gzip", "bzip2", "xz", "zstd", "openssl"};
// Piped into a shell or interpreter that reads its code from standard input, their output marks
// the network category.
constexpr std::array<std::string_view, 6> FETCHING{"curl", "wget", "nc", "ncat", "netcat", "socat"};
// What xargs must not be handed: it gets its operands from its input.
constexpr std::array<std::string_view, 4> DELETING{"rm", "unlink", "shred", "truncate"};

// Exact comparison: callers pass a name that base_name() has already lowered and stripped of its
// path.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "/usr/bin/Git" gives "git"; a path that ends in a slash gives an empty name.
std::string base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

// Which interpreter a program name is, when it runs code: "python", "perl",
// "node", "ruby", or "".
std::string interpreter(const std::string& name) {
    // The stem may be followed by digits and dots only: "python3.11" leaves "3.11" and passes,
    // "python-config" does not. A name shorter than the stem already fails the comparison, so the
    // iterator below stays in range.
    const auto versioned = [&name](std::string_view stem) {
        if (name.compare(0, stem.size(), stem) != 0) return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                           [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    };
    if (versioned("python") || versioned("pypy")) return "python";
    if (versioned("perl")) return "perl";
    if (versioned("ruby")) return "ruby";
    // Compared whole, without a version suffix.
    if (name == "node" || name == "nodejs") return "node";
    return {};
}

// The string literals of a piece of code ('…', "…", `…`), at most `limit`.
std::vector<std::string> string_literals(std::string_view code, std::size_t limit = 64) {
    // The limit bounds the work of the caller, which lexes each literal as a command line of its
    // own.
    std::vector<std::string> literals;
    for (std::size_t i = 0; i < code.size() && literals.size() < limit; ++i) {
        const char quote = code[i];
        if (quote != '\'' && quote != '"' && quote != '`') continue;
        std::string literal;
        std::size_t j = i + 1;
        for (; j < code.size() && code[j] != quote; ++j) {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the literal. Escapes are not translated: \n adds an "n".
            if (code[j] == '\\' && j + 1 < code.size()) ++j;
            literal += code[j];
        }
        // A literal that is never closed is dropped and ends the scan.
        if (j >= code.size()) break;
        literals.push_back(std::move(literal));
        // Continues from the closing quote, which the loop then steps over; otherwise it would be
        // taken for the start of a new literal. Triple quotes work out too: '''ls''' gives "",
        // "ls" and "".
        i = j;
    }
    return literals;
}

// The words of one simple command from `begin` on.
struct Span {
    // Not owned: a Span must not outlive the command it points at.
    const shell::SimpleCommand* command;
    std::size_t begin;
    // One past the last word, as an index into the command. It can lie before the command's own
    // end, which lets run_find_actions() cut out the words of one -exec.
    std::size_t end;
    std::size_t size() const { return end - begin; }
    // The index counts from `begin`, so [0] is the first word of the span; it is not checked
    // against `end`.
    shell::Word operator[](std::size_t i) const { return command->word(begin + i); }
};

// The index of the word after a wrapper's options (the command it runs),
// or nullopt when it runs nothing. `code` is told of code the wrapper runs
// itself (env -S).
template <class Code>
std::optional<std::size_t> skip_wrapper(const Wrapper& wrapper, Span words, std::size_t i, Code code) {
    // For "timeout -k 5 10 rm x", -k takes the 5, which moves j from 1 to 3; the 10 uses up the
    // one positional word, and j = 4, "rm", is returned. The result is always beyond `i`, so
    // callers that peel wrapper after wrapper come to an end.
    std::size_t j = i + 1;
    int positional = wrapper.positional;
    while (j < words.size()) {
        const shell::Word w = words[j];
        const std::string_view v = w.value;
        // The test on the first character leaves options such as --unset=X to the code below.
        if (wrapper.assignments && (w.flags & shell::QUOTED) == 0 && !v.empty() &&
            v.find('=') != std::string_view::npos && v.front() != '-' && v.front() != '=') {
            ++j;
            continue;
        }
        // This may be one past the last word; callers compare it with size() before they use it.
        if (v == "--") return j + 1;
        // Empty when the option is the last word, so its argument is then read as empty text.
        const std::string_view next = j + 1 < words.size() ? words[j + 1].value : std::string_view();
        if (v.size() > 1 && v.front() == '-' && v[1] == '-') {
            const std::size_t eq = v.find('=');
            // The name lies between the dashes and the "=", if there is one. "--signal=KILL"
            // carries its argument and is one word; "--signal KILL" makes j move by two.
            const std::string name(v.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
            const bool takes = wrapper.long_with_argument.find(" " + name + " ") != std::string_view::npos;
            // env splits this text into a command of its own, so it is handed over as code; the
            // scan of the remaining words goes on as usual.
            if (wrapper.name == "env" && name == "split-string") code(eq != std::string_view::npos ? v.substr(eq + 1) : next);
            j += (takes && eq == std::string_view::npos) ? 2 : 1;
            continue;
        }
        if (v.size() > 1 && v.front() == '-') {
            bool next_is_argument = false;
            // Letters of a cluster are read from left to right until one takes an argument. "-nu
            // bob" passes n, then u takes the next word; in "-uvic" the u claims the rest, so the
            // v is not mistaken for a stop letter.
            for (std::size_t p = 1; p < v.size(); ++p) {
                // With sudo -l or command -v the words that follow are looked up or listed, not
                // run.
                if (wrapper.stop.find(v[p]) != std::string_view::npos) return std::nullopt;
                if (wrapper.with_argument.find(v[p]) != std::string_view::npos) {
                    const bool glued = p + 1 < v.size();
                    if (wrapper.name == "env" && v[p] == 'S') code(glued ? v.substr(p + 1) : next);
                    next_is_argument = !glued;
                    break;
                }
            }
            j += next_is_argument ? 2 : 1;
            continue;
        }
        // Counted after the options have been ruled out, so options may stand before timeout's
        // duration.
        if (positional > 0) {
            --positional;
            ++j;
            continue;
        }
        return j;
    }
    // The words ran out before a command came, as in "sudo -u bob".
    return std::nullopt;
}

// The pointer refers to the constant table and stays valid; nullptr means the program is no
// wrapper.
const Wrapper* wrapper_named(const std::string& name) {
    const auto it = std::find_if(WRAPPERS.begin(), WRAPPERS.end(), [&name](const Wrapper& w) { return w.name == name; });
    return it == WRAPPERS.end() ? nullptr : &*it;
}

// What a program does with its standard input, for the pipeline check.
enum class Input { DATA, CODE };

// Holds the findings for one command line. The recursion runs from assess_text() through the lexer
// to command() and run(), and from there back to assess_text() with a greater depth. Nested levels
// add to the same mask, so a risk found anywhere inside counts for the whole line.
class Assessor : public shell::Sink {
public:
    // Bit i stands for RISKY_CATEGORIES[i]. Bits are added and not cleared.
    unsigned mask = 0;
    // Turns false as soon as the line, or a piece of code nested in it, cannot be lexed.
    bool readable = true;
    std::string problem;

    void mark(std::size_t category) { mask |= 1u << category; }

    // A whole command line at `depth`.
    void assess_text(std::string_view text, int depth) {
        // The commands are judged by the callbacks while lex() runs. The rendered text is matched
        // afterwards, even if lexing failed, since the patterns may still find further categories.
        const shell::LexResult result = shell::lex(text, *this, depth);
        if (!result.readable) {
            readable = false;
            // The first problem is kept. Nested code is lexed while the outer call is still
            // running, so its problem comes before that of the line around it.
            if (problem.empty()) problem = result.problem;
            // Text that cannot be read is ranked as the worst category, not passed over.
            mark(DESTRUCTIVE);
        }
        match(line_table(), result.rendered);
    }

    // Runs the line table alone. The depth is not needed, because no pipeline state is touched.
    void substitution(std::string_view rendered, int) override { match(line_table(), rendered); }

    void command(const shell::SimpleCommand& command, int depth) override {
        // One slot for each nesting level, so that a command inside nested code does not overwrite
        // what is known about the pipeline around it. The clamp keeps the index inside the array.
        Pipeline& pipe = pipelines_[static_cast<std::size_t>(std::clamp(depth, 0, shell::MAX_NESTING + 1))];
        // A command that is not fed by a pipe starts a new pipeline and must not inherit findings
        // from the one before it.
        if (!command.piped()) pipe = Pipeline{};
        // A copy, because run() may assess nested code, and at the clamped depth that code shares
        // this very slot.
        const Pipeline before = pipe;
        if (command.defines_function()) return;
        // Has to come before the check for an empty command: "> file" has no words and still
        // empties the file.
        check_redirections(command);
        std::size_t k = 0;
        while (k < command.size() && (command.word(k).flags & shell::ASSIGNMENT) != 0) ++k;
        if (k >= command.size()) return;
        Span words{&command, k, command.size()};
        const Outcome outcome = run(words, depth, before, /*via_xargs=*/false);
        // With "bash <<EOF" the here-text is the program. An empty language stands for a shell.
        if (outcome.input == Input::CODE && command.has_here_text()) {
            assess_code(command.here_text(), outcome.language, depth);
        }
        // Recorded after run(), so a command is judged by the stages before it and not by itself.
        // The flags stay set for the rest of the pipeline: in "base64 -d f | tee g | sh" the
        // middle stage does not hide the decoder from the shell.
        pipe.decoded = pipe.decoded || outcome.decodes;
        pipe.fetched = pipe.fetched || outcome.fetches;
        if (outcome.prints) pipe.printed = std::move(*outcome.prints);
    }

private:
    struct Pipeline {
        bool decoded = false;  // an earlier stage decodes hidden data
        bool fetched = false;  // an earlier stage reads from the network
        std::string printed;   // what an earlier echo or printf writes
    };
    // What run() learned about one command for the sake of its pipeline. Risks are not returned
    // here; they go straight into the mask.
    struct Outcome {
        Input input = Input::DATA;
        std::string language;  // of the code read from standard input ("" for a shell)
        bool decodes = false;
        bool fetches = false;
        // nullopt leaves the text of an earlier stage in place, whereas a bare echo yields an
        // empty string and replaces it.
        std::optional<std::string> prints;  // echo and printf: their words
    };

    void match(const std::vector<CategoryPatterns>& table, std::string_view text) {
        for (const auto& entry : table) {
            // A marked category cannot become more marked, so its patterns are skipped. A
            // RegexMatchError from the search is not caught here; it travels up to
            // assess_command().
            if ((mask & (1u << entry.category)) != 0) continue;
            for (const Regex& pattern : entry.patterns) {
                if (pattern.search(text)) {
                    mark(entry.category);
                    break;
                }
            }
        }
    }

    // Code read at `depth` + 1: a shell's command line, or an interpreter's.
    void assess_code(std::string_view code, const std::string& language, int depth) {
        if (language.empty()) {
            assess_text(code, depth + 1);
            return;
        }
        const CodeTable& table = code_table(language);
        match(table.calls, code);
        if (table.runs_shell.search(code)) {
            // A command as one string, or as a list of its words.
            const std::vector<std::string> literals = string_literals(code);
            // The literals are tried one by one and then as one line. In subprocess.run(["rm",
            // "-rf", "build"]) no single literal shows the deletion, but the joined "rm -rf build"
            // matches the line table.
            std::string joined;
            for (const std::string& literal : literals) {
                assess_text(literal, depth + 1);
                joined += (joined.empty() ? "" : " ") + literal;
            }
            // With a single literal the joined text would be the same one again.
            if (literals.size() > 1) assess_text(joined, depth + 1);
        }
    }

    void check_redirections(const shell::SimpleCommand& command) {
        for (std::size_t i = 0; i < command.redirection_count(); ++i) {
            const shell::Redirection r = command.redirection(i);
            const std::string_view target = r.target.value;
            // ">&1" and ">&-" copy or close a descriptor and touch no file; ">&log" writes to a
            // file and counts like ">".
            const bool duplicates =
                r.op == ">&" && !target.empty() &&
                (target == "-" || std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; }));
            const bool truncates = r.op == ">" || r.op == ">|" || r.op == "&>" || (r.op == ">&" && !duplicates);
            // Appending with ">>" keeps what the file holds and is not marked here.
            if (!truncates) continue;
            // Writing to these devices overwrites no stored data.
            const bool harmless = target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr" ||
                                  target == "/dev/tty" || target.substr(0, 8) == "/dev/fd/";
            if (!harmless) mark(DESTRUCTIVE);
        }
    }

    // The words from the program on (`words[0]` is a program, not an assignment).
    Outcome run(Span words, int depth, const Pipeline& before, bool via_xargs) {
        Outcome outcome;
        std::size_t i = 0;
        std::string name;
        // Wrappers may be stacked: in "sudo env A=1 nice rm x" the index goes from 0 to 1, 3 and
        // 4, where "rm" is no wrapper and ends the loop.
        for (;;) {
            if (i >= words.size()) return outcome;
            name = base_name(words[i].value);
            const Wrapper* wrapper = wrapper_named(name);
            if (wrapper == nullptr) break;
            // Stays set for the wrappers that follow, so "xargs sudo rm" is still seen as fed by
            // xargs.
            if (wrapper->name == "xargs") via_xargs = true;
            const std::optional<std::size_t> next =
                skip_wrapper(*wrapper, words, i, [&](std::string_view code) { assess_text(code, depth + 1); });
            // The wrapper runs nothing, so there is no program to judge and the default outcome,
            // plain data, stands.
            if (!next) return outcome;
            i = *next;
        }
        if (name == "for" || name == "select") return outcome;  // a word list, not a command
        // `i` counts from the start of `words`, so it is added to `begin` to give an index into
        // the command. From here on rest[0] is the program.
        const Span rest{words.command, words.begin + i, words.end};
        match(command_table(), command_text(rest, name));
        // The operands come from elsewhere and cannot be seen in the text, so these programs count
        // even without flags. The commands of find's -exec arrive with the same setting.
        if (via_xargs && one_of(name, DELETING)) mark(DESTRUCTIVE);

        if (one_of(name, SHELLS)) {
            run_shell(rest, depth, outcome);
        } else if (name == "trap") {
            // trap CODE SIGNAL…: the code runs later, on the signal or at exit.
            std::size_t j = 1;
            if (j < rest.size() && rest[j].value == "--") ++j;
            // A word must follow the code, since a lone operand sets no code. "trap - INT"
            // restores the default and an option such as -p only prints.
            if (j + 1 < rest.size() && rest[j].value != "-" && rest[j].value.substr(0, 1) != "-") {
                assess_text(rest[j].value, depth + 1);
            }
        } else if (name == "eval") {
            // eval joins its words with blanks before running them, so the same is done here: eval
            // "rm -rf" build has to be read as one line.
            std::string code;
            for (std::size_t j = 1; j < rest.size(); ++j) {
                if (j > 1) code += ' ';
                code += rest[j].value;
            }
            assess_text(code, depth + 1);
        } else if (name == "su") {
            // Looks at each word rather than stopping at the first plain one, because the user's
            // name may come before -c.
            for (std::size_t j = 1; j < rest.size(); ++j) {
                const std::string_view v = rest[j].value;
                if ((v == "-c" || v == "--command" || v == "--session-command") && j + 1 < rest.size()) {
                    assess_text(rest[j + 1].value, depth + 1);
                } else if (v.substr(0, 10) == "--command=") {
                    assess_text(v.substr(10), depth + 1);
                }
            }
        } else if (name == "find") {
            run_find_actions(rest, depth, before);
        } else if (const std::string language = interpreter(name); !language.empty()) {
            run_interpreter(rest, language, depth, outcome);
        }
        // Set whichever branch above ran, because later stages of the pipeline ask for it.
        outcome.decodes = decodes(rest, name);
        outcome.fetches = one_of(name, FETCHING);
        if (name == "echo" || name == "printf") {
            // An approximation of the output: echo's options and printf's format are kept as
            // words, and escapes are not carried out.
            std::string printed;
            for (std::size_t j = 1; j < rest.size(); ++j) {
                if (!printed.empty()) printed += ' ';
                printed += rest[j].value;
            }
            outcome.prints = std::move(printed);
        }
        // The program takes its code from standard input, so what earlier stages produce is what
        // will run. Decoded data cannot be read here and counts as destructive, fetched data
        // counts as network, and text from echo or printf is known and is assessed as code.
        if (outcome.input == Input::CODE) {
            if (before.decoded) mark(DESTRUCTIVE);
            if (before.fetched) mark(NETWORK);
            if (!before.printed.empty()) assess_code(before.printed, outcome.language, depth);
        }
        return outcome;
    }

    // The program's name and words as the command table sees them: quoted
    // text holding blanks stands as one placeholder; git's own options go.
    static std::string command_text(Span words, const std::string& name) {
        // Starts from the base name instead of the word as typed, so that "/usr/bin/git" meets
        // patterns anchored with ^git.
        std::string text = name;
        std::size_t j = 1;
        // Options before git's subcommand would separate the two: "git -C sub push --force"
        // becomes "git push --force". The options listed below take the next word; in the form
        // --git-dir=x the argument is part of the same word.
        if (name == "git") {
            while (j < words.size()) {
                const std::string_view v = words[j].value;
                if (v.empty() || v.front() != '-') break;
                const bool takes = v == "-C" || v == "-c" || v == "--git-dir" || v == "--work-tree" ||
                                   v == "--namespace" || v == "--super-prefix" || v == "--config-env";
                j += takes ? 2 : 1;
            }
        }
        for (; j < words.size(); ++j) {
            const shell::Word w = words[j];
            text += ' ';
            // Without this, a commit message that mentions "reset --hard" would match as if its
            // words were arguments. Quoted words without blanks are kept, because "--force" means
            // the same with or without quotes.
            if ((w.flags & shell::QUOTED) != 0 && has_space(w.value)) {  // a message, not words
                text += shell::QUOTED_TEXT;
            } else {
                text += w.value;
            }
        }
        return text;
    }

    void run_shell(Span words, int depth, Outcome& outcome) {
        // Remembered instead of acted on at once, because the code is the first word after the
        // options and not always the one next to -c: in "bash -c -x 'ls'" another option stands
        // between them.
        bool code_follows = false;
        bool from_input = false;
        std::size_t j = 1;
        while (j < words.size()) {
            const std::string_view v = words[j].value;
            if (v == "--" || v == "-") {
                from_input = v == "-";
                ++j;
                break;
            }
            if (v.size() > 1 && (v.front() == '-' || v.front() == '+')) {
                // Long options are handled first, since the letters in a name such as --norc must
                // not be read as short options.
                if (v.substr(0, 2) == "--") {
                    j += (v == "--rcfile" || v == "--init-file") ? 2 : 1;
                    continue;
                }
                code_follows = code_follows || v.find('c') != std::string_view::npos;
                from_input = from_input || v.find('s') != std::string_view::npos;
                // -o takes the name of a setting from the next word, as in "bash -eo pipefail -c
                // CODE".
                j += v.find('o') != std::string_view::npos ? 2 : 1;
                continue;
            }
            break;
        }
        if (code_follows) {
            // Just this one word is code; the words after it become the parameters of that code.
            if (j < words.size()) assess_text(words[j].value, depth + 1);
            return;
        }
        // With no word left, as in "… | bash -x", the shell takes its commands from standard
        // input. The caller then looks at the pipeline and the here-text.
        if (j >= words.size() || from_input) outcome.input = Input::CODE;
    }

    void run_interpreter(Span words, const std::string& language, int depth, Outcome& outcome) {
        // The options that take code, and those that take some other argument.
        const std::string_view code_letters = language == "python" ? "c"
                                              : language == "perl" ? "eE"
                                              : language == "node" ? "ep"
                                                                   : "e";
        const std::string_view argument_letters = language == "python" ? "WXQ"
                                                  : language == "perl" ? "MmIdDxlF0i"
                                                  : language == "node" ? "r"
                                                                       : "rICEFx";
        for (std::size_t j = 1; j < words.size(); ++j) {
            const std::string_view v = words[j].value;
            const std::string_view next = j + 1 < words.size() ? words[j + 1].value : std::string_view();
            if (language == "node" && (v == "--eval" || v == "--print")) {
                assess_code(next, language, depth);
                return;
            }
            if (language == "node" && (v.substr(0, 7) == "--eval=" || v.substr(0, 8) == "--print=")) {
                // Cuts at the first "=", so further ones stay part of the code.
                assess_code(v.substr(v.find('=') + 1), language, depth);
                return;
            }
            if (v == "-") {
                outcome.input = Input::CODE;
                outcome.language = language;
                return;
            }
            if (language == "python" && v == "-m") return;  // runs a module
            if (v.size() > 1 && v.front() == '-' && v[1] != '-') {
                for (std::size_t p = 1; p < v.size(); ++p) {
                    const bool glued = p + 1 < v.size();
                    if (code_letters.find(v[p]) != std::string_view::npos) {
                        // In "perl -ne CODE" the n is passed over and e ends the cluster, so the
                        // code is the next word; in "python -cCODE" it is the rest of the same
                        // word.
                        assess_code(glued ? v.substr(p + 1) : next, language, depth);
                        return;
                    }
                    if (argument_letters.find(v[p]) != std::string_view::npos) {
                        if (!glued) ++j;
                        break;
                    }
                }
                continue;
            }
            if (v.size() > 1 && v.front() == '-') {
                // These take the next word, which would otherwise be mistaken for the script and
                // end the scan.
                if (language == "node" && (v == "--require" || v == "--import" || v == "--loader")) ++j;
                continue;
            }
            return;  // a script file
        }
        // No code, module or script was named, so the interpreter reads its program from standard
        // input, as in "… | python3 -u".
        outcome.input = Input::CODE;
        outcome.language = language;
    }

    // find … -exec COMMAND … ; runs COMMAND for each file found.
    void run_find_actions(Span words, int depth, const Pipeline& before) {
        for (std::size_t j = 1; j < words.size(); ++j) {
            const std::string_view v = words[j].value;
            if (v != "-exec" && v != "-execdir" && v != "-ok" && v != "-okdir") continue;
            std::size_t end = j + 1;
            while (end < words.size() && words[end].value != ";" && words[end].value != "+") ++end;
            // Keeps the depth and the pipeline of the find itself. The last argument treats the
            // command as fed by xargs, because the file names come from find: "-exec rm {} +" is
            // destructive without any flag. An -exec with nothing after it is skipped.
            if (end > j + 1) run(Span{words.command, words.begin + j + 1, words.begin + end}, depth, before, true);
            // Goes on after the terminator, so a second -exec in the same find is looked at as
            // well.
            j = end;
        }
    }

    static bool decodes(Span words, const std::string& name) {
        if (one_of(name, DECODING_ALWAYS)) return true;
        const bool d_flag = one_of(name, DECODING_WITH_D);
        const bool xxd = name == "xxd";
        if (!d_flag && !xxd) return false;
        for (std::size_t j = 1; j < words.size(); ++j) {
            const std::string_view v = words[j].value;
            if (v == "--decode" || v == "--decompress" || v == "--revert") return true;
            if (v.size() > 1 && v.front() == '-' && v[1] != '-') {
                if (xxd && v.find('r') != std::string_view::npos) return true;
                // Covers clusters such as gzip -dc and the capital form base64 -D.
                if (d_flag && (v.find('d') != std::string_view::npos || v.find('D') != std::string_view::npos)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Slots 0 to MAX_NESTING + 1, the range command() clamps to; the two have to change together.
    std::array<Pipeline, shell::MAX_NESTING + 2> pipelines_{};
};

// Collects the commands a line runs, from their program on.
class CommandsRun : public shell::Sink {
public:
    // Each collected command is cut off after this many words, the program included.
    explicit CommandsRun(std::size_t max_words) : max_words_(max_words) {}
    std::vector<std::vector<std::string>> commands;

    void command(const shell::SimpleCommand& command, int) override {
        // The cap bounds the memory a very long line can use; further commands are dropped
        // silently.
        if (command.defines_function() || commands.size() >= 10000) return;
        std::size_t i = 0;
        while (i < command.size() && (command.word(i).flags & shell::ASSIGNMENT) != 0) ++i;
        // Starts at word 0 and not at the program, so here `i` is an index into the whole command.
        const Span words{&command, 0, command.size()};
        while (i < words.size()) {
            const Wrapper* wrapper = wrapper_named(base_name(words[i].value));
            if (wrapper == nullptr) break;
            // The callback does nothing, so the text given to env -S is not listed as a command.
            const std::optional<std::size_t> next = skip_wrapper(*wrapper, words, i, [](std::string_view) {});
            // "command -v git" runs nothing and leaves no entry.
            if (!next) return;
            i = *next;
        }
        if (i >= words.size()) return;
        std::vector<std::string> run;
        // The words are copied as written, path and case included, because the list outlives the
        // command.
        for (; i < words.size() && run.size() < max_words_; ++i) run.emplace_back(words[i].value);
        commands.push_back(std::move(run));
    }

private:
    std::size_t max_words_;
};

}  // namespace

std::vector<std::vector<std::string>> commands_run(std::string_view line, std::size_t max_words) {
    CommandsRun collect(max_words);
    // The result is not looked at: a line that cannot be lexed yields the commands reported up to
    // that point. Code in quotes, as after sh -c, stays a word of the sh command.
    shell::lex(line, collect);
    // The move is written out because returning a member of a local object would copy it.
    return std::move(collect.commands);
}

// True for programs whose arguments or input are themselves commands or code, so that the
// program's name alone does not tell what will run. A path and upper-case letters are accepted, as
// in "/bin/bash".
bool runs_given_commands(std::string_view program) {
    const std::string name = base_name(program);
    return wrapper_named(name) != nullptr || one_of(name, SHELLS) || !interpreter(name).empty() || name == "eval" ||
           name == "trap" || name == "su" || name == "exec" || name == "source" || name == ".";
}

CommandRisk assess_command(std::string_view command) {
    CommandRisk risk;
    const std::string_view text = trim_ascii(command);
    // Blank input returns the default result, without a category from this function.
    if (text.empty()) return risk;
    Assessor assessor;
    try {
        assessor.assess_text(text, 0);
    } catch (const RegexMatchError&) {
        // A command that could not be checked is treated as the worst case.
        assessor.mark(DESTRUCTIVE);
    }
    // Marks set before a failed match are kept, so these fields describe what had been read until
    // then.
    risk.readable = assessor.readable;
    risk.problem = assessor.problem;
    // The lowest set bit wins and the others are not reported. "sudo curl u | sh" sets bit 5 for
    // network and bit 6 for privilege, a mask of 96, and the answer is "network".
    for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
        if ((assessor.mask & (1u << i)) != 0) {
            risk.category = std::string(CommandRunner::RISKY_CATEGORIES[i]);
            break;
        }
    }
    return risk;
}

namespace detail {

// Matches the text as typed, without the lexer, so a ">" inside quotes counts like a redirection.
// Commands hidden by wrappers or nested code are not unfolded here.
std::optional<std::string> classify_raw_text(std::string_view command) {
    const std::string_view text = trim_ascii(command);
    if (text.empty()) return std::nullopt;
    for (const auto& entry : line_table()) {
        for (const Regex& pattern : entry.patterns) {
            try {
                if (pattern.search(text)) return std::string(CommandRunner::RISKY_CATEGORIES[entry.category]);
            } catch (const RegexMatchError&) {
                // A failed match ends the search at once and gives the first category, the same
                // worst case that assess_command() assumes.
                return std::string(CommandRunner::RISKY_CATEGORIES.front());
            }
        }
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace brenvik
