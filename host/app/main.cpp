#include "lib.h"
#include "platform/display_server.h"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The windowing system is asked for on the command line rather than through QT_QPA_PLATFORM, so
    // that the programs the host starts do not inherit the choice (Qt takes the option out of the
    // arguments).
    const char* platform = kelvra::preferredQtPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("XDG_SESSION_TYPE"),
                                                       std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
    if (platform == nullptr || argc < 1) return kelvra::run(argc, argv);
    std::string option = "-platform", value = platform;
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, {option.data(), value.data()});
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    return kelvra::run(count, args.data());
}
