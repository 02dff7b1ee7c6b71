// Restarting the program (after an update has replaced its file).
//
//   "process:relaunch" {} → null; the program then quits (status 0) and starts again with the same
//   arguments, less "--minimized" (the user asked for it, so the window shows): from its file, or
//   for the per-user installation through its launcher, so the version `current` names now runs.
//
// The new process starts only after this one has ended, so it does not meet the old instance.
#pragma once

#include "bridge/command.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvra {

// Arranges for `program` to be started with `arguments` once the calling process has exited.
// Throws std::runtime_error when it cannot be arranged. Linux: a small waiter process.
void startAfterExit(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The arguments the relaunched program gets: this run's, less "--minimized".
std::vector<std::string> relaunchArguments(const std::vector<std::string>& current);

// `quit` ends the event loop with status 0 (run on the UI thread).
void bindRelaunch(CommandTable& table, UiThread& ui);
void bindRelaunch(CommandTable& table, UiThread& ui, std::filesystem::path program,
                  std::function<std::vector<std::string>()> currentArguments, std::function<void()> quit);
// `program` answers what to start, asked when the command runs (after an installation).
void bindRelaunch(CommandTable& table, UiThread& ui, std::function<std::filesystem::path()> program,
                  std::function<std::vector<std::string>()> currentArguments, std::function<void()> quit);

} // namespace kelvra
