#pragma once
// The risk category of a command line. The line is read the way the shell
// reads it (workspace/shell_lexer.h), so that quoting, escapes, ${IFS},
// comments and substitutions neither hide a risky command nor make a
// harmless one look risky; then the pattern tables below decide, on the
// line as read and on each simple command with its wrappers (sudo, env,
// timeout, xargs, …) taken off. Code handed to a shell (sh -c, eval, a
// here-document) is read the same way, one level deeper; code given to an
// interpreter on its command line (python -c, perl -e, node -e, ruby -e) is
// matched on the calls it makes. A line that cannot be read counts as
// destructive, and so does one whose check could not be finished.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct CommandRisk {
    std::optional<std::string> category;  // one of RISKY_CATEGORIES, or none
    bool readable = true;                 // false: unbalanced quotes, nesting too deep, …
    std::string problem;                  // why it could not be read
};

// Pure and thread-safe.
CommandRisk assess_command(std::string_view command);

// The simple commands of a line, substitutions included, each from its
// program on (wrappers such as sudo, env or timeout taken off), with at most
// `max_words` words.
std::vector<std::vector<std::string>> commands_run(std::string_view line, std::size_t max_words = 16);

// Whether a program runs whatever command or code it is given: shells,
// interpreters, wrappers (sudo, env, xargs, …), eval, source.
bool runs_given_commands(std::string_view program);

namespace detail {
// The plain reading this system had before the shell lexer: the pattern
// table over the raw text, without the patterns that only make sense on a
// command as read. Kept so that the two can be compared on real commands.
std::optional<std::string> classify_raw_text(std::string_view command);
}  // namespace detail

}  // namespace brenvik
