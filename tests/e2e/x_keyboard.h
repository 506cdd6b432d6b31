// The person's keyboard on the test's display: keys pressed through the X server's test extension
// (they reach whatever window has the input focus, as typed keys do), a window of the test's own
// to type into, and the look-up of a window by its title.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace brisko::test {

// A connection of its own to the display; one per thread that presses keys.
class XConnection {
  public:
    XConnection() : display_(XOpenDisplay(nullptr)) {
        // A window can go between listing it and reading it; such a read simply finds nothing.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XConnection() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

    // Presses and releases the key of `keysym`, held as long as a typist holds a key.
    void press(KeySym keysym, std::chrono::milliseconds held = std::chrono::milliseconds(40)) {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        if (code == 0) return;
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XFlush(display_);
        std::this_thread::sleep_for(held);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
    }

    // Moves the pointer to (x, y) of the screen, as a mouse moving there in one step.
    void move_pointer(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XFlush(display_);
    }
    // A click of button 1 where the pointer is, the button held as a person holds it.
    void click(std::chrono::milliseconds held = std::chrono::milliseconds(60)) {
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XFlush(display_);
        std::this_thread::sleep_for(held);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }
    // The window that has the input focus.
    Window focus() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus;
    }

    // The viewable top-level window whose title is `title`, found through the window manager's
    // client list; none when there is none.
    std::optional<Window> viewable_window(const std::string& title) {
        const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
        const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<Window> found;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), list, 0, 4096, False,
                               XA_WINDOW, &actual, &format, &count, &after, &data) != Success ||
            data == nullptr)
            return found;
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            unsigned char* text = nullptr;
            unsigned long length = 0;
            if (XGetWindowProperty(display_, windows[i], name, 0, 1024, False, utf8, &actual,
                                   &format, &length, &after, &text) == Success &&
                text != nullptr) {
                XWindowAttributes attributes{};
                if (std::string(reinterpret_cast<char*>(text), length) == title &&
                    XGetWindowAttributes(display_, windows[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    found = windows[i];
                XFree(text);
            }
        }
        XFree(data);
        return found;
    }

  private:
    Display* display_;
};

// A plain window of the test's own that takes the keyboard, as a terminal or an editor the person
// types into would.
class TypingPad {
  public:
    // At (x, y), `width` x `height` of the screen.
    explicit TypingPad(XConnection& x, int left = 40, int top = 40, unsigned width = 480,
                       unsigned height = 240)
        : x_(x) {
        Display* d = x_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), left, top, width, height, 0, 0,
                                      WhitePixel(d, DefaultScreen(d)));
        XStoreName(d, window_, "typing pad");
        XSelectInput(d, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | FocusChangeMask |
                         StructureNotifyMask);
        XMapRaised(d, window_);
        XFlush(d);
    }
    ~TypingPad() {
        XDestroyWindow(x_.get(), window_);
        XFlush(x_.get());
    }
    TypingPad(const TypingPad&) = delete;
    TypingPad& operator=(const TypingPad&) = delete;

    // Gives the pad the input focus once it shows; whether the X server reports it focused.
    bool take_focus(std::chrono::milliseconds guard) {
        Display* d = x_.get();
        const auto viewable = [&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(d, window_, &attributes) &&
                   attributes.map_state == IsViewable;
        };
        if (!eventually(viewable, guard, std::chrono::milliseconds(20))) return false;
        XRaiseWindow(d, window_);
        XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
        XFlush(d);
        return eventually(
            [&] {
                Window focus = None;
                int revert = 0;
                XGetInputFocus(d, &focus, &revert);
                return focus == window_;
            },
            guard, std::chrono::milliseconds(20));
    }

    Window window() const { return window_; }
    bool has_focus() { return x_.focus() == window_; }
    // The keys pressed in the pad since the last look (reads the pad's events).
    std::size_t keys_pressed() {
        Display* d = x_.get();
        XSync(d, False);
        std::size_t keys = 0;
        XEvent event;
        while (XCheckWindowEvent(
            d, window_,
            KeyPressMask | KeyReleaseMask | ButtonPressMask | FocusChangeMask | StructureNotifyMask,
            &event))
            if (event.type == KeyPress) ++keys;
        return keys;
    }

  private:
    XConnection& x_;
    Window window_ = None;
};

}  // namespace brisko::test
