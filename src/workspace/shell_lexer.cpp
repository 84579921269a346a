/*
 * Reads shell text in one pass, without running it, and hands a Sink the simple commands it holds
 * and the bodies of its substitutions. `lex` starts a Lexer whose `run` loop calls `step` for each
 * word or operator. Word values go into one arena per line and commands hold offsets into it; a
 * rendered line is built alongside. Commands queue until the line ends, so that here-documents can
 * still be attached, and then `flush_line` passes them on. A substitution is read by a nested
 * Lexer with the same sink, so inner commands arrive before the line around them. The first
 * problem stops the reading.
 */
#include "workspace/shell_lexer.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

namespace brenvik::shell {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Characters that end an unquoted word.
bool is_meta(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
           c == '<' || c == '>';
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Quoted text that would read as more than one word, or as an operator,
// if it stood unquoted in the rendered line.
bool must_hide(std::string_view text) {
    // This decides only how a quoted run is shown in the rendered line; the word's value keeps the
    // real text.
    for (const char c : text) {
        if (is_space(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')') {
            return true;
        }
    }
    return false;
}

// Words that open or close a compound command; at the start of a command
// they are not the program that runs.
bool is_reserved(std::string_view word) {
    // "case" is missing because `take_word` must open a stage for it, and "for" because `step`
    // looks for it as a word before "((".
    static constexpr std::array<std::string_view, 14> reserved{"!",  "{",    "}",    "then",  "else",  "elif", "if",
                                                               "do", "done", "fi",   "while", "until", "function", "esac"};
    for (const std::string_view r : reserved) {
        if (word == r) return true;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The view points into the lexer's arena, which `flush_line` sets just before the sink is called
// and clears afterwards: a sink that keeps a word must copy it. An index out of range throws.
Word SimpleCommand::word(std::size_t i) const {
    const Ref& ref = words_.at(i);
    return Word{std::string_view(*arena_).substr(ref.begin, ref.length), ref.flags};
}

Redirection SimpleCommand::redirection(std::size_t i) const {
    const RedirectionRef& ref = redirections_.at(i);
    return Redirection{ref.op, ref.fd,
                       Word{std::string_view(*arena_).substr(ref.target.begin, ref.target.length), ref.target.flags}};
}

// One level of reading: the line itself, or the body of one substitution.
// A body is read by a lexer of its own over the same text (for $(…) and
// <(…)) or over the unescaped body (for backquotes), one level deeper.
class Lexer {
public:
    // With `until_paren` the lexer starts inside a longer text and stops at the `)` that closes
    // the body; without it, the text is read to its end.
    Lexer(std::string_view src, std::size_t begin, Sink& sink, int depth, bool until_paren)
        : src_(src), pos_(begin), sink_(sink), depth_(depth), until_paren_(until_paren) {}

    // Reads to the end of the text, or past the `)` that closes the body.
    bool run();
    // Reads only the expansions of a here-document's text.
    bool scan_expansions();

    // For a body read in place this is an offset in the caller's own text, just past the closing
    // `)`, where the outer lexer goes on.
    std::size_t pos() const { return pos_; }
    std::string& rendered() { return out_; }
    const std::string& problem() const { return problem_; }

private:
    // DONE leaves the word open for more pieces, SPLIT ends it at an unquoted IFS, and FAILED
    // means `problem_` is set.
    enum class Piece { DONE, SPLIT, FAILED };
    // SUBJECT lasts from "case" to "in", PATTERN up to the `)`, and BODY until `;;` brings back
    // PATTERN or "esac" closes the case.
    enum class CaseStage { SUBJECT, PATTERN, BODY };
    // A here-document is noted when its operator is read, but its body comes only after the line
    // break, so what is needed to read it waits here.
    struct HereDocument {
        std::string end_word;
        bool strip_tabs = false;
        bool expands = true;
        std::size_t command = 0;  // index in the line's queue
    };

    // The first reason is kept, so an outer level cannot replace the one found closest to the
    // trouble. The false result lets callers write `return fail(…)`.
    bool fail(const std::string& why) {
        if (problem_.empty()) problem_ = why;
        return false;
    }
    // Past the end this gives a NUL, which lets the callers look ahead without checking bounds.
    char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
    // The view holds only until the arena next grows or shrinks, so it is used at once or copied.
    std::string_view value_of(const SimpleCommand::Ref& ref) const {
        return std::string_view(arena_).substr(ref.begin, ref.length);
    }
    bool starts(std::string_view token) const { return src_.substr(pos_, token.size()) == token; }

    bool step();
    bool case_pattern_step();
    bool operator_token();
    bool redirection(int fd, std::size_t op_begin);
    // Reads one word at pos_ into the arena; a ${IFS} splits it, and every
    // part is handed to `take`. False on a reading error.
    template <class Take>
    bool read_words(Take take);
    // `run` collects plain and escaped characters until the quoting changes or another kind of
    // piece begins; `flags` gathers what the whole word contained.
    Piece read_piece(std::string& run, bool& run_quoted, unsigned& flags);
    Piece read_dollar(bool quoted, std::string& run, bool& run_quoted, unsigned& flags);
    bool read_double_quoted(unsigned& flags);
    bool read_single_quoted();
    bool read_ansi_c();
    bool read_substitution(std::size_t body_begin, const char* open);
    bool read_backquoted(bool in_double_quotes);
    bool read_braced(bool quoted, std::string& run, bool& split);
    bool read_arithmetic();
    void flush_run(std::string& run, bool& quoted);
    // Text that stands as written: inside quotes it joins the quoted run.
    void literal(bool quoted, std::string& run, std::string_view text) {
        if (quoted) {
            run += text;
        } else {
            // The caller has flushed `run` before an unquoted expansion; otherwise this text would
            // land in front of characters that came earlier.
            arena_ += text;
            out_ += text;
        }
    }
    void take_word(SimpleCommand::Ref ref);
    void end_command();
    bool read_here_documents();
    void flush_line();
    bool in_case() const { return !cases_.empty(); }

    std::string_view src_;
    std::size_t pos_;
    Sink& sink_;
    int depth_;
    bool until_paren_;

    std::string out_;
    std::string problem_;
    std::string arena_;  // the values of this line's words
    // The command still being read; `end_command` moves it to `line_`, where it waits for the line
    // to end.
    SimpleCommand command_;
    std::vector<SimpleCommand> line_;
    std::vector<HereDocument> here_documents_;
    // One entry for each open case, the innermost at the back.
    std::vector<CaseStage> cases_;
    bool command_started_ = false;  // a word other than an assignment was read
    // Set by a pipe and taken over by the next command that holds anything.
    bool pipe_pending_ = false;
    bool in_test_ = false;  // inside [[ … ]], where < and > compare
    // Counts the plain parentheses open at this level, so that their `)` is not taken for the end
    // of a substitution.
    int paren_depth_ = 0;
};

bool Lexer::run() {
    while (pos_ < src_.size()) {
        // Patterns are read apart because their `)` closes no group: in `$(case x in a) b;; esac)`
        // the first `)` ends the pattern and only the last ends the substitution.
        if (in_case() && cases_.back() == CaseStage::PATTERN) {
            if (!case_pattern_step()) return false;
            continue;
        }
        // In `$( (a) )` the first `)` finds a depth of 1 and goes on to `operator_token`; the
        // second finds 0 and ends the body.
        if (until_paren_ && src_[pos_] == ')' && paren_depth_ == 0 && !in_test_) {
            ++pos_;
            end_command();
            flush_line();
            return true;
        }
        if (!step()) return false;
    }
    if (until_paren_) return fail("an unclosed $(");
    // The last line may have no break, so its command is ended and handed over here.
    end_command();
    flush_line();
    return true;
}

// The order of the tests matters: `[[ … ]]` comes before redirections and groups, a process
// substitution before a plain `<`, and `((` before a single parenthesis.
bool Lexer::step() {
    const char c = src_[pos_];
    if (is_blank(c)) {
        out_ += c;
        ++pos_;
        return true;
    }
    if (c == '\\' && at(pos_ + 1) == '\n') {  // a line continuation
        pos_ += 2;
        return true;
    }
    if (c == '\n') {
        // The command must be queued before the bodies are read, since a here-document finds its
        // command by its place in the queue; the line is flushed only once the texts are attached.
        end_command();
        out_ += '\n';
        ++pos_;
        if (!read_here_documents()) return false;
        flush_line();
        return true;
    }
    if (c == '#') {  // a comment: only ever at the start of a word here
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        return true;
    }
    // Comparisons and grouping inside a test are copied to the rendered line only. As operators
    // they would make `[[ a < b ]]` a redirection from "b".
    if (in_test_ && (c == '<' || c == '>' || c == '(' || c == ')' || starts("&&") || starts("||"))) {
        const std::size_t length = (c == '&' || c == '|') ? 2 : 1;
        out_.append(src_.substr(pos_, length));
        pos_ += length;
        return true;
    }
    if ((c == '<' || c == '>') && at(pos_ + 1) == '(') {
        return read_words([this](SimpleCommand::Ref ref) { take_word(ref); });  // process substitution
    }
    // Elsewhere two parentheses are two groups. "for" is the one word that may come before an
    // arithmetic part, as in `for ((i=0;i<3;i++))`.
    if (c == '(' && at(pos_ + 1) == '(' &&
        (!command_started_ || (command_.size() == 1 && value_of(command_.words_.front()) == "for"))) {
        return read_arithmetic();
    }
    if (is_meta(c)) return operator_token();
    // A descriptor number right before a redirection belongs to it.
    std::size_t digits = pos_;
    while (digits < src_.size() && is_digit(src_[digits])) ++digits;
    // Fewer than 8 digits always fit an int, so `std::stoi` cannot throw. `2>err` gives descriptor
    // 2, while the digits of `12a` are read as a word.
    if (digits > pos_ && digits - pos_ < 8 && (at(digits) == '<' || at(digits) == '>')) {
        const int fd = std::stoi(std::string(src_.substr(pos_, digits - pos_)));
        const std::size_t begin = pos_;
        pos_ = digits;
        return redirection(fd, begin);
    }
    const std::size_t before = pos_;
    if (!read_words([this](SimpleCommand::Ref ref) { take_word(ref); })) return false;
    if (pos_ == before) out_ += src_[pos_++];  // never stand still
    return true;
}

bool Lexer::case_pattern_step() {
    const char c = src_[pos_];
    // The optional `(` before a pattern does not raise `paren_depth_`, because its `)` is taken
    // below and never reaches `operator_token`.
    if (is_blank(c) || c == '\n' || c == '(' || c == '|') {
        out_ += c;
        ++pos_;
        return true;
    }
    if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        return true;
    }
    if (c == ')') {
        out_ += c;
        ++pos_;
        cases_.back() = CaseStage::BODY;
        return true;
    }
    if (is_meta(c)) {  // ; & < > where a pattern belongs: not shell, but harmless
        out_ += c;
        ++pos_;
        return true;
    }
    // Pattern words belong to no command, so their values are cut off the arena again; the
    // rendered line keeps them.
    const std::size_t mark = arena_.size();
    bool closed = false;
    const bool ok = read_words([&](SimpleCommand::Ref ref) {
        // Only a bare "esac" closes the case; a quoted one is a pattern like any other.
        if (value_of(ref) == "esac" && ref.flags == 0) closed = true;
    });
    arena_.resize(mark);
    if (closed) cases_.pop_back();
    return ok;
}

// Operators that separate commands end the current one before they are written; redirections stay
// part of it. Blanks and line breaks have been dealt with by `step`.
bool Lexer::operator_token() {
    const char c = src_[pos_];
    const auto emit = [this](std::size_t length) {
        out_.append(src_.substr(pos_, length));
        pos_ += length;
    };
    switch (c) {
        case ';':
            end_command();
            // `end_command` leaves the mark standing when there was no command, so it is cleared
            // here. A line break does not clear it: in `a |` followed by `b` on the next line, `b`
            // is still piped.
            pipe_pending_ = false;
            if (starts(";;&") || starts(";;") || starts(";&")) {
                emit(starts(";;&") ? 3 : 2);
                if (in_case()) cases_.back() = CaseStage::PATTERN;
                return true;
            }
            emit(1);
            return true;
        case '&':
            // Tested before the plain `&`, which would end the command and leave `>` on its own.
            if (starts("&>")) return redirection(-1, pos_);
            end_command();
            pipe_pending_ = false;
            emit(starts("&&") ? 2 : 1);
            return true;
        case '|':
            end_command();
            if (starts("||")) {
                pipe_pending_ = false;
                emit(2);
            } else {
                // Set after `end_command`, so the mark goes to the command on the right. In `a |
                // (b)` the empty command at `(` does not use it up, and `b` gets it.
                pipe_pending_ = true;
                emit(starts("|&") ? 2 : 1);
            }
            return true;
        case '(': {
            std::size_t next = pos_ + 1;
            while (next < src_.size() && is_blank(src_[next])) ++next;
            // One word followed by `(` and `)`, with blanks allowed between them, is a function
            // definition; the command is marked and ended, and the body is read as commands of its
            // own.
            if (command_started_ && command_.size() == 1 && at(next) == ')') {
                command_.function_ = true;  // name () body
                end_command();
                out_.append(src_.substr(pos_, next + 1 - pos_));
                pos_ = next + 1;
                return true;
            }
            end_command();
            ++paren_depth_;
            emit(1);
            return true;
        }
        case ')':
            if (paren_depth_ > 0) --paren_depth_;
            end_command();
            emit(1);
            return true;
        case '<':
        case '>':
            return redirection(-1, pos_);
        default:
            return fail("an unexpected character");
    }
}

bool Lexer::redirection(int fd, std::size_t op_begin) {
    // Candidates are tried in order, so a longer operator stands before its own beginning: with
    // `<<` first, `<<<` would never be found.
    static constexpr std::array<std::string_view, 12> ops{"&>>", "<<<", "<<-", "&>", ">>", ">|", ">&",
                                                          "<<",  "<>",  "<&",  ">",  "<"};
    std::string_view op;
    for (const std::string_view candidate : ops) {
        if (starts(candidate)) {
            op = src_.substr(pos_, candidate.size());
            break;
        }
    }
    if (op.empty()) return fail("an unexpected character");
    pos_ += op.size();
    // Starts at the descriptor's digits when there are any, so `2>` is rendered whole.
    out_.append(src_.substr(op_begin, pos_ - op_begin));
    while (pos_ < src_.size() && is_blank(src_[pos_])) out_ += src_[pos_++];
    const bool substitution = (at(pos_) == '<' || at(pos_) == '>') && at(pos_ + 1) == '(';
    if (pos_ >= src_.size() || (is_meta(src_[pos_]) && !substitution)) return fail("a redirection without a target");
    std::optional<SimpleCommand::Ref> target;
    // The target does not go through `take_word`, so it never becomes an argument or starts the
    // command. If `${IFS}` splits it, the first part is the target.
    if (!read_words([&](SimpleCommand::Ref ref) {
            if (!target) target = ref;
        })) {
        return false;
    }
    // Reached when the word gave no value and had no quotes; the target is then an empty range at
    // the end of the arena.
    if (!target) target = SimpleCommand::Ref{static_cast<std::uint32_t>(arena_.size()), 0, 0};
    command_.redirections_.push_back({op, fd, *target});
    const std::string_view value = value_of(*target);
    if (op == "<<" || op == "<<-") {
        // Any quoting in the end word, as in `<<'EOF'`, turns expansions in the body off.
        // `line_.size()` is the place this command will take once it ends.
        here_documents_.push_back({std::string(value), op == "<<-", (target->flags & QUOTED) == 0, line_.size()});
    } else if (op == "<<<") {
        command_.here_text_ = std::string(value);
        command_.has_here_text_ = true;
    }
    return true;
}

template <class Take>
bool Lexer::read_words(Take take) {
    // An unquoted NAME=… before the command is an assignment.
    bool assignment = false;
    // `A=1 make` flags its first word as an assignment; in `make A=1` the command has started and
    // the same text is a plain argument.
    if (!command_started_ && is_name_start(at(pos_))) {
        std::size_t i = pos_;
        while (i < src_.size() && is_name_char(src_[i])) ++i;
        assignment = at(i) == '=';
    }
    std::uint32_t begin = static_cast<std::uint32_t>(arena_.size());
    unsigned flags = assignment ? ASSIGNMENT : 0u;
    std::string run;  // quoted literal text not yet written out
    bool run_quoted = false;
    bool any = false;
    while (pos_ < src_.size()) {
        const char c = src_[pos_];
        if (is_meta(c)) {
            // `<(` and `>(` belong to a word only at its start; after other characters they end
            // it, as the other metacharacters do.
            if (!((c == '<' || c == '>') && at(pos_ + 1) == '(' && arena_.size() == begin && run.empty())) break;
        }
        any = true;
        const Piece piece = read_piece(run, run_quoted, flags);
        if (piece == Piece::FAILED) return false;
        // `cat${IFS}notes` comes out as the two words "cat" and "notes", rendered with a blank
        // between them. The later parts start with no flags, so they are not taken for
        // assignments.
        if (piece == Piece::SPLIT) {
            flush_run(run, run_quoted);
            if (arena_.size() > begin || (flags & QUOTED) != 0) {
                take(SimpleCommand::Ref{begin, static_cast<std::uint32_t>(arena_.size() - begin), flags});
            }
            out_ += ' ';
            begin = static_cast<std::uint32_t>(arena_.size());
            flags = 0;
            any = false;
        }
    }
    flush_run(run, run_quoted);
    // An empty word counts only if it was quoted: `""` is a real argument, while the nothing after
    // a trailing `${IFS}` is not.
    if (any && (arena_.size() > begin || (flags & QUOTED) != 0)) {
        take(SimpleCommand::Ref{begin, static_cast<std::uint32_t>(arena_.size() - begin), flags});
    }
    return true;
}

void Lexer::flush_run(std::string& run, bool& quoted) {
    if (run.empty()) return;
    arena_ += run;
    // For 'a b' the arena gets the real text and the rendered line QUOTED_TEXT, so a blank or
    // operator from inside quotes cannot look like shell syntax there; 'ab' is shown as it is.
    out_ += quoted && must_hide(run) ? std::string(QUOTED_TEXT) : run;
    run.clear();
    quoted = false;
}

Lexer::Piece Lexer::read_piece(std::string& run, bool& run_quoted, unsigned& flags) {
    const char c = src_[pos_];
    const auto quoted_run = [&](bool quoted) {
        if (run_quoted != quoted) flush_run(run, run_quoted);
        run_quoted = quoted;
    };
    switch (c) {
        case '\'':
            flush_run(run, run_quoted);
            flags |= QUOTED;
            return read_single_quoted() ? Piece::DONE : Piece::FAILED;
        case '"':
            flush_run(run, run_quoted);
            flags |= QUOTED;
            return read_double_quoted(flags) ? Piece::DONE : Piece::FAILED;
        case '\\': {
            if (at(pos_ + 1) == '\n') {
                pos_ += 2;
                return Piece::DONE;
            }
            if (pos_ + 1 >= src_.size()) {
                ++pos_;
                return Piece::DONE;
            }
            // An escape counts as quoting, so `\if` has the value "if" but `take_word` does not
            // treat it as a reserved word.
            flags |= QUOTED;
            quoted_run(true);
            run += src_[pos_ + 1];
            pos_ += 2;
            return Piece::DONE;
        }
        case '$':
        case '`':
            flush_run(run, run_quoted);
            return read_dollar(false, run, run_quoted, flags);
        case '<':
        case '>':
            flush_run(run, run_quoted);
            flags |= SUBSTITUTES | EXPANDS;
            return read_substitution(pos_ + 2, c == '<' ? "<(" : ">(") ? Piece::DONE : Piece::FAILED;
        default:
            quoted_run(false);
            run += c;
            ++pos_;
            return Piece::DONE;
    }
}

Lexer::Piece Lexer::read_dollar(bool quoted, std::string& run, bool& run_quoted, unsigned& flags) {
    if (src_[pos_] == '`') {
        flags |= SUBSTITUTES | EXPANDS;
        return read_backquoted(quoted) ? Piece::DONE : Piece::FAILED;
    }
    const char next = at(pos_ + 1);
    // Tested before `$(`, or `$((1+2))` would be read as a substitution that holds a group.
    if (next == '(' && at(pos_ + 2) == '(') {
        flags |= EXPANDS;
        return read_arithmetic() ? Piece::DONE : Piece::FAILED;
    }
    if (next == '(') {
        flags |= SUBSTITUTES | EXPANDS;
        return read_substitution(pos_ + 2, "$(") ? Piece::DONE : Piece::FAILED;
    }
    if (next == '{') {
        flags |= EXPANDS;
        bool split = false;
        if (!read_braced(quoted, run, split)) return Piece::FAILED;
        if (split) return Piece::SPLIT;
        if (quoted && !run.empty()) run_quoted = true;
        return Piece::DONE;
    }
    // `$'` and `$"` open a quote only outside double quotes; inside them the dollar falls through
    // and stands for itself.
    if (!quoted && next == '\'') {
        flags |= QUOTED;
        return read_ansi_c() ? Piece::DONE : Piece::FAILED;
    }
    if (!quoted && next == '"') {
        flags |= QUOTED;
        ++pos_;
        return read_double_quoted(flags) ? Piece::DONE : Piece::FAILED;
    }
    if (is_name_start(next)) {
        std::size_t end = pos_ + 1;
        while (end < src_.size() && is_name_char(src_[end])) ++end;
        const std::string_view name = src_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end;
        flags |= EXPANDS;
        // Outside quotes the variable separates words, so it ends this one; inside quotes it adds
        // a blank to the text.
        if (name == "IFS") {
            if (!quoted) return Piece::SPLIT;
            run += ' ';
            return Piece::DONE;
        }
        // The variable is not looked up: its name stays in the value, and EXPANDS tells the reader
        // that the real text is not known.
        literal(quoted, run, "$" + std::string(name));
        return Piece::DONE;
    }
    // These parameters have one character: `$10` is read as `$1` followed by a plain 0. Before
    // anything else the dollar is text, and only one character is passed.
    const bool special = next != '\0' && std::string_view("@*#?$!-0123456789").find(next) != std::string_view::npos;
    const std::string text = special ? std::string{'$', next} : std::string("$");
    pos_ += text.size();
    if (special) flags |= EXPANDS;
    literal(quoted, run, text);
    return Piece::DONE;
}

bool Lexer::read_single_quoted() {
    const std::size_t end = src_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) return fail("an unclosed single quote");
    std::string run(src_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    bool quoted = true;
    flush_run(run, quoted);
    return true;
}

bool Lexer::read_double_quoted(unsigned& flags) {
    ++pos_;  // the opening quote
    std::string run;
    bool run_quoted = true;
    while (pos_ < src_.size()) {
        const char c = src_[pos_];
        if (c == '"') {
            ++pos_;
            run_quoted = true;
            flush_run(run, run_quoted);
            return true;
        }
        if (c == '\\' && pos_ + 1 < src_.size()) {
            const char d = src_[pos_ + 1];
            if (d == '\n') {
                pos_ += 2;
                continue;
            }
            // Inside double quotes a backslash escapes only these characters and a line break.
            // Before others it stays: "a\d" keeps all three characters.
            if (d == '$' || d == '`' || d == '"' || d == '\\') {
                run += d;
                pos_ += 2;
                continue;
            }
            run += '\\';
            ++pos_;
            continue;
        }
        if (c == '$' || c == '`') {
            run_quoted = true;
            flush_run(run, run_quoted);
            // `flush_run` resets the mark, so it is set again around the expansion; text after it
            // is still quoted and must be hidden the same way.
            run_quoted = true;
            if (read_dollar(true, run, run_quoted, flags) == Piece::FAILED) return false;
            run_quoted = true;
            continue;
        }
        run += c;
        ++pos_;
    }
    return fail("an unclosed double quote");
}

bool Lexer::read_ansi_c() {
    // Starts past the `$'`. Escapes are decoded so that the value is what the program would
    // receive: `\x72m` becomes "rm", since 0x72 is the letter r.
    std::size_t i = pos_ + 2;
    std::string run;
    while (i < src_.size() && src_[i] != '\'') {
        const char c = src_[i];
        if (c != '\\' || i + 1 >= src_.size()) {
            run += c;
            ++i;
            continue;
        }
        const char e = src_[i + 1];
        i += 2;
        switch (e) {
            case 'a': run += '\a'; break;
            case 'b': run += '\b'; break;
            case 'e':
            case 'E': run += '\x1b'; break;
            case 'f': run += '\f'; break;
            case 'n': run += '\n'; break;
            case 'r': run += '\r'; break;
            case 't': run += '\t'; break;
            case 'v': run += '\v'; break;
            case 'c':
                // Keeps the low five bits: `\ca` turns 0x61 into 0x01.
                if (i < src_.size()) run += static_cast<char>(src_[i++] & 0x1F);
                break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                std::uint32_t value = 0;
                std::size_t n = 0;
                while (n < max && i < src_.size() && hex_value(src_[i]) >= 0) {
                    value = value * 16 + static_cast<std::uint32_t>(hex_value(src_[i]));
                    ++i;
                    ++n;
                }
                // Without a digit there is nothing to decode, and the escape stays as written.
                if (n == 0) {
                    run += '\\';
                    run += e;
                } else if (e == 'x') {
                    run += static_cast<char>(value);
                } else {
                    utf8_append(run, static_cast<char32_t>(value));
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t value = static_cast<std::uint32_t>(e - '0');
                    // One octal digit is already read, so at most two more follow: `\101` gives
                    // 65, the letter A. Three digits can reach 511, hence the mask to one byte.
                    for (int n = 0; n < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++n) {
                        value = value * 8 + static_cast<std::uint32_t>(src_[i++] - '0');
                    }
                    run += static_cast<char>(value & 0xFF);
                } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
                    run += e;
                } else {
                    run += '\\';
                    run += e;
                }
        }
    }
    if (i >= src_.size()) return fail("an unclosed $' quote");
    pos_ = i + 1;
    bool quoted = true;
    flush_run(run, quoted);
    return true;
}

bool Lexer::read_substitution(std::size_t body_begin, const char* open) {
    // Each level is a recursive call, so the limit also bounds the stack that a deeply nested text
    // can use.
    if (depth_ + 1 > MAX_NESTING) return fail("substitutions nested more than " + std::to_string(MAX_NESTING) + " deep");
    const std::size_t begin = pos_;
    Lexer inner(src_, body_begin, sink_, depth_ + 1, true);
    if (!inner.run()) return fail(inner.problem());
    sink_.substitution(inner.rendered(), depth_ + 1);
    pos_ = inner.pos();
    // The value keeps the substitution as it was written, while the rendered line gets the inner
    // lexer's version, with comments gone and quoted text hidden. `pos_` must stand at the opening
    // when this method is called.
    arena_.append(src_.substr(begin, pos_ - begin));
    out_ += open;
    out_ += inner.rendered();
    out_ += ')';
    return true;
}

bool Lexer::read_backquoted(bool in_double_quotes) {
    if (depth_ + 1 > MAX_NESTING) return fail("substitutions nested more than " + std::to_string(MAX_NESTING) + " deep");
    std::string body;
    std::size_t i = pos_ + 1;
    for (; i < src_.size() && src_[i] != '`'; ++i) {
        if (src_[i] == '\\' && i + 1 < src_.size()) {
            const char d = src_[i + 1];
            // One layer of backslashes is taken off before the body is read, so an escaped
            // backquote inside it opens a substitution of the next level.
            if (d == '`' || d == '\\' || d == '$' || (in_double_quotes && d == '"')) {
                body += d;
                ++i;
                continue;
            }
        }
        body += src_[i];
    }
    if (i >= src_.size()) return fail("an unclosed backquote");
    Lexer inner(body, 0, sink_, depth_ + 1, false);
    if (!inner.run()) return fail(inner.problem());
    sink_.substitution(inner.rendered(), depth_ + 1);
    arena_.append(src_.substr(pos_, i + 1 - pos_));
    // Rendered in the `$(…)` form, so both spellings look alike to whoever reads the line.
    out_ += "$(";
    out_ += inner.rendered();
    out_ += ')';
    pos_ = i + 1;
    return true;
}

bool Lexer::read_braced(bool quoted, std::string& run, bool& split) {
    const std::size_t begin = pos_;
    std::size_t i = pos_ + 2;
    int depth = 1;
    while (i < src_.size() && depth > 0) {
        const char c = src_[i];
        if (c == '\\') {
            // This may step past the end of the text; the loop then stops with `depth` above zero
            // and the reading fails before any offset is used.
            i += 2;
        } else if (c == '\'' && !quoted) {
            const std::size_t end = src_.find('\'', i + 1);
            if (end == std::string_view::npos) return fail("an unclosed single quote");
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (i < src_.size() && src_[i] != '"') i += src_[i] == '\\' ? 2 : 1;
            if (i >= src_.size()) return fail("an unclosed double quote");
            ++i;
        } else if (c == '$' && at(i + 1) == '(' && at(i + 2) != '(') {
            // Runs when the default is used: read it for what it runs.
            const std::size_t saved = pos_;
            // `read_substitution` works from `pos_`, so it is moved there and back. Output and
            // arena are restored because the whole `${…}` is added once below; what remains is
            // that the sink has seen the inner commands.
            pos_ = i;
            std::string discard_out;
            std::swap(out_, discard_out);
            const std::size_t mark = arena_.size();
            const bool ok = read_substitution(i + 2, "$(");
            std::swap(out_, discard_out);
            arena_.resize(mark);
            i = pos_;
            pos_ = saved;
            if (!ok) return false;
        } else if (c == '$' && at(i + 1) == '{') {
            ++depth;
            i += 2;
        } else if (c == '}') {
            --depth;
            ++i;
        } else {
            ++i;
        }
    }
    if (depth > 0) return fail("an unclosed ${");
    const std::string_view raw = src_.substr(begin, i - begin);
    pos_ = i;
    // ${IFS}, and the usual slices of it, stand for a blank.
    if (raw.substr(2, 3) == "IFS" && raw.size() > 5 && !is_name_char(raw[5])) {
        if (!quoted) {
            split = true;
        } else {
            run += ' ';
        }
        return true;
    }
    literal(quoted, run, raw);
    return true;
}

bool Lexer::read_arithmetic() {
    // $(( … )) or (( … )): text, except for substitutions inside it.
    const std::size_t begin = pos_;
    std::size_t i = pos_ + (src_[pos_] == '$' ? 3 : 2);
    int depth = 0;
    bool closed = false;
    while (i < src_.size() && !closed) {
        const char c = src_[i];
        if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            // Inner parentheses are counted, so in `$((1+(2)))` the first `)` closes the inner one
            // and the last two together end the expression.
            if (depth == 0) {
                if (at(i + 1) != ')') return fail("an unclosed $((");
                i += 2;
                closed = true;
            } else {
                --depth;
                ++i;
            }
        } else if ((c == '$' && at(i + 1) == '(' && at(i + 2) != '(') || c == '`') {
            const std::size_t saved = pos_;
            pos_ = i;
            std::string discard_out;
            std::swap(out_, discard_out);
            const std::size_t mark = arena_.size();
            // As in `read_braced`, this is read for the commands it hands to the sink; its text
            // comes in with `raw`.
            const bool ok = c == '`' ? read_backquoted(false) : read_substitution(i + 2, "$(");
            std::swap(out_, discard_out);
            arena_.resize(mark);
            i = pos_;
            pos_ = saved;
            if (!ok) return false;
        } else {
            ++i;
        }
    }
    if (!closed) return fail("an unclosed $((");
    const std::string_view raw = src_.substr(begin, i - begin);
    if (src_[begin] == '(') {  // a (( … )) command: not a word
        out_.append(raw);
    } else {
        arena_.append(raw);
        out_.append(raw);
    }
    pos_ = i;
    return true;
}

void Lexer::take_word(SimpleCommand::Ref ref) {
    const std::string_view value = value_of(ref);
    // Only an unquoted word before the program's name can be shell syntax. Such words return
    // without setting `command_started_`, so in `if ! grep x` the command begins at "grep".
    if (!command_started_ && ref.flags == 0) {
        if (in_case() && cases_.back() == CaseStage::SUBJECT) {
            if (value == "in") cases_.back() = CaseStage::PATTERN;
            return;
        }
        if (value == "case") {
            cases_.push_back(CaseStage::SUBJECT);
            return;
        }
        if (value == "esac" && in_case()) {
            cases_.pop_back();
            return;
        }
        if (is_reserved(value)) return;
    }
    // A subject with quotes or expansions, as in `case "$x" in`, arrives with flags set and is
    // dropped here rather than above.
    if (in_case() && cases_.back() == CaseStage::SUBJECT) {
        if (value == "in" && ref.flags == 0) cases_.back() = CaseStage::PATTERN;
        return;
    }
    // Assignments are kept as words but do not start the command, so in `A=1 make` the program is
    // still to come.
    if ((ref.flags & ASSIGNMENT) == 0) {
        if (!command_started_ && value == "[[" && ref.flags == 0) in_test_ = true;
        command_started_ = true;
    }
    if (in_test_ && value == "]]" && ref.flags == 0) in_test_ = false;
    command_.words_.push_back(ref);
}

void Lexer::end_command() {
    in_test_ = false;
    command_started_ = false;
    // Nothing was read, as between `)` and `;`; returning here leaves a pending pipe for the next
    // real command.
    if (command_.words_.empty() && command_.redirections_.empty() && !command_.function_) return;
    command_.piped_ = pipe_pending_;
    pipe_pending_ = false;
    line_.push_back(std::move(command_));
    command_ = SimpleCommand();
}

bool Lexer::read_here_documents() {
    // Bodies follow one another in the order of their operators, and each pass leaves `pos_` at
    // the start of the next body.
    for (const HereDocument& doc : here_documents_) {
        const std::size_t body_begin = pos_;
        // Without an end word the body runs to the end of the text.
        std::size_t body_end = src_.size();
        while (pos_ < src_.size()) {
            std::size_t eol = src_.find('\n', pos_);
            if (eol == std::string_view::npos) eol = src_.size();
            std::string_view line = src_.substr(pos_, eol - pos_);
            if (doc.strip_tabs) {
                while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
            }
            if (line == doc.end_word) {
                body_end = pos_;
                pos_ = eol < src_.size() ? eol + 1 : eol;
                break;
            }
            pos_ = eol < src_.size() ? eol + 1 : eol;
        }
        // Leading tabs were taken off only to compare with the end word; the body keeps them.
        const std::string_view body = src_.substr(body_begin, std::min(body_end, src_.size()) - body_begin);
        if (doc.expands) {
            Lexer scan(body, 0, sink_, depth_, false);
            if (!scan.scan_expansions()) return fail(scan.problem());
        }
        // With several here-documents on one command, the text of the last one stays.
        if (doc.command < line_.size()) {
            line_[doc.command].here_text_ = std::string(body);
            line_[doc.command].has_here_text_ = true;
        }
    }
    here_documents_.clear();
    return true;
}

bool Lexer::scan_expansions() {
    std::string run;
    bool run_quoted = false;
    unsigned flags = 0;
    while (pos_ < src_.size()) {
        const char c = src_[pos_];
        if (c == '\\') {
            // The escaped character is skipped too, so `\$(` in the text starts nothing.
            pos_ += 2;
            continue;
        }
        if ((c == '$' && (at(pos_ + 1) == '(' || at(pos_ + 1) == '{')) || c == '`') {
            // Read as quoted, since words are not split here. Only what reaches the sink matters;
            // this lexer's own text is thrown away with it.
            if (read_dollar(true, run, run_quoted, flags) == Piece::FAILED) return false;
            run.clear();
            continue;
        }
        ++pos_;
    }
    return true;
}

void Lexer::flush_line() {
    for (SimpleCommand& command : line_) {
        command.arena_ = &arena_;
        sink_.command(command, depth_);
    }
    line_.clear();
    // Cleared only after the sink has seen each command. Callers run `end_command` first, so no
    // open command still holds offsets into the arena.
    arena_.clear();
}

LexResult lex(std::string_view text, Sink& sink, int depth) {
    LexResult result;
    // Offsets into the arena have 32 bits, so longer texts are refused before anything is read.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        result.readable = false;
        result.problem = "too long to read";
        return result;
    }
    if (depth > MAX_NESTING) {
        result.readable = false;
        result.problem = "code nested more than " + std::to_string(MAX_NESTING) + " deep";
        return result;
    }
    Lexer lexer(text, 0, sink, depth, false);
    // On failure the rendered text holds what was read so far, and commands from earlier lines
    // have already reached the sink.
    result.readable = lexer.run();
    result.problem = lexer.problem();
    result.rendered = std::move(lexer.rendered());
    return result;
}

std::vector<std::string> all_words(std::string_view text, std::size_t limit) {
    struct Collect : Sink {
        std::vector<std::string> words;
        std::size_t limit = 0;
        void command(const SimpleCommand& command, int) override {
            for (std::size_t i = 0; i < command.size() && words.size() < limit; ++i) {
                // Copied, because the view ends with the arena after this call. Words inside
                // substitutions come before those of the command around them.
                words.emplace_back(command.word(i).value);
            }
            for (std::size_t i = 0; i < command.redirection_count() && words.size() < limit; ++i) {
                words.emplace_back(command.redirection(i).target.value);
            }
        }
    } collect;
    collect.limit = limit;
    // The result is not looked at: for a text that cannot be read to its end, the words of the
    // commands handed over before that are returned.
    lex(text, collect);
    // A member is not moved on return by itself, so without `std::move` the list would be copied.
    return std::move(collect.words);
}

}  // namespace brenvik::shell
