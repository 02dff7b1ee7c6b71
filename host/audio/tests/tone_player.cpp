// Test helper: plays a sine tone into the default sink until killed.
//   kelvra_tone_player <hz> [<child hz>]
// With a second frequency it first starts a child process of its own playing that one (the child
// dies with its parent). Prints "playing" once its stream is connected.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc >= 3) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl(argv[0], argv[0], argv[2], static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    const double hz = std::atof(argv[1]);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    const std::string name = "tone " + std::string(argv[1]);
    pa_simple* out = pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   nullptr, &error);
    if (out == nullptr) {
        std::fprintf(stderr, "tone player: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    std::vector<float> block(480 * 2);
    double phase = 0;
    const double step = 2 * M_PI * hz / 48000.0;
    for (;;) {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = block[i + 1] = static_cast<float>(0.25 * std::sin(phase));
            phase += step;
        }
        phase = std::fmod(phase, 2 * M_PI);
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) return 1;
    }
}
