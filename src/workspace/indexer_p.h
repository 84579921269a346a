#pragma once
// Internals of the indexer, open to its tests and benchmarks.

#include "core/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::detail {

// Whether a file's first bytes look binary: a NUL byte, or more than 30 %
// bytes that are neither printable ASCII nor tab, line break or form feed.
bool _is_binary(std::string_view sample);
// The one-line summary of a text file: its first lines of prose, comment
// marks taken off, or its name.
std::string _summarize_text(std::string_view text, const std::string& rel_path);
// The names a text defines. `language_or_path` is a language label with
// patterns, or else a path whose language is detected.
std::vector<std::string> _extract_symbols(std::string_view text, const std::string& language_or_path);
// The index entry of the file at `abs_path`, stored as `rel_path`; nothing
// when it cannot be read.
std::optional<FileIndexEntry> _build_entry(const std::string& project_id, const std::filesystem::path& abs_path,
                                           const std::string& rel_path);

}  // namespace brenvik::detail
