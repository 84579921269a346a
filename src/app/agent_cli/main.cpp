#include "app/agent_cli.h"

int main(int argc, char** argv) { return brenvik::agent_cli_main(argc, argv); }
