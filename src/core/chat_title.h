#pragma once
// The title of a chat session: the default one a chat starts with, and the
// one it takes from its first request.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

inline constexpr std::string_view DEFAULT_CHAT_TITLE = "New Chat";
// Code points of a title taken from a request, the closing "…" included.
inline constexpr std::size_t MAX_CHAT_TITLE_LENGTH = 60;

// The first line of `request` that is not blank, with each run of white
// space made one blank, cut to MAX_CHAT_TITLE_LENGTH code points (at a word
// boundary near the end when there is one, and then ending in "…"); "" for
// a blank request.
std::string chat_title_from_request(std::string_view request);

// Whether a chat still has the title it started with (or none at all).
bool is_untitled(std::string_view title);

}  // namespace brenvik
