#include "core/regex.h"

#include "core/errors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace brenvik {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) {
            pcre2_code_free(code);
        }
    }
};

namespace {

// Match data is per thread so one compiled pattern serves many threads at
// once; it is reused across calls to keep matching allocation-free.
struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(64, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
    thread_local MatchData md;
    return md.data;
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

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string Regex::Match::str(std::string_view subject, std::size_t i) const {
    if (!has(i)) {
        return {};
    }
    return std::string(subject.substr(groups[i]->first, groups[i]->second - groups[i]->first));
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t offset) const {
    if (offset > subject.size()) {
        return std::nullopt;
    }
    pcre2_match_data* md = thread_match_data();
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                               md, nullptr);
    if (rc < 0) {
        return std::nullopt;
    }
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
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

bool Regex::search(std::string_view subject) const {
    return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       thread_match_data(), nullptr) >= 0;
}

namespace {

// Advances past one UTF-8 character (or one byte of an invalid sequence).
std::size_t next_char(std::string_view s, std::size_t i) {
    if (i >= s.size()) {
        return i + 1;
    }
    ++i;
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
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out += fn(m, subject);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace brenvik
