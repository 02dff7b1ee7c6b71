/*
 * Keeps the target of /proc/self/exe from the first call; a failed read is kept too, as an empty
 * path.
 */
#include "services/program_file.h"

#include <system_error>

namespace kelvra {

std::filesystem::path programFile() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : resolved;
    }();
    return path;
}

} // namespace kelvra
