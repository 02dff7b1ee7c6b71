// The waiter: a child forked from this process that blocks on a pipe whose only writer is this
// process. When this process ends, for any reason, the kernel closes that end, the read returns
// and the child turns into the program. Between fork and exec the child calls only
// async-signal-safe functions; everything it needs is prepared before the fork.
#include "services/relaunch.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kelvra {

void startAfterExit(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    if (::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("файл программы недоступен: " + program.string());

    std::vector<std::string> strings;
    strings.push_back(program.string());
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (child == 0) {
        ::close(fds[1]);
        // Leave the parent's session and signals behind: closing its terminal or group must not end us.
        ::setsid();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing but the standard streams and the pipe stays open.
        if (fds[0] != 3) {
            ::dup2(fds[0], 3);
            ::close(fds[0]);
        }
        ::close_range(4, ~0U, 0);
        char byte;
        while (true) {
            const ssize_t n = ::read(3, &byte, 1);
            if (n == 0) break;                  // the parent is gone
            if (n < 0 && errno != EINTR) break; // cannot wait any longer: start anyway
        }
        ::close(3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    // fds[1] stays open, close-on-exec, until this process ends. It is never written.
}

} // namespace kelvra
