// Start-up of the desktop host.
#pragma once

#include <string>
#include <vector>

namespace kelvra {

// Builds the configuration, registers the services, the two flags, the command handler and the
// hooks, then runs the event loop until the program ends. Returns the process exit status.
int run(int argc, char** argv);

// Whether the command line (program path included) has an argument that is exactly "--minimized".
bool startedMinimized(const std::vector<std::string>& arguments);

} // namespace kelvra
