// A small X11 client for the capture tests: it opens the windows described on its command line,
// prints their ids once they are mapped, then obeys commands on standard input.
//
//   kelvra_x11_test_client WINDOW...      WINDOW = title:WIDTHxHEIGHT:RRGGBB[:flag,flag...]
//     flags: tool, utility, skip (skip-taskbar), iconic (starts minimised), untitled (no title
//     properties at all: the test names the window itself)
//     The right half of each window is painted in the inverted colour.
//   stdin: "destroy N" (N counts from 0), "unmap N", "resize N W H", "quit".
//   stdout: "ready ID ID ..." (decimal window ids), then "ok" after each command.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// One window as described on the command line. main() overwrites the default size and colour, as a
// spec with fewer than three parts is refused.
struct Spec {
    std::string title;
    std::uint16_t width = 100, height = 100;
    std::uint32_t colour = 0x808080;
    std::vector<std::string> flags;
    bool has(const char* flag) const {
        for (const auto& f : flags) {
            if (f == flag) return true;
        }
        return false;
    }
};

// Keeps empty parts, so ":200x100:808080" gives an empty title and two more parts. An empty text
// gives no parts at all.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) out.push_back(part);
    // getline() reports nothing after a final separator, so that empty part is added by hand: "a:"
    // gives "a" and "".
    if (!text.empty() && text.back() == by) out.emplace_back();
    return out;
}

// Asks the server for the atom and waits for the reply, creating the atom if the name is new.
// Returns 0 if no reply comes.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return value;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Spec> specs;
    for (int i = 1; i < argc; ++i) {
        const auto parts = split(argv[i], ':');
        if (parts.size() < 3) {
            std::cerr << "bad window spec: " << argv[i] << "\n";
            return 2;
        }
        Spec spec;
        spec.title = parts[0];
        const auto size = split(parts[1], 'x');
        spec.width = static_cast<std::uint16_t>(std::stoi(size.at(0)));
        spec.height = static_cast<std::uint16_t>(std::stoi(size.at(1)));
        spec.colour = static_cast<std::uint32_t>(std::stoul(parts[2], nullptr, 16));
        if (parts.size() > 3) spec.flags = split(parts[3], ',');
        specs.push_back(spec);
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE"), state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");

    std::vector<xcb_window_t> windows;
    std::vector<xcb_gcontext_t> gcs;
    for (const Spec& spec : specs) {
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {spec.colour, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 50, 50, spec.width, spec.height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        if (!spec.has("untitled")) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8,
                                static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
        }
        const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (spec.has("tool") || spec.has("utility")) {
            const xcb_atom_t kind =
                atom(c, spec.has("tool") ? "_NET_WM_WINDOW_TYPE_TOOLBAR" : "_NET_WM_WINDOW_TYPE_UTILITY");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &kind);
        }
        if (spec.has("skip")) {
            const xcb_atom_t skip = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &skip);
        }
        if (spec.has("iconic")) {
            // WM_HINTS with StateHint and initial_state IconicState.
            const std::uint32_t hints[9] = {2, 0, 3, 0, 0, 0, 0, 0, 0};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
        }
        // Keep the requested size: min = max = size hints (WM_NORMAL_HINTS, PMinSize | PMaxSize | USPosition).
        std::uint32_t sizeHints[18] = {};
        sizeHints[0] = (1U << 4) | (1U << 5);
        sizeHints[5] = sizeHints[7] = spec.width;
        sizeHints[6] = sizeHints[8] = spec.height;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            sizeHints);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const std::uint32_t inverse = (~spec.colour) & 0xFFFFFF;
        xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &inverse);
        xcb_map_window(c, w);
        windows.push_back(w);
        gcs.push_back(gc);
    }
    xcb_flush(c);

    // Paint on every expose, on a thread of its own, while the main thread reads commands.
    std::thread painter([&] {
        while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_EXPOSE) {
                const auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
                for (std::size_t i = 0; i < windows.size(); ++i) {
                    if (windows[i] != expose->window) continue;
                    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, windows[i]), nullptr);
                    if (g != nullptr) {
                        const xcb_rectangle_t half{static_cast<std::int16_t>(g->width / 2), 0,
                                                   static_cast<std::uint16_t>(g->width - g->width / 2), g->height};
                        xcb_poly_fill_rectangle(c, windows[i], gcs[i], 1, &half);
                        std::free(g);
                    }
                }
                xcb_flush(c);
            }
            std::free(event);
        }
    });

    std::cout << "ready";
    for (const xcb_window_t w : windows) std::cout << " " << w;
    std::cout << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        std::size_t index = 0;
        in >> command >> index;
        if (command == "quit") break;
        if (index < windows.size()) {
            if (command == "destroy") xcb_destroy_window(c, windows[index]);
            if (command == "unmap") xcb_unmap_window(c, windows[index]);
            if (command == "resize") {
                std::uint32_t w = 0, h = 0;
                in >> w >> h;
                std::uint32_t hints[18] = {};
                hints[0] = (1U << 4) | (1U << 5);
                hints[5] = hints[7] = w;
                hints[6] = hints[8] = h;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, windows[index], XCB_ATOM_WM_NORMAL_HINTS,
                                    XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
                const std::uint32_t size[] = {w, h};
                xcb_configure_window(c, windows[index], XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            }
        }
        { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
        std::cout << "ok" << std::endl;
    }
    ::shutdown(xcb_get_file_descriptor(c), SHUT_RDWR); // ends the painter's wait
    painter.join();
    xcb_disconnect(c);
    return 0;
}
