#pragma once
// Reads a command line the way the shell does, far enough to tell what it
// runs: quotes, backslashes, $'…' escapes, ${IFS} word splitting, comments,
// line continuations, operators (; & && || | newlines, subshells, case
// branches), redirections, here-documents, and the bodies of $(…), `…`,
// <(…) and >(…), which are read as command lines of their own. Variables are
// not expanded and globs not matched: a word keeps them as written.
//
// The lexer reports every simple command it finds (those inside
// substitutions too) to a sink, and writes out the line as the risk patterns
// see it: each word in its shell reading, comments and here-document bodies
// left out, and quoted text that holds blanks or operator characters
// replaced by QUOTED_TEXT, so that a word inside a message never counts as a
// command, nor a quoted ">" as a redirection. A line without quotes, escapes,
// comments or substitutions comes out unchanged.
//
// Linear in the length of the text; the nesting of substitutions is bounded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::shell {

// Deeper nesting of substitutions (or of code handed to a shell) than this
// makes a command unreadable.
inline constexpr int MAX_NESTING = 8;
// What stands in the rendered line for quoted text holding blanks or operators.
inline constexpr std::string_view QUOTED_TEXT = "\"\xE2\x80\xA6\"";

enum WordFlag : unsigned {
    QUOTED = 1u,        // some of it was quoted or escaped
    EXPANDS = 2u,       // holds $name, ${…}, $((…)) or a substitution
    SUBSTITUTES = 4u,   // holds $(…), `…`, <(…) or >(…)
    ASSIGNMENT = 8u,    // NAME=value in front of a command
};

struct Word {
    // The word as the program receives it, except that expansions stay as
    // written ("$HOME", "$(date)").
    std::string_view value;
    unsigned flags = 0;
    bool plain() const { return flags == 0; }
};

struct Redirection {
    std::string_view op;  // ">", ">>", ">|", "&>", "&>>", "<", "<>", ">&", "<&", "<<", "<<-", "<<<"
    int fd = -1;          // the number written before the operator, or -1
    Word target;          // the file, the descriptor ("2", "-"), the here-document's end word
};

class Lexer;

// One simple command: its words (reserved words such as `then` or `!`
// dropped), redirections, and the text it reads from a here-document or a
// here-string, if any. Valid only during the sink's call.
class SimpleCommand {
public:
    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    Word word(std::size_t i) const;
    std::size_t redirection_count() const { return redirections_.size(); }
    Redirection redirection(std::size_t i) const;
    const std::string& here_text() const { return here_text_; }
    bool has_here_text() const { return has_here_text_; }
    // Its standard input comes from the command before it in a pipeline.
    bool piped() const { return piped_; }
    // A `name () …` function definition; its body comes as commands of its own.
    bool defines_function() const { return function_; }

private:
    friend class Lexer;
    struct Ref {
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
        unsigned flags = 0;
    };
    struct RedirectionRef {
        std::string_view op;
        int fd = -1;
        Ref target;
    };
    const std::string* arena_ = nullptr;
    std::vector<Ref> words_;
    std::vector<RedirectionRef> redirections_;
    std::string here_text_;
    bool has_here_text_ = false;
    bool piped_ = false;
    bool function_ = false;
};

class Sink {
public:
    virtual ~Sink() = default;
    // `depth`: 0 for the line itself, one more per substitution around it.
    virtual void command(const SimpleCommand& command, int depth) = 0;
    // The rendered text of each substitution's body, a line of its own.
    virtual void substitution(std::string_view /*rendered*/, int /*depth*/) {}
};

struct LexResult {
    std::string rendered;  // the line as the risk patterns see it
    bool readable = true;
    std::string problem;   // why it cannot be read ("an unclosed single quote")
};

// Reads `text`; `depth` is the nesting it already sits in (code handed to
// `sh -c` inside a line of depth 0 is read at depth 1).
LexResult lex(std::string_view text, Sink& sink, int depth = 0);

// The value of every word of every command in the text, substitutions
// included, at most `limit` of them.
std::vector<std::string> all_words(std::string_view text, std::size_t limit = 20000);

}  // namespace brenvik::shell
