/*
 * Turns the text of a request into a one-line title: it picks a line, squeezes its white space,
 * then measures and shortens by code points rather than bytes.
 */
#include "core/chat_title.h"

#include "core/text.h"
#include "core/utf8.h"

namespace brenvik {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// A cut goes back to the last blank when that keeps at least this many code points.
constexpr std::size_t kWordCutFloor = 40;

}  // namespace

std::string chat_title_from_request(std::string_view request) {
    std::string_view line;
    while (!request.empty()) {
        const std::size_t end = request.find('\n');
        line = trim_unicode(request.substr(0, end));
        if (!line.empty() || end == std::string_view::npos) break;
        request.remove_prefix(end + 1);
    }
    std::string title;
    bool space = false;
    for (const char c : line) {
        if (kAsciiSpace.find(c) != std::string_view::npos) {
            space = true;
            continue;
        }
        if (space) title += ' ';
        space = false;
        title += c;
    }
    if (utf8_length(title) <= MAX_CHAT_TITLE_LENGTH) return title;
    // One code point is held back for the ellipsis, so with a limit of 60 at most 59 are kept. A
    // last blank after 45 code points moves the cut there; one after 20 is below the floor of 40,
    // so the cut stays inside the word.
    std::string_view kept = utf8_prefix(title, MAX_CHAT_TITLE_LENGTH - 1);
    const std::size_t blank = kept.rfind(' ');
    if (blank != std::string_view::npos && utf8_length(kept.substr(0, blank)) >= kWordCutFloor) {
        kept = kept.substr(0, blank);
    }
    return std::string(trim_unicode(kept)) + std::string(kEllipsis);
}

bool is_untitled(std::string_view title) {
    title = trim_unicode(title);
    return title.empty() || title == DEFAULT_CHAT_TITLE;
}

}  // namespace brenvik
