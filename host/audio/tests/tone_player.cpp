// Test helper: plays a sine tone into the default sink until killed.
//   kelvra_tone_player [--detach] [--window TITLE] <hz> [<child hz>]
// With --detach it first prints the pid of a process of its own that goes on alone, and ends, so
// that the player is no descendant of whoever started it.
// With a second frequency it first starts a child process of its own playing that one (the child
// dies with its parent). With --window it also shows a window of that title, so that it is the
// window's owner. Prints "playing" once its stream is connected.
#include <pulse/error.h>
#include <xcb/xcb.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the connection (and so the window) open for the life of the process.
xcb_connection_t* showWindow(const std::string& title) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return nullptr;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t background = 0x3060A0;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 40, 40, 240, 160, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &background);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, w);
    xcb_flush(c);
    return c;
}

} // namespace

int main(int argc, char** argv) {
    const char* self = argv[0];
    if (argc >= 2 && std::strcmp(argv[1], "--detach") == 0) {
        const pid_t player = fork();
        if (player != 0) {
            std::printf("%d\n", static_cast<int>(player));
            std::fflush(stdout);
            _exit(player > 0 ? 0 : 1);
        }
        ++argv;
        --argc;
    }
    xcb_connection_t* window = nullptr;
    if (argc >= 3 && std::strcmp(argv[1], "--window") == 0) {
        window = showWindow(argv[2]);
        if (window == nullptr) return 3;
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) return 2;
    if (argc >= 3) {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Only the first player reports; its reader may be gone by the time the child would.
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execl(self, self, argv[2], static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    const double hz = std::atof(argv[1]);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    const std::string name = "tone " + std::string(argv[1]);
    pa_simple* out =
        pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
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
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(out);
    if (window != nullptr) xcb_disconnect(window);
    return 1;
}
