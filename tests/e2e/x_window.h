// A window of the program as the desktop sees it: the X properties a window manager reads to
// decide its frame, stacking, workspaces, focus and size, read from the test's own connection to
// the program's display.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace brisko::test {

struct XWindowFacts {
    std::vector<std::string> state;        // _NET_WM_STATE atoms, e.g. "_NET_WM_STATE_ABOVE"
    std::string type;                      // the first _NET_WM_WINDOW_TYPE atom
    bool decorations_off = false;          // _MOTIF_WM_HINTS asks for no frame from the manager
    bool fixed_size = false;               // WM_NORMAL_HINTS: the least size is the largest
    std::optional<long> user_time;         // _NET_WM_USER_TIME; 0: not to be focused when shown
    std::optional<unsigned long> desktop;  // _NET_WM_DESKTOP; 0xFFFFFFFF: every workspace
    bool takes_input = true;               // WM_HINTS input
    bool urgent = false;                   // WM_HINTS urgency
    int x = 0, y = 0, width = 0, height = 0;

    bool has_state(const std::string& atom) const {
        for (const auto& s : state)
            if (s == atom) return true;
        return false;
    }
    // On every workspace, as the window asked (sticky) or as the manager placed it.
    bool on_all_workspaces() const {
        return has_state("_NET_WM_STATE_STICKY") || desktop == 0xFFFFFFFFul;
    }
};

inline std::optional<XWindowFacts> read_x_window(unsigned long xid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    const Window window = static_cast<Window>(xid);
    XWindowFacts facts;
    const auto property = [&](const char* name, Atom type, auto&& use) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                               type, &actual, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (actual != None) use(reinterpret_cast<unsigned long*>(data), count);
            XFree(data);
        }
    };
    property("_NET_WM_STATE", XA_ATOM, [&](unsigned long* atoms, unsigned long n) {
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            if (name) facts.state.emplace_back(name);
            XFree(name);
        }
    });
    property("_NET_WM_WINDOW_TYPE", XA_ATOM, [&](unsigned long* atoms, unsigned long n) {
        if (n == 0) return;
        char* name = XGetAtomName(display, atoms[0]);
        if (name) facts.type = name;
        XFree(name);
    });
    property("_MOTIF_WM_HINTS", AnyPropertyType, [&](unsigned long* hints, unsigned long n) {
        // flags, functions, decorations, …: decorations count when their flag (2) is set.
        facts.decorations_off = n >= 3 && (hints[0] & 2) != 0 && hints[2] == 0;
    });
    property("_NET_WM_USER_TIME", XA_CARDINAL, [&](unsigned long* time, unsigned long n) {
        if (n >= 1) facts.user_time = static_cast<long>(time[0]);
    });
    property("_NET_WM_DESKTOP", XA_CARDINAL, [&](unsigned long* desktop, unsigned long n) {
        if (n >= 1) facts.desktop = desktop[0] & 0xFFFFFFFFul;
    });
    XSizeHints size{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &size, &supplied)) {
        facts.fixed_size = (size.flags & PMinSize) && (size.flags & PMaxSize) &&
                           size.min_width == size.max_width && size.min_height == size.max_height;
    }
    if (XWMHints* hints = XGetWMHints(display, window)) {
        if (hints->flags & InputHint) facts.takes_input = hints->input != 0;
        facts.urgent = (hints->flags & XUrgencyHint) != 0;
        XFree(hints);
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes)) {
        Window child = None;
        XTranslateCoordinates(display, window, attributes.root, 0, 0, &facts.x, &facts.y, &child);
        facts.width = attributes.width;
        facts.height = attributes.height;
    }
    XCloseDisplay(display);
    return facts;
}

// What the screen shows in a rectangle, read back from the X server (the root window with every
// window drawn into it): one 0xRRGGBB value a pixel, row by row; empty when it can't be read.
struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<unsigned long> pixels;
    bool operator==(const ScreenArea&) const = default;
};

inline ScreenArea read_screen_area(int x, int y, int width, int height) {
    ScreenArea area{x, y, width, height, {}};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return area;
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        area.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                area.pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFFul);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return area;
}

}  // namespace brisko::test
