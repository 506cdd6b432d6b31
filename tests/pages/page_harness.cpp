/*
 * Runs shipped pages in a real WebKit view for tests. PageHarness owns a WebFrame whose command
 * invocations all pass through on_invoke, which records each call and answers it from that
 * command's scripted answer, or parks the responder until release. open builds one top-level
 * window per page and waits on a readiness expression. The input helpers synthesise GDK key and
 * pointer events on the view, and the script helpers run function bodies through eval and poll
 * them with wait_until. calls_, answers_ and held_ are guarded by one mutex, and the destructor
 * destroys the windows and drains pending main-loop work before dropping the frame.
 */
#include "page_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "shell/pointer_event.h"

namespace brisko::page_test {

std::string js_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

// The event is marked as sent and dispatched synchronously through gtk_main_do_event, so the view
// has handled it by the time this returns.
void send_key(GtkWidget* widget, GdkEventType type, guint keyval,
              GdkModifierType state = GdkModifierType(0), guint32 time = GDK_CURRENT_TIME) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = time;
    event->key.state = state;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // The keycode and group come from the first keymap entry for the keyval; with no entry they
    // keep the values gdk_event_new gave them.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) &&
        n > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    // Runs whether or not the lookup succeeded; g_free ignores a null pointer.
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    // Freeing the event also drops the window reference taken when the event was filled in.
    gdk_event_free(event);
}

}  // namespace

PageHarness::PageHarness() : frame_(std::make_unique<WebFrame>()) {
    // The handler captures this, so the frame must not outlive the harness; the destructor resets
    // frame_ explicitly for that reason.
    frame_->set_invoke_handler([this](Invocation& inv) { return on_invoke(inv); });
}

PageHarness::~PageHarness() {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    // Lets the views go before the frame that serves them.
    wait_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    frame_.reset();
}

void PageHarness::script(const std::string& command, Scripted answer) {
    // The fixed answer is copied into the lambda, so every call gets the same reply and the same
    // held flag.
    script(command, [answer](const nlohmann::json&) { return answer; });
}

void PageHarness::script(const std::string& command,
                         std::function<Scripted(const nlohmann::json& args)> answer) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier answer for the command. Replies that are already held keep the answer
    // they were given.
    answers_[command] = std::move(answer);
}

bool PageHarness::on_invoke(Invocation& inv) {
    std::function<Scripted(const nlohmann::json&)> answer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({inv.command, inv.args, inv.window_label});
        auto it = answers_.find(inv.command);
        // The call is recorded even when no answer is scripted; returning false reports the
        // command as not found.
        if (it == answers_.end()) return false;
        answer = it->second;
    }
    // The answer runs outside the lock, so a scripted function can call script or calls without
    // deadlocking.
    Scripted s = answer(inv.args);
    if (s.held) {
        std::lock_guard lock(mutex_);
        // Held replies queue per command in the order they arrived, which is the order release
        // answers them.
        held_[inv.command].push_back({inv.respond, std::move(s.reply)});
        return true;
    }
    inv.respond(std::move(s.reply));
    return true;
}

int PageHarness::release(const std::string& command) {
    std::vector<Held> held;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied under the lock and answered outside it. A command that was never
        // held gives an empty list, so the method returns 0.
        held.swap(held_[command]);
    }
    for (Held& h : held) h.respond(std::move(h.reply));
    return static_cast<int>(held.size());
}

std::vector<Call> PageHarness::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Call> PageHarness::calls(const std::string& command) {
    std::vector<Call> out;
    // calls() returns a copy, so moving its elements out does not disturb the stored record.
    for (Call& c : calls()) {
        if (c.command == command) out.push_back(std::move(c));
    }
    return out;
}

bool PageHarness::wait_until_calls(const std::string& command, std::size_t count) {
    return wait_until([&] { return calls(command).size() >= count; });
}

WebKitWebView* PageHarness::open(const std::string& label, const std::string& page, int width,
                                 int height, const std::string& ready,
                                 const std::string& at_start) {
    WebKitWebView* view = frame_->create_view(label);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* start_script = nullptr;
    // An empty at_start installs no script, and nothing is removed after the load.
    if (!at_start.empty()) {
        start_script =
            webkit_user_script_new(at_start.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, start_script);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    windows_.push_back(window);
    gtk_widget_show_all(window);

    const std::string url = WebFrame::local_url(page);
    testing_web::load(view, url);
    if (start_script) {
        // Views may share the content manager: the script serves this load only.
        webkit_user_content_manager_remove_script(content, start_script);
        webkit_user_script_unref(start_script);
    }
    // This is EXPECT rather than ASSERT, so the view is still returned when the ready expression
    // never holds, and the test goes on.
    EXPECT_TRUE(wait_for(view, ready)) << url << ": " << ready;
    return view;
}

void PageHarness::focus(WebKitWebView* view) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // Waits up to 5 s for the window to become active; if it never does, the timeout is not
    // reported.
    wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) == TRUE; },
               std::chrono::seconds(5));
}

