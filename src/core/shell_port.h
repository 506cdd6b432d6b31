// The core's one seam to the desktop shell. The GTK shell runs every call on the main thread
// (callers on runtime threads are posted there and never wait); tests use a recording fake.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/types.h"

namespace brisko {

// A window of the app, opened by label. `page` is a local page ("index.html",
// "prompt.html?id=…"); `url` a remote address (Agent Home). Exactly one of them is set.
// The fields not named here keep an ordinary window's look; core/windows.h fills them in for
// every label the app uses.
struct WindowSpec {
    std::string label;
    std::string page;
    std::string url;
    std::string title = "Brisko";
    int width = 400;
    int height = 300;
    int min_width = 0;
    int min_height = 0;
    bool top_right = false;  // at the monitor's right edge − width − 16, y = 36
    bool centred = false;    // on the primary monitor
    bool resizable = true;
    bool always_on_top = false;
    bool focus = true;      // takes focus when it appears (window and page)
    bool focusable = true;  // can take focus at all
    bool frame = true;      // the system frame and title bar
    bool overlay_title_bar = false;
    bool minimizable = true;
    bool maximizable = true;
    bool transparent = false;
    bool shadow = true;
    bool all_workspaces = false;
    bool click_through = false;  // mouse events pass to what lies beneath; set after creation
    // Marked as wanting the person's attention (panels and task lists show it) until it first has
    // the keyboard: a window that opens without taking the focus, and may open hidden under a
    // full-screen window, asks to be looked at.
    bool demands_attention = false;
    // Built only once it has been wanted this long: a window whose close comes meanwhile is never
    // built, so one that may be withdrawn as soon as it is asked for (a prompt in a flood of
    // requests the service withdraws) costs no web process.
    std::chrono::milliseconds settle{0};
    // The person (or the system) asked to close the window; it closes. Runs on the main thread.
    std::function<void()> on_close_request;
};

// What the folder picker asks with: its title and, when there is one, the folder it starts in.
struct FolderPickerRequest {
    std::string title;
    std::optional<std::string> start_folder;
};
// The picker's answer: a local path, nothing (cancelled), or the dialog's error text for a choice
// that is not a local path.
using FolderChoice = std::expected<std::optional<std::string>, std::string>;

class ShellPort {
  public:
    virtual ~ShellPort() = default;

    // Windows by label.
    virtual void open_main_ui() = 0;
    virtual void show_agent_home(std::optional<std::string> route) = 0;
    virtual void show_settings() = 0;
    // Shows and raises the window when it exists, else builds it. `done` (optional) learns whether
    // the window is on screen; it runs on the main thread. An open that a close of the same label
    // asked for after it overtakes before it runs opens nothing, and `done` is not called.
    virtual void open_window(WindowSpec spec, std::function<void(bool shown)> done = {}) = 0;
    virtual void close_window(std::string label) = 0;
    virtual void destroy_window(std::string label) = 0;

    // Events to the windows that show a local page; `label` empty = all of them.
    virtual void emit(std::string event, std::string payload_json, std::string label = {}) = 0;

    virtual void refresh_tray() = 0;
    virtual void show_notice(NoticeDetails notice) = 0;
    virtual void schedule_notice_hide() = 0;

    // Opens a URL with the person's default handler. Callable from any thread.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

    // Start at login. Callable from any thread.
    virtual std::expected<bool, std::string> autostart_enabled() = 0;
    virtual std::expected<void, std::string> set_autostart(bool on) = 0;

    // The native folder picker, shown without blocking the main loop; `done` gets the answer once,
    // on the main thread, when the person closes it.
    virtual void pick_folder(FolderPickerRequest request,
                             std::function<void(FolderChoice)> done) = 0;

    // Ends the process with the exit code (the tray's Quit).
    virtual void exit(int code) = 0;
};

}  // namespace brisko
