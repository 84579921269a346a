#pragma once
// A compiled PCRE2 pattern, always UTF + UCP (Unicode-aware \w \s \b) and
// JIT-compiled when the platform allows. Invalid UTF-8 in a subject never
// fails a match. Immutable after construction, so one instance may be used
// from several threads at once.
//
// A match that cannot be completed (match or depth limit, JIT stack, memory)
// throws RegexMatchError; it is never reported as "no match", so callers that
// guard something can fail closed.

#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// A search that ended with an error instead of an answer. `offset` is where
// the failing search started: everything before it was searched completely.
class RegexMatchError : public Error {
public:
    RegexMatchError(const std::string& message, std::size_t offset) : Error(message), offset_(offset) {}
    const char* kind() const noexcept override { return "RegexMatchError"; }
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
};

class Regex {
public:
    enum Flag : unsigned { NONE = 0, CASELESS = 1u, MULTILINE = 2u, DOTALL = 4u };

    // Throws InvalidArgumentError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    struct Match {
        // Byte offsets in the subject; a group that did not take part is nullopt.
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
        std::size_t start() const { return groups[0]->first; }
        std::size_t end() const { return groups[0]->second; }
        bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
        std::string str(std::string_view subject, std::size_t i = 0) const;
    };

    // Lowers the match limit for searches on the calling thread while the
    // object lives (a smaller work budget; restored on destruction). These
    // searches run in the interpreter, where the limit counts every step.
    class ScopedMatchLimit {
    public:
        explicit ScopedMatchLimit(std::uint32_t limit);
        ~ScopedMatchLimit();
        ScopedMatchLimit(const ScopedMatchLimit&) = delete;
        ScopedMatchLimit& operator=(const ScopedMatchLimit&) = delete;

    private:
        std::uint32_t previous_;
    };

    // All of these throw RegexMatchError when a search fails with an error.
    bool search(std::string_view subject) const;
    std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
    // Non-overlapping matches, left to right (an empty match advances by one character).
    std::vector<Match> find_all(std::string_view subject) const;
    // Replaces every match with what `fn` returns.
    std::string replace(std::string_view subject,
                        const std::function<std::string(const Match&, std::string_view subject)>& fn) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik
