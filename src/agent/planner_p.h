#pragma once
// Internals of the planner, open to its tests.

#include "core/json.h"
#include "core/records.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace brenvik::detail {

// Phrases that make a request worth a plan, matched as substrings of the
// lower-cased request ("build" also fires inside "rebuild").
inline constexpr std::array<std::string_view, 17> _PLAN_TRIGGER_WORDS = {
    "refactor", "implement", "build",   "create a",       "add a",      "migrate",     "rewrite",  "scaffold", "set up",
    "\xe6\x95\xb4\xe7\x90\x86" /* tidy up, reorganise */, "feature", "across", "multiple files", "test suite",
    "rename all", "endpoint", "module"};
// A request of at least this many characters always gets a plan.
inline constexpr std::size_t _MIN_CHARS_FOR_PLAN = 160;
// One list item: a number with "." or ")", or a single "-" or "*", then blanks.
inline constexpr std::string_view _LIST_RE = R"(^\s*(?:\d+[.)]|[-*])\s+(.*)$)";

// The first JSON value of a plan reply: a plan block, a json block, any
// fenced block, then a bare {...} span; nothing when none parses.
std::optional<Json> _extract_json_object(std::string_view reply);

// One step per line that looks like a list item.
std::vector<PlanStep> _parse_list_steps(std::string_view reply);

}  // namespace brenvik::detail
