#include "inference/url_text.h"

#include "core/regex.h"

namespace brenvik {

namespace {

// scheme://, optional user info ending in "@", then host and path up to a
// query or fragment, which runs to the next white space.
const Regex& url_pattern() {
    static const Regex pattern(R"(\b([a-z][a-z0-9+.\-]*+://)(?:[^\s/?#]*@)?([^\s?#]*+)(?:[?#]\S*+)?)",
                               Regex::CASELESS);
    return pattern;
}

}  // namespace

std::string strip_url_credentials(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return std::string(text);
    try {
        return url_pattern().replace(text, [](const Regex::Match& m, std::string_view subject) {
            return m.str(subject, 1) + m.str(subject, 2);
        });
    } catch (const RegexMatchError&) {
        return "***";  // nothing is shown that could not be checked
    }
}

std::string server_root(std::string_view endpoint) {
    std::string base(endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
    return base;
}

}  // namespace brenvik
