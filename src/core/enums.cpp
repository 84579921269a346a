/*
 * Maps enums to their texts and back. The texts sit in static tables indexed by the enumerator's
 * number, and parsing compares the input with those same texts, so both directions agree. Autonomy
 * levels are parsed leniently with a fallback, while roles, tool statuses and approval decisions
 * throw on unknown text.
 */
#include "core/enums.h"

#include "core/errors.h"

#include <cctype>

namespace brenvik {
namespace {

struct AutonomyInfo {
    std::string value;
    std::string name;
    std::string label;
};

// The rows must stand in the order of the enumerators, counted from zero without gaps. The index
// is not checked, so a new level needs its row at the matching position.
const AutonomyInfo& info(AutonomyLevel level) {
    static const AutonomyInfo table[] = {
        {"chat_only", "CHAT_ONLY", "Chat Only"},
        {"ask", "ASK", "Ask"},
        {"suggest", "SUGGEST", "Suggest Changes"},
        {"apply_with_approval", "APPLY_WITH_APPROVAL", "Apply With Approval"},
        {"full_agent", "FULL_AGENT", "Full Project Agent"},
        {"autonomous_loop", "AUTONOMOUS_LOOP", "Autonomous Loop"},
    };
    return table[static_cast<int>(level)];
}

// The match is exact, including case: "user" gives a role, "User" throws.
template <class E> E strict_from_value(std::string_view text, const char* type_name) {
    for (E member : members<E>()) {
        if (value(member) == text) {
            return member;
        }
    }
    throw InvalidArgumentError("'" + std::string(text) + "' is not a valid " + type_name);
}

}  // namespace

const std::string& value(AutonomyLevel level) { return info(level).value; }
const std::string& name(AutonomyLevel level) { return info(level).name; }
const std::string& label(AutonomyLevel level) { return info(level).label; }
int rank(AutonomyLevel level) { return static_cast<int>(level); }
bool allows_tools(AutonomyLevel level) { return level != AutonomyLevel::CHAT_ONLY; }
// Depends on the order of the levels: FULL_AGENT has rank 4 and AUTONOMOUS_LOOP 5, so both pass,
// while APPLY_WITH_APPROVAL at 3 does not. A level inserted among them must respect this boundary.
bool auto_apply(AutonomyLevel level) { return rank(level) >= rank(AutonomyLevel::FULL_AGENT); }
bool allows_changes(AutonomyLevel level) { return allows_tools(level) && level != AutonomyLevel::ASK; }

const std::string& value(MessageRole role) {
    static const std::string values[] = {"system", "user", "assistant", "tool"};
    return values[static_cast<int>(role)];
}

const std::string& value(ToolStatus status) {
    static const std::string values[] = {"pending", "running", "ok", "error", "denied", "awaiting_approval"};
    return values[static_cast<int>(status)];
}

const std::string& value(ApprovalDecision decision) {
    static const std::string values[] = {"approve_once", "deny", "always_allow"};
    return values[static_cast<int>(decision)];
}

// Tries the exact value first, then the member name in any case: "Full_Agent" fails the first
// loop, becomes "FULL_AGENT" and matches in the second. Labels are not looked at, so "Full Project
// Agent" ends at SUGGEST.
template <> AutonomyLevel from_value<AutonomyLevel>(std::string_view text) {
    for (AutonomyLevel level : members<AutonomyLevel>()) {
        if (value(level) == text) {
            return level;
        }
    }
    // Member names are ASCII; the only non-ASCII letters whose upper case is
    // ASCII are the dotless i and the long s, so fold those two as well.
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The length test keeps a lead byte at the very end from reading past the text, and the
        // extra step skips the second byte of the pair.
        if (i + 1 < text.size() && c == 0xC4 && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
            upper += 'I';
            ++i;
        } else if (i + 1 < text.size() && c == 0xC5 && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
            upper += 'S';
            ++i;
        } else {
            upper += static_cast<char>(c < 0x80 ? std::toupper(c) : c);
        }
    }
    for (AutonomyLevel level : members<AutonomyLevel>()) {
        if (name(level) == upper) {
            return level;
        }
    }
    return AutonomyLevel::SUGGEST;
}

// An absent text gives the same level as an unknown one.
AutonomyLevel autonomy_from_value(const std::optional<std::string>& text) {
    return text ? from_value<AutonomyLevel>(*text) : AutonomyLevel::SUGGEST;
}

template <> MessageRole from_value<MessageRole>(std::string_view text) {
    return strict_from_value<MessageRole>(text, "MessageRole");
}

template <> ToolStatus from_value<ToolStatus>(std::string_view text) {
    return strict_from_value<ToolStatus>(text, "ToolStatus");
}

template <> ApprovalDecision from_value<ApprovalDecision>(std::string_view text) {
    return strict_from_value<ApprovalDecision>(text, "ApprovalDecision");
}

}  // namespace brenvik
