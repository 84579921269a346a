#pragma once
// brenvik-agent: one agent turn without a window, for scripts and CI. It uses
// the window's settings, database, services and engine, streams the reply to
// standard output and one line per tool call to standard error (or one JSON
// object per event with --json), and asks approvals on the terminal, with
// the change to be applied shown first (coloured unless NO_COLOR or
// --no-color). What the model wrote reaches the terminal with its control
// and bidi characters written out. It also
// undoes the latest agent turn of a project and lists the chats. The options
// and exit statuses are those of AGENT_CLI_HELP (agent_cli_options.h).

#include "app/agent_cli_options.h"

namespace brenvik {

int agent_cli_main(int argc, char** argv);

}  // namespace brenvik