nlohmann::json PageHarness::eval(WebKitWebView* view, const std::string& body) {
    return testing_web::value_of(view, body);
}

bool PageHarness::wait_for(WebKitWebView* view, const std::string& expression,
                           std::chrono::milliseconds limit) {
    // The expression x > 1 becomes "return Boolean(x > 1);". Only a JSON true counts, so a script
    // error keeps the wait going until the limit.
    const std::string body = "return Boolean(" + expression + ");";
    return wait_until([&] { return eval(view, body) == true; }, limit);
}

bool PageHarness::click(WebKitWebView* view, const std::string& selector) {
    // The click is dispatched by the page's own el.click(), with no pointer events. The result is
    // false when nothing matches the selector.
    return eval(view, "const el = document.querySelector(" + js_string(selector) +
                          "); if (!el) return false; el.click(); return true;") == true;
}

void PageHarness::press(WebKitWebView* view, guint keyval, GdkModifierType state) {
    send_key(GTK_WIDGET(view), GDK_KEY_PRESS, keyval, state);
    send_key(GTK_WIDGET(view), GDK_KEY_RELEASE, keyval, state);
}

void PageHarness::key(WebKitWebView* view, GdkEventType type, guint keyval, guint32 time) {
    send_key(GTK_WIDGET(view), type, keyval, GdkModifierType(0), time);
}

namespace {

// The centre of the first element matching `selector`, or nothing.
std::optional<std::pair<double, double>> centre_of(PageHarness& pages, WebKitWebView* view,
                                                   const std::string& selector) {
    const nlohmann::json at =
        pages.eval(view, "const el = document.querySelector(" + js_string(selector) +
                             "); if (!el) return null; const r = "
                             "el.getBoundingClientRect(); return [r.left + "
                             "r.width / 2, r.top + r.height / 2];");
    // The script returns null when nothing matches, which becomes nullopt here.
    if (!at.is_array()) return std::nullopt;
    return std::pair{at[0].get<double>(), at[1].get<double>()};
}

}  // namespace

bool PageHarness::point_at(WebKitWebView* view, const std::string& selector) {
    const auto at = centre_of(*this, view, selector);
    if (!at) return false;
    // The pointer starts 6 px left and 3 px up of the centre, so the page sees it move onto the
    // element. A centre of (100, 50) gives (94, 47), then (100, 50).
    send_pointer_event(GTK_WIDGET(view), GDK_MOTION_NOTIFY, at->first - 6, at->second - 3);
    send_pointer_event(GTK_WIDGET(view), GDK_MOTION_NOTIFY, at->first, at->second);
    return true;
}

bool PageHarness::point_and_click(WebKitWebView* view, const std::string& selector, bool moving,
                                  std::chrono::milliseconds rest) {
    const auto at = centre_of(*this, view, selector);
    if (!at) return false;
    const auto [x, y] = *at;
    GtkWidget* widget = GTK_WIDGET(view);
    if (moving) send_pointer_event(widget, GDK_MOTION_NOTIFY, x - 6, y - 3);
    send_pointer_event(widget, GDK_MOTION_NOTIFY, x, y);
    // The predicate is always false, so this just runs the main loop for the whole rest period.
    if (rest.count() > 0) wait_until([] { return false; }, rest);
    send_pointer_event(widget, GDK_BUTTON_PRESS, x, y);
    send_pointer_event(widget, GDK_BUTTON_RELEASE, x, y);
    return true;
}

void PageHarness::set_dark(WebKitWebView* view, bool dark) {
    // The page's prefers-color-scheme follows this GTK preference.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    EXPECT_TRUE(wait_for(view,
                         std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                             (dark ? "true" : "false"),
                         std::chrono::seconds(10)))
        << "the page did not follow the " << (dark ? "dark" : "light") << " appearance";
    // Colours ease over to the new scheme; a picture taken halfway shows dark text on a dark
    // button.
    EXPECT_TRUE(wait_for(view,
                         "document.getAnimations().every((a) => !(a instanceof CSSTransition))",
                         std::chrono::seconds(10)))
        << "the page's transitions did not end";
}

void PageHarness::shoot(WebKitWebView* view, const std::string& dir, const std::string& name,
                        const std::string& settled) {
    EXPECT_TRUE(wait_for(view, settled)) << name << ": the page did not settle";
    // Light is taken first, then dark; the final set_dark returns the page to light.
    for (bool dark : {false, true}) {
        set_dark(view, dark);
        const std::string path = dir + "/" + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(snapshot(view, path)) << path;
        // std::filesystem::file_size throws if snapshot wrote no file, so a missing picture fails
        // the test loudly.
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
    set_dark(view, false);
}

nlohmann::json PageHarness::text(WebKitWebView* view, const std::string& selector) {
    // Optional chaining yields null for a missing element instead of throwing.
    return eval(view,
                "return document.querySelector(" + js_string(selector) + ")?.textContent ?? null;");
}

bool PageHarness::snapshot(WebKitWebView* view, const std::string& png_path) {
    return testing_web::snapshot_png(view, png_path, nullptr);
}

}  // namespace brisko::page_test
