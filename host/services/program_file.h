// Where this program's executable file is. Resolved once, at the first call (bind time), so it
// stays right after an installation has replaced the file under the running process.
#pragma once

#include <filesystem>

namespace kelvra {

std::filesystem::path programFile();

} // namespace kelvra
