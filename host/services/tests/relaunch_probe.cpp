// Test program for the relaunch: "probe <report> first" arranges its own restart with the arguments
// "<report> second <its pid> --minimized" and exits; the second run writes to <report> whether
// the first one was already gone, and the arguments it got.
#include "services/relaunch.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[2]) == "first") {
        std::vector<std::string> args = {argv[1], "second", std::to_string(::getpid()), "--minimized"};
        kelvra::startAfterExit(argv[0], kelvra::relaunchArguments(args));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the restart must wait for this
        return 0;
    }
    if (argc >= 4 && std::string(argv[2]) == "second") {
        const pid_t first = static_cast<pid_t>(std::stol(argv[3]));
        // Gone: no such process, or only its exit status is left (a zombie).
        std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
        std::string pid, name, state;
        const bool firstGone = !(stat >> pid >> name >> state) || state == "Z";
        std::ofstream out(argv[1]);
        out << (firstGone ? "first-gone" : "first-alive") << " args=" << (argc - 1) << "\n";
        return 0;
    }
    return 2;
}
