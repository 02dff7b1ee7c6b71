// Parent links from /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold
// spaces and parentheses, so the fields are read after its last ')'.
#include "audio/process_tree.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kelvra {
namespace {

class ProcTree final : public ProcessTree {
public:
    ProcessId self() override { return static_cast<ProcessId>(::getpid()); }

    std::optional<ProcessId> parentOf(ProcessId process) override {
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return std::nullopt;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long long parent = -1;
        if (!(fields >> state >> parent) || parent < 0) return std::nullopt;
        return static_cast<ProcessId>(parent);
    }
};

} // namespace

std::unique_ptr<ProcessTree> makePlatformProcessTree() { return std::make_unique<ProcTree>(); }

} // namespace kelvra
