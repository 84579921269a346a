#pragma once
// The four enumerations shared by every component. Members are stored, sent
// and emitted as their lower-case value texts.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// ASK: the agent may look (read, list, search, describe, git status and
// diff) but nothing that changes files, runs commands, installs or commits.
enum class AutonomyLevel { CHAT_ONLY, ASK, SUGGEST, APPLY_WITH_APPROVAL, FULL_AGENT, AUTONOMOUS_LOOP };
enum class MessageRole { SYSTEM, USER, ASSISTANT, TOOL };
enum class ToolStatus { PENDING, RUNNING, OK, ERROR, DENIED, AWAITING_APPROVAL };
enum class ApprovalDecision { APPROVE_ONCE, DENY, ALWAYS_ALLOW };

// Value texts ("suggest", "user", "ok", "deny", ...).
const std::string& value(AutonomyLevel level);
const std::string& value(MessageRole role);
const std::string& value(ToolStatus status);
const std::string& value(ApprovalDecision decision);

// Member names ("SUGGEST", ...).
const std::string& name(AutonomyLevel level);

const std::string& label(AutonomyLevel level);
int rank(AutonomyLevel level);
bool allows_tools(AutonomyLevel level);
bool auto_apply(AutonomyLevel level);
// Whether tools that change something (files, commands, installs, commits)
// may run at all; false at the levels that allow only looking.
bool allows_changes(AutonomyLevel level);

// Members in declared order.
template <class E> struct EnumMembers;
template <> struct EnumMembers<AutonomyLevel> {
    static constexpr std::array<AutonomyLevel, 6> all{AutonomyLevel::CHAT_ONLY, AutonomyLevel::ASK, AutonomyLevel::SUGGEST,
                                                     AutonomyLevel::APPLY_WITH_APPROVAL, AutonomyLevel::FULL_AGENT,
                                                     AutonomyLevel::AUTONOMOUS_LOOP};
};
template <> struct EnumMembers<MessageRole> {
    static constexpr std::array<MessageRole, 4> all{MessageRole::SYSTEM, MessageRole::USER, MessageRole::ASSISTANT,
                                                   MessageRole::TOOL};
};
template <> struct EnumMembers<ToolStatus> {
    static constexpr std::array<ToolStatus, 6> all{ToolStatus::PENDING, ToolStatus::RUNNING,  ToolStatus::OK,
                                                  ToolStatus::ERROR,   ToolStatus::DENIED,   ToolStatus::AWAITING_APPROVAL};
};
template <> struct EnumMembers<ApprovalDecision> {
    static constexpr std::array<ApprovalDecision, 3> all{ApprovalDecision::APPROVE_ONCE, ApprovalDecision::DENY,
                                                        ApprovalDecision::ALWAYS_ALLOW};
};
template <class E> constexpr const auto& members() { return EnumMembers<E>::all; }

// Conversions from text.
//  - AutonomyLevel is lenient: exact value, else upper-cased member name,
//    else SUGGEST; nullopt (null) gives SUGGEST. Never throws.
//  - The others are strict: the exact value text or InvalidArgumentError.
template <class E> E from_value(std::string_view text);
template <> AutonomyLevel from_value<AutonomyLevel>(std::string_view text);
template <> MessageRole from_value<MessageRole>(std::string_view text);
template <> ToolStatus from_value<ToolStatus>(std::string_view text);
template <> ApprovalDecision from_value<ApprovalDecision>(std::string_view text);

AutonomyLevel autonomy_from_value(const std::optional<std::string>& text);

}  // namespace brenvik
