// Commands that only the end-to-end test builds bind (-DKELVRA_TEST_COMMANDS=ON), never the product.
#pragma once

#include "bridge/command.h"

namespace kelvra {

// "test_sleep" {ms: u32, at most 30000}: holds its bridge thread for that long, then answers null.
// "test_hold" {key: string}: holds its bridge thread until "test_release" {key} (at most 30 s), then
// answers the key (false when nobody released it).
// "test_release" {key: string}: lets the hold of that key go (or the next one, if none waits yet).
void bindTestCommands(CommandTable& table);

} // namespace kelvra
