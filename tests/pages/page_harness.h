// Shipped pages in the real engine: a window per page on the real asset table and page bridge,
// with a scripted command answerer in place of the program. The test's thread runs the GTK main
// loop; every wait is for an observable state, bounded.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/invocation.h"
#include "engine_driver.h"
#include "shell/web/frame.h"

namespace brisko::page_test {

using testing_web::wait_until;

struct Call {
    std::string command;
    nlohmann::json args;
    std::string label;
};

// What a scripted command answers: a JSON text or an error text. A held answer waits for
// `release`, so a test can act while the command is in flight.
struct Scripted {
    CommandReply reply;
    bool held = false;
};

class PageHarness {
  public:
    PageHarness();
    ~PageHarness();
    PageHarness(const PageHarness&) = delete;
    PageHarness& operator=(const PageHarness&) = delete;

    // The answer of `command` from now on (a command without one is not found).
    void script(const std::string& command, Scripted answer);
    void script(const std::string& command,
                std::function<Scripted(const nlohmann::json& args)> answer);
    // Answers the held calls of `command`, oldest first; the number answered.
    int release(const std::string& command);
    std::vector<Call> calls();
    std::vector<Call> calls(const std::string& command);
    // Waits until `command` has been called at least `count` times.
    bool wait_until_calls(const std::string& command, std::size_t count);

    // A real top-level window of `width` x `height` holding `page` (such as "prompt.html?id=7")
    // for the window `label`, shown, loaded and with `ready` (a script expression) true.
    // `at_start`, when given, runs in the page before any of its own scripts: a test's way to see
    // what the page does at once, however late the test gets to look.
    WebKitWebView* open(const std::string& label, const std::string& page, int width, int height,
                        const std::string& ready = "document.readyState === 'complete'",
                        const std::string& at_start = {});
    // Gives the window the input focus, as the person clicking it would.
    void focus(WebKitWebView* view);

    // Runs an async function body in the page's world; its JSON value (null for undefined).
    nlohmann::json eval(WebKitWebView* view, const std::string& body);
    // Waits until the script expression is true.
    bool wait_for(WebKitWebView* view, const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // A real click at the centre of the first element matching `selector`; false when missing.
    bool click(WebKitWebView* view, const std::string& selector);
    // A real key press and release (GDK key value) at the focused element.
    void press(WebKitWebView* view, guint keyval, GdkModifierType state = GdkModifierType(0));
    // One key event (GDK_KEY_PRESS or GDK_KEY_RELEASE) with the event time `time` (milliseconds
    // of the monotonic clock, as the display gives it; 0: now).
    void key(WebKitWebView* view, GdkEventType type, guint keyval, guint32 time);
    // A person's click: the pointer moves onto the centre of the first element matching
    // `selector` (from a few pixels away), then button 1 is pressed and released there; false
    // when missing. With `moving` false the pointer stands still at the centre before the press.
    // The pointer rests `rest` on the element before the press.
    bool point_and_click(WebKitWebView* view, const std::string& selector, bool moving = true,
                         std::chrono::milliseconds rest = std::chrono::milliseconds(0));
    // The pointer moves onto the centre of the first element matching `selector` (from a few
    // pixels away) and stays there; false when missing.
    bool point_at(WebKitWebView* view, const std::string& selector);

    // Light or dark appearance, as the desktop's setting gives it; waits until the page sees it.
    void set_dark(WebKitWebView* view, bool dark);
    // Writes the visible part of the page as a PNG; false when the engine gave no picture.
    bool snapshot(WebKitWebView* view, const std::string& png_path);
    // Pictures in light and dark as `{dir}/{name}-light.png` and `-dark.png`, once the script
    // expression `settled` holds; the page is light again after.
    void shoot(WebKitWebView* view, const std::string& dir, const std::string& name,
               const std::string& settled = "true");
    // The text of the first element matching `selector`; null when there is none.
    nlohmann::json text(WebKitWebView* view, const std::string& selector);

    WebFrame& frame() { return *frame_; }

  private:
    struct Held {
        std::function<void(CommandReply)> respond;
        CommandReply reply;
    };
    bool on_invoke(Invocation& inv);

    std::unique_ptr<WebFrame> frame_;
    std::vector<GtkWidget*> windows_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::function<Scripted(const nlohmann::json&)>> answers_;
    std::map<std::string, std::vector<Held>> held_;
};

// "Browser-escaped" JavaScript string literal of a text, for building scripts from test data.
std::string js_string(const std::string& text);

}  // namespace brisko::page_test
