/*
 * Tunes the allocator, then passes the arguments to the command-line agent.
 */
#include "app/agent_cli.h"
#include "core/allocator.h"

int main(int argc, char** argv) {
    brenvik::return_large_blocks_to_system();
    return brenvik::agent_cli_main(argc, argv);
}
