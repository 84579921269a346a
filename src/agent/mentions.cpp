/*
 * Finds @path mentions in a text and turns them into a section of fenced file excerpts and folder
 * listings. find_mentions() works on the text alone and does not check that a path exists;
 * mentioned_files_section() resolves each result against the project and reads it. Each mention is
 * handled by itself, so one that cannot be used adds no block and does not disturb the others.
 */
#include "agent/mentions.h"

#include "agent/context_builder_p.h"
#include "core/text.h"
#include "workspace/project_service.h"
#include "workspace/secret_stores.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brenvik {

namespace {

constexpr std::size_t LISTING_ENTRIES = 100;
constexpr std::int64_t FILE_READ_BYTES = 2 * detail::FILE_EXCERPT_CHARS;
// A range of lines is read from further into a file.
constexpr std::int64_t RANGE_READ_BYTES = 1024 * 1024;

// What may stand before an "@" for it to start a mention; the one in "name@host" follows a letter
// and is passed over.
bool opens(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == '[' || c == '"' || c == '\''; }
// Stripped from the end of a mention, so "@src/a.cpp)." names src/a.cpp. The same characters
// inside the path stay.
bool closes_sentence(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' || c == '"' ||
           c == '\'';
}

// "10-20" or "10" into a range of lines from 1; nothing when it is not one.
std::optional<std::pair<int, int>> line_range(std::string_view text) {
    const std::size_t dash = text.find('-');
    const auto number = [](std::string_view digits) -> int {
        // Seven digits at most keep the value well within an int. Zero stands for "not a number"
        // and is refused below, since lines count from 1.
        if (digits.empty() || digits.size() > 7 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
        return std::atoi(std::string(digits).c_str());
    };
    const int first = number(text.substr(0, dash));
    const int last = dash == std::string_view::npos ? first : number(text.substr(dash + 1));
    // Also refuses half-open and reversed ranges: "10-" gives last 0, "-5" gives first 0, and
    // "5-3" ends before it starts.
    if (first < 1 || last < first) return std::nullopt;
    return std::make_pair(first, last);
}

std::string lines_of(const std::string& text, int first, int last) {
    std::size_t at = 0;
    for (int line = 1; line < first && at != std::string::npos; ++line) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return {};
    std::size_t end = at;
    for (int line = first; line <= last && end != std::string::npos; ++line) {
        end = text.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<Mention> find_mentions(std::string_view text) {
    std::vector<Mention> out;
    for (std::size_t i = 0; i < text.size() && out.size() < MAX_MENTIONS; ++i) {
        if (text[i] != '@' || (i > 0 && !opens(text[i - 1]))) continue;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') {
            ++end;
        }
        std::string_view word = text.substr(i + 1, end - i - 1);
        while (!word.empty() && closes_sentence(word.back())) word.remove_suffix(1);
        // Continues after the whole word, so "@a,@b" is one mention of "a,@b". end lies on white
        // space or at the end of the text, and the loop's own step passes it.
        i = end;
        Mention mention;
        const std::size_t colon = word.rfind(':');
        if (colon != std::string_view::npos) {
            if (auto lines = line_range(word.substr(colon + 1))) {
                mention.lines = lines;
                word = word.substr(0, colon);
            }
        }
        while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
        // Nothing is left of a lone "@", of "@..." or of "@:5".
        if (word.empty()) continue;
        mention.path = std::string(word);
        if (std::find(out.begin(), out.end(), mention) == out.end()) out.push_back(std::move(mention));
    }
    return out;
}

std::string mention_text(const Mention& mention) {
    if (!mention.lines) return mention.path;
    // A single line is written as a range, "a.cpp:10-10", which line_range() reads back to the
    // same lines.
    return mention.path + ":" + std::to_string(mention.lines->first) + "-" + std::to_string(mention.lines->second);
}

std::string mentioned_files_section(const ProjectService& project, const std::vector<Mention>& mentions,
                                    std::vector<std::string>* used) {
    std::vector<std::string> blocks;
    for (const Mention& mention : mentions) {
        try {
            const std::filesystem::path resolved = project.resolve(mention.path);
            const std::string relative = project.relative(resolved);
            // Judged by the resolved path, not by what was typed, and before anything is read.
            // Such a mention is left out of `used` as well.
            if (is_secret_store(relative)) continue;
            std::error_code ec;
            if (std::filesystem::is_directory(resolved, ec)) {
                std::string listing;
                std::size_t shown = 0;
                const Json entries = project.list_dir(mention.path);
                for (const Json& entry : entries) {
                    // The count goes up after the comparison, so the 101st entry triggers the
                    // note: 130 entries show 100 and "+30 more", exactly 100 show no note.
                    if (shown++ == LISTING_ENTRIES) {
                        listing += "\xE2\x80\xA6 (+" + std::to_string(entries.size() - LISTING_ENTRIES) + " more)\n";
                        break;
                    }
                    listing += entry.value("name", std::string()) + (entry.value("is_dir", false) ? "/" : "") + "\n";
                }
                // The fence is chosen from the listing, as file names may hold fence characters
                // too. The listing ends in a line feed, so none is added before the closing fence.
                const std::string fence = detail::fence_for(listing);
                blocks.push_back("### " + relative + "/ (folder)\n" + fence + "\n" + listing + fence);
            } else if (std::filesystem::is_regular_file(resolved, ec)) {
                std::string text;
                std::string title = "### " + relative;
                if (mention.lines) {
                    text = lines_of(project.read_file(mention.path, RANGE_READ_BYTES), mention.lines->first,
                                    mention.lines->second);
                    // Names the range asked for, even where the file ends sooner and fewer lines
                    // are shown.
                    title += " (lines " + std::to_string(mention.lines->first) + "-" +
                             std::to_string(mention.lines->second) + ")";
                } else {
                    text = project.read_file(mention.path, FILE_READ_BYTES);
                }
                // A fence that nothing in the file can close.
                const std::string shown = detail::truncate_chars(text, detail::FILE_EXCERPT_CHARS);
                const std::string fence = detail::fence_for(shown);
                blocks.push_back(title + "\n" + fence + detail::language_tag(relative) + "\n" + shown + "\n" + fence);
            } else {
                // Neither a folder nor a regular file, for example a path that does not exist.
                // Skipping the rest keeps `used` to mentions that produced a block.
                continue;
            }
            if (used != nullptr) used->push_back(mention_text(mention));
        } catch (const std::exception&) {
            // Outside the project, or unreadable: the mention stays only in the request.
        }
    }
    // Without any block there is no heading either, so the caller gets an empty string.
    if (blocks.empty()) return {};
    std::string out = "## Mentioned files\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) out += (i == 0 ? "" : "\n\n") + blocks[i];
    return out;
}

}  // namespace brenvik
