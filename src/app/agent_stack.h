#pragma once
// The services the agent and the window share, and the engine on them: one
// project service, one command runner and one indexer over the one database,
// so that the window and the agent always act on the same open project.

#include "core/settings.h"

#include <memory>

namespace brenvik {

class AgentEngine;
class CommandRunner;
class Database;
class Indexer;
class ProjectService;

struct AgentStack {
    std::shared_ptr<ProjectService> project_service;
    std::shared_ptr<CommandRunner> command_runner;
    std::shared_ptr<Indexer> indexer;
    std::unique_ptr<AgentEngine> engine;  // null when it could not be built

    AgentStack();
    AgentStack(AgentStack&&) noexcept;
    AgentStack& operator=(AgentStack&&) noexcept;
    ~AgentStack();  // the engine goes first: it waits for its turn and indexing
};

// Never throws: a failure leaves the engine (or every member) null and is logged.
AgentStack build_agent_stack(const Settings& settings, Database* db, const Paths& paths);

}  // namespace brenvik
