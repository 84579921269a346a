// The shell reading of command lines: words, redirections and here-texts as
// the shell would hand them to programs, and the rendered line the risk
// patterns are matched on.

#include "workspace/shell_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvik::shell {
namespace {

// Each command as "word|word|…", redirections as " op(target)", a here-text
// as " <<[text]", a piped command with a leading "| ".
struct Collect : Sink {
    // Kept in the order the lexer reports them, which the tests compare too: for "echo $(date)"
    // the inner ">date" is expected before the "echo|$(date)" that contains it.
    std::vector<std::string> commands;
    void command(const SimpleCommand& command, int depth) override {
        // One '>' per level of substitution, so depth 0 adds nothing. A redirection can't be
        // mistaken for it, because its operator follows a space.
        std::string line = std::string(static_cast<std::size_t>(depth), '>');
        // The mark goes on the command that reads from the pipe: in "e | f |& g" the first stays
        // plain, while f and g get it.
        if (command.piped()) line += "| ";
        if (command.defines_function()) line += "fn ";
        for (std::size_t i = 0; i < command.size(); ++i) {
            // A word that itself contains '|' looks like two words in this form, so cases need
            // words where that doesn't matter.
            if (i > 0) line += '|';
            line += command.word(i).value;
        }
        for (std::size_t i = 0; i < command.redirection_count(); ++i) {
            const Redirection r = command.redirection(i);
            // A negative fd means no descriptor number was written: "2>&1" becomes " 2>&(1)",
            // while ">out.log" becomes " >(out.log)".
            line += " " + (r.fd >= 0 ? std::to_string(r.fd) : std::string()) + std::string(r.op) + "(" +
                    std::string(r.target.value) + ")";
        }
        if (command.has_here_text()) line += " <<[" + command.here_text() + "]";
        commands.push_back(line);
    }
};

// Lexes a line that is meant to be readable and returns its commands as Collect writes them.
// Callers that also need the rendered line pass a result pointer.
std::vector<std::string> read(const std::string& text, LexResult* result = nullptr) {
    Collect collect;
    LexResult lexed = lex(text, collect);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failure the commands collected so far are still returned and compared.
    EXPECT_TRUE(lexed.readable) << text << ": " << lexed.problem;
    if (result != nullptr) *result = lexed;
    return collect.commands;
}

using Commands = std::vector<std::string>;

// Unquoted $IFS is expected to split words, while other variables stay as written. Keywords such
// as if, then and fi vanish, but a for header stays as a command of its own, and leading
// assignments stay as words of theirs.
TEST(ShellLexer, WordsAsTheProgramReceivesThem) {
    const struct {
        std::string text;
        Commands commands;
    } cases[] = {
        {"ls -la", {"ls|-la"}},
        {"r''m -rf \"my dir\" 'a b'", {"rm|-rf|my dir|a b"}},
        {"\\rm x\\ y", {"rm|x y"}},
        {"rm${IFS}-rf$IFS/tmp/x", {"rm|-rf|/tmp/x"}},
        {"$'\\x72m' $'a\\tb' $'\\u00e9'", {"rm|a\tb|\xC3\xA9"}},
        {"echo \"a\\\"b\\$c\" 'it''s'", {"echo|a\"b$c|its"}},
        {"echo $HOME ${USER:-x} $1 $?", {"echo|$HOME|${USER:-x}|$1|$?"}},
        {"rm \\\n  -rf x", {"rm|-rf|x"}},
        {"X=1 Y='a b' make all", {"X=1|Y=a b|make|all"}},
        // Operators, pipes, subshells and groups.
        {"a && b || c; d & e | f |& g", {"a", "b", "c", "d", "e", "| f", "| g"}},
        {"(cd src && make) | tee log", {"cd|src", "make", "| tee|log"}},
        {"if true; then rm -f x; elif false; then :; else echo; fi", {"true", "rm|-f|x", "false", ":", "echo"}},
        {"for f in a b; do echo $f; done", {"for|f|in|a|b", "echo|$f"}},
        {"case $x in a|b) echo a;; (*) echo other;; esac; ls", {"echo|a", "echo|other", "ls"}},
        {"f() { echo hi; }; f", {"fn f", "echo|hi", "f"}},
        {"[[ $a > $b ]] && ls", {"[[|$a|$b|]]", "ls"}},  // > compares here
        {"(( n > 3 )) && ls", {"ls"}},
        {"echo a # rm -rf /\nls", {"echo|a", "ls"}},
        {"echo a#b", {"echo|a#b"}},
        // Redirections, with and without a descriptor number.
        {"make 2>/dev/null >out.log 2>&1 <in &>all", {"make 2>(/dev/null) >(out.log) 2>&(1) <(in) &>(all)"}},
        {"echo>x", {"echo >(x)"}},
        {"cat < <(ls)", {">ls", "cat <(<(ls))"}},
        // Substitutions are read as command lines of their own, one level down.
        {"echo $(date) `whoami` \"$(id -u)\"", {">date", ">whoami", ">id|-u", "echo|$(date)|`whoami`|$(id -u)"}},
        {"diff <(sort a) >(wc -l)", {">sort|a", ">wc|-l", "diff|<(sort a)|>(wc -l)"}},
        {"echo $( (cd x; pwd) )", {">cd|x", ">pwd", "echo|$( (cd x; pwd) )"}},
        {"echo $(( $(id -u) + 1 ))", {">id|-u", "echo|$(( $(id -u) + 1 ))"}},
        {"echo $(case x in a) echo a;; esac)", {">echo|a", "echo|$(case x in a) echo a;; esac)"}},
        // Here-documents and here-strings: their text goes to the command.
        {"cat <<EOF | sh\nrm -rf x\nit's\nEOF\nls", {"cat <<(EOF) <<[rm -rf x\nit's\n]", "| sh", "ls"}},
        {"cat <<-'E'\n\tbody $(x)\n\tE", {"cat <<-(E) <<[\tbody $(x)\n]"}},
        {"cat <<E\n$(whoami)\nE", {">whoami", "cat <<(E) <<[$(whoami)\n]"}},
        {"sh <<< 'rm -rf x'", {"sh <<<(rm -rf x) <<[rm -rf x]"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.commands) << c.text;
    }
}

TEST(ShellLexer, RenderedLineHidesQuotedTextAndComments) {
    // Held as a std::string so that the literals in the table can be joined to it with +.
    const std::string q(QUOTED_TEXT);
    const struct {
        std::string text;
        // Empty stands for "same as text", so this table can't express a line that should render
        // to nothing.
        std::string rendered;
    } cases[] = {
        // Nothing to read differently: the line comes out as it went in.
        {"cd src && make -j4 2>/dev/null | tee log; echo done > status.txt", ""},
        {":(){ :|:& };:", ""},
        {"r''m -rf x", "rm -rf x"},
        {"rm${IFS}-rf x", "rm -rf x"},
        {"git commit -m \"deploy the fix\" -m 'x'", "git commit -m " + q + " -m x"},
        {"echo \"run $(rm -rf x) now\"", "echo " + q + "$(rm -rf x)" + q},
        {"ls # docker", "ls "},
        {"cat <<EOF\ndeploy\nEOF\nls", "cat <<EOF\nls"},
        {"sh -c `curl -s x`", "sh -c $(curl -s x)"},
    };
    for (const auto& c : cases) {
        LexResult result;
        // Called for the result it fills in and for its check that the line is readable; the
        // returned commands aren't needed.
        read(c.text, &result);
        EXPECT_EQ(result.rendered, c.rendered.empty() ? c.text : c.rendered) << c.text;
    }
}

TEST(ShellLexer, UnreadableLines) {
    std::string deep = "echo ";
    // The bound is inclusive, so this opens MAX_NESTING + 1 substitutions, one too many. With the
    // limit of 8 named in the expected message that makes nine, closed by nine parentheses on the
    // next line.
    for (int i = 0; i <= MAX_NESTING; ++i) deep += "$(echo ";
    deep += "x" + std::string(static_cast<std::size_t>(MAX_NESTING) + 1, ')');
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"echo 'open", "an unclosed single quote"},
        {"echo \"open", "an unclosed double quote"},
        {"echo $'open", "an unclosed $' quote"},
        {"echo $(open", "an unclosed $("},
        {"echo `open", "an unclosed backquote"},
        {"echo ${open", "an unclosed ${"},
        {"echo $(( 1 + 2 )", "an unclosed $(("},
        {"ls >", "a redirection without a target"},
        {deep, "substitutions nested more than 8 deep"},
    };
    for (const auto& c : cases) {
        Collect collect;
        // Calls lex directly because read would report a failure for each of these lines.
        const LexResult result = lex(c.text, collect);
        EXPECT_FALSE(result.readable) << c.text;
        EXPECT_EQ(result.problem, c.problem) << c.text;
    }
    // Eight levels are still read.
    deep.replace(deep.find("$(echo "), 7, "");
    // The replacement above took out one seven-character "$(echo ", so one closing parenthesis has
    // to go as well, or the line would fail as unclosed instead of testing the limit.
    deep.pop_back();
    Collect collect;
    EXPECT_TRUE(lex(deep, collect).readable);
    // One command per remaining level plus the outermost echo: 8 + 1 = 9 at a limit of 8.
    EXPECT_EQ(collect.commands.size(), static_cast<std::size_t>(MAX_NESTING) + 1);
}

TEST(ShellLexer, AllWordsIncludeSubstitutionsAndTargets) {
    // The order isn't that of the text. Words inside the substitution come first, then the words
    // of the command holding it, then its redirection target, so out.txt ends up last although
    // "$(cat list)" is written after it.
    EXPECT_EQ(all_words("./run.sh && make -f build/Makefile > out.txt $(cat list)"),
              (std::vector<std::string>{"cat", "list", "./run.sh", "make", "-f", "build/Makefile", "$(cat list)",
                                        "out.txt"}));
    // The second argument caps the number of words, keeping the earliest ones.
    EXPECT_EQ(all_words("a b c d", 2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace brenvik::shell
