// Installing an update on Linux: the package is the new program file itself. It is written next to
// the old one, so the final rename() is atomic: a running copy keeps its old inode, the next start
// gets the new file, and a failure anywhere leaves the old file as it was.
#include "services/updater.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

std::string updatePlatformKey() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif
}

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

} // namespace

void installProgramFile(const std::filesystem::path& package, const std::filesystem::path& program) {
    if (package.parent_path() != program.parent_path())
        throw std::runtime_error("the package is not beside the program file");
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) fail("program file");
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("package");
    // Executable for whoever could run the old file; nothing else is carried over.
    const mode_t mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
    const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        errno = savedErrno;
        fail("package");
    }
    if (::rename(package.c_str(), program.c_str()) != 0) fail("rename");
    // Make the rename itself durable.
    const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace kelvra
