/*
 * Builds the shared services from the bottom up and the engine last, then hands them over as one
 * movable value. The engine's collaborators hold the same shared pointers as the stack, so both
 * sides work on the same objects.
 */
#include "app/agent_stack.h"

#include "agent/agent_engine.h"
#include "agent/mcp/tool_servers.h"
#include "agent/project_instructions.h"
#include "core/logging.h"
#include "workspace/command_runner.h"
#include "workspace/command_sandbox.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

const auto& log() {
    static const auto instance = logger("brenvik_studio.app");
    return instance;
}

}  // namespace

// These are defaulted here and not in the header because the unique_ptr needs the complete
// AgentEngine type to destroy it.
AgentStack::AgentStack() = default;
AgentStack::AgentStack(AgentStack&&) noexcept = default;
AgentStack& AgentStack::operator=(AgentStack&&) noexcept = default;

// The engine goes before the services it uses, and the indexer before the project service it was
// built on. Keep this order when adding a member.
AgentStack::~AgentStack() {
    engine.reset();
    indexer.reset();
    command_runner.reset();
    project_service.reset();
}

AgentStack build_agent_stack(const Settings& settings, Database* db, const Paths& paths) {
    AgentStack stack;
    // Services made before an exception stay in the stack, so a caller may get a project service
    // without an engine and must test each pointer.
    try {
        stack.project_service = std::make_shared<ProjectService>(db, paths.snapshots_dir());
        stack.command_runner = std::make_shared<CommandRunner>();
        // Without a database there is nowhere to keep an index.
        if (db != nullptr) stack.indexer = std::make_shared<Indexer>(*stack.project_service, db);
        AgentCollaborators with;
        with.db = db;
        with.project_service = stack.project_service;
        with.command_runner = stack.command_runner;
        with.indexer = stack.indexer;
        // The application's own folders: its settings, history and checkpoints.
        with.command_sandbox = std::make_shared<CommandSandbox>(
            std::vector<std::filesystem::path>{paths.app_data_dir, paths.snapshots_dir()});
        // The user's tool servers start in the background; nothing waits for them.
        with.tool_servers = std::make_shared<mcp::ToolServers>(paths.app_data_dir);
        with.tool_servers->load(std::nullopt);
        with.personal_instructions = paths.app_data_dir / ProjectInstructions::FILE_NAME;
        stack.engine = std::make_unique<AgentEngine>(settings, std::move(with));
    } catch (const std::exception& e) {
        log()->warn("the agent engine could not be built: {}", e.what());
        stack.engine.reset();
    }
    return stack;
}

}  // namespace brenvik
