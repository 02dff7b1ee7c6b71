/*
 * Builds the key from the real user id: uid 1000 gives uid1000.
 */
#include "shell/single_instance.h"

#include <unistd.h>

namespace kelvra {

std::string currentUserKey() { return "uid" + std::to_string(::getuid()); }

} // namespace kelvra
