/*
 * Wraps PCRE2: a pattern is compiled once in the constructor, and searches then go through
 * run_match, which uses match data, limits and a JIT stack belonging to the calling thread. find
 * copies the resulting offsets out of that shared state, find_all repeats find over the subject,
 * and replace builds its text from find_all. ScopedMatchLimit changes the same thread state, so it
 * affects searches with any Regex on that thread.
 */
#include "core/regex.h"

#include "core/errors.h"

// Has to come before the include: it makes the unsuffixed pcre2 names stand for the 8-bit library,
// which matches the char strings used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>

namespace brenvik {

// Owns the compiled pattern. The pointer stays null when compilation fails, and the destructor
// still runs then, because impl_ is already built when the constructor throws.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) {
            pcre2_code_free(code);
        }
    }
};

namespace {

// The JIT stack starts small and may grow to this size. Patterns written
// with possessive repeats need little of it; the room is for the others.
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 64 * 1024 * 1024;
constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 10'000'000;

// Match data, match context and JIT stack are per thread, so one compiled
// pattern serves many threads at once; they are reused across calls to keep
// matching allocation-free.
struct ThreadMatchState {
    // Room for 64 offset pairs: the whole match and 63 groups. Groups beyond that are not reported
    // by find.
    pcre2_match_data* data = pcre2_match_data_create(64, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    std::uint32_t match_limit = DEFAULT_MATCH_LIMIT;
    bool interpret = false;  // under a ScopedMatchLimit

    ThreadMatchState() {
        // Allocation failures are tolerated here: without a JIT stack of its own, PCRE2 falls back
        // to a small default one, and run_match reports missing data or context.
        if (context != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        if (context != nullptr) pcre2_set_match_limit(context, match_limit);
    }
    ~ThreadMatchState() {
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_data_free(data);
    }
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

// Built on a thread's first use and freed when the thread ends. The reference must not be passed
// to another thread.
ThreadMatchState& thread_state() {
    thread_local ThreadMatchState state;
    return state;
}

// Runs one search; true for a match, false for none, RegexMatchError for
// anything else.
bool run_match(const pcre2_code* code, std::string_view subject, std::size_t offset) {
    ThreadMatchState& state = thread_state();
    if (state.data == nullptr || state.context == nullptr) {
        throw RegexMatchError("regular expression: out of memory", offset);
    }
    // Overwrites the offsets of the thread's previous search, so a caller must read them before
    // searching again.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                               state.interpret ? PCRE2_NO_JIT : 0, state.data, state.context);
    // Zero also means a match: it says that the pattern has more groups than the match data can
    // hold.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof(message));
    throw RegexMatchError(std::string("regular expression search failed: ") + reinterpret_cast<const char*>(message),
                          offset);
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & CASELESS) {
        options |= PCRE2_CASELESS;
    }
    if (flags & MULTILINE) {
        options |= PCRE2_MULTILINE;
    }
    if (flags & DOTALL) {
        options |= PCRE2_DOTALL;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                                &error_offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof(message));
        throw InvalidArgumentError("Invalid regular expression at offset " + std::to_string(error_offset) + ": " +
                                   reinterpret_cast<const char*>(message));
    }
    // JIT is an optimisation only; the interpreter remains correct without it.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// The old limit is read before it is replaced, which lets scopes nest. They must end in reverse
// order, on the thread that created them.
Regex::ScopedMatchLimit::ScopedMatchLimit(std::uint32_t limit) : previous_(thread_state().match_limit) {
    ThreadMatchState& state = thread_state();
    state.match_limit = limit;
    state.interpret = true;
    if (state.context != nullptr) pcre2_set_match_limit(state.context, limit);
}

Regex::ScopedMatchLimit::~ScopedMatchLimit() {
    ThreadMatchState& state = thread_state();
    state.match_limit = previous_;
    // An inner scope must not switch JIT back on for an outer one. With limits 1000 and then 50,
    // leaving the inner scope restores 1000 and keeps the interpreter; leaving the outer one
    // restores 10,000,000 and JIT.
    state.interpret = previous_ != DEFAULT_MATCH_LIMIT;
    if (state.context != nullptr) pcre2_set_match_limit(state.context, previous_);
}

// Defaulted here, where Impl is complete, because unique_ptr needs its full type to delete it. A
// moved-from Regex holds no pattern and must not be searched with.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string Regex::Match::str(std::string_view subject, std::size_t i) const {
    // A group that is absent or did not take part gives an empty string, the same as one that
    // matched nothing; use has to tell them apart.
    if (!has(i)) {
        return {};
    }
    return std::string(subject.substr(groups[i]->first, groups[i]->second - groups[i]->first));
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t offset) const {
    // An offset equal to the size is allowed, since a pattern can match empty at the very end.
    if (offset > subject.size()) {
        return std::nullopt;
    }
    if (!run_match(impl_->code, subject, offset)) {
        return std::nullopt;
    }
    pcre2_match_data* md = thread_state().data;
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // Group 0 is the whole match, hence the added one; the minimum keeps the loop inside the
    // offset array.
    const uint32_t count = std::min<uint32_t>(groups + 1, pcre2_get_ovector_count(md));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match match;
    match.groups.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (ov[2 * i] != PCRE2_UNSET) {
            match.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
        }
    }
    return match;
}

// Answers yes or no without building a Match, so it avoids the allocation that find makes.
bool Regex::search(std::string_view subject) const {
    return run_match(impl_->code, subject, 0);
}

namespace {

// Advances past one UTF-8 character (or one byte of an invalid sequence).
std::size_t next_char(std::string_view s, std::size_t i) {
    // Returning a position past the end is what stops find_all after an empty match there.
    if (i >= s.size()) {
        return i + 1;
    }
    ++i;
    // Skips continuation bytes, which have the form 10xxxxxx: from the start of the two-byte "é"
    // the result is 2, not 1.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = find(subject, pos);
        if (!m) {
            break;
        }
        // An empty match must move on or the same one would be found forever. With x* on "ab",
        // matches lie at 0, 1 and 2; then the position is 3 and the loop ends.
        pos = m->end() == m->start() ? next_char(subject, m->end()) : m->end();
        matches.push_back(std::move(*m));
    }
    return matches;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&, std::string_view)>& fn) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    // All matches are found before fn is first called, so a failing search throws without any call
    // to it.
    for (const Match& m : find_all(subject)) {
        // Copies the stretch between two matches unchanged: replacing digits by "#" turns "a1b2"
        // into "a#b#".
        out.append(subject.substr(last, m.start() - last));
        out += fn(m, subject);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace brenvik
