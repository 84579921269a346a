#pragma once
// Internals of the agent engine, open to its tests.

#include "agent/agent_engine.h"
#include "agent/approval_bridge.h"

namespace brenvik::detail {

struct EngineInternals {
    // The bridge through which the engine's turns ask the user.
    static ApprovalBridge& approvals(AgentEngine& engine);
};

}  // namespace brenvik::detail
