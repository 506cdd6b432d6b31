#include "page_harness.h"

#include <gtest/gtest.h>

namespace brisko::page_test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Keeps the loop turning while the web process works.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return done();
}

std::string js_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

struct ScriptResult {
    bool finished = false;
    bool ok = false;
    std::string text;  // JSON of the value, or the error message
};

void take_result(GObject* view, GAsyncResult* res, gpointer data) {
    auto* out = static_cast<ScriptResult*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
    if (value) {
        char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        out->ok = true;
        out->text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    } else {
        out->text = error ? error->message : "no result";
        if (error) g_error_free(error);
    }
    out->finished = true;
}

void send_key(GtkWidget* widget, GdkEventType type, guint keyval) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) &&
        n > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

}  // namespace

PageHarness::PageHarness() : frame_(std::make_unique<WebFrame>()) {
    frame_->set_invoke_handler([this](Invocation& inv) { return on_invoke(inv); });
}

PageHarness::~PageHarness() {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    // Lets the views go before the frame that serves them.
    wait_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    frame_.reset();
}

void PageHarness::script(const std::string& command, Scripted answer) {
    script(command, [answer](const nlohmann::json&) { return answer; });
}

void PageHarness::script(const std::string& command,
                         std::function<Scripted(const nlohmann::json& args)> answer) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(answer);
}

bool PageHarness::on_invoke(Invocation& inv) {
    std::function<Scripted(const nlohmann::json&)> answer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({inv.command, inv.args, inv.window_label});
        auto it = answers_.find(inv.command);
        if (it == answers_.end()) return false;
        answer = it->second;
    }
    Scripted s = answer(inv.args);
    if (s.held) {
        std::lock_guard lock(mutex_);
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
    for (Call& c : calls()) {
        if (c.command == command) out.push_back(std::move(c));
    }
    return out;
}

bool PageHarness::wait_until_calls(const std::string& command, std::size_t count) {
    return wait_until([&] { return calls(command).size() >= count; });
}

WebKitWebView* PageHarness::open(const std::string& label, const std::string& page, int width,
                                 int height, const std::string& ready) {
    WebKitWebView* view = frame_->create_view(label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    windows_.push_back(window);
    gtk_widget_show_all(window);

    bool finished = false;
    gulong id = g_signal_connect(view, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                 }),
                                 &finished);
    const std::string url = WebFrame::local_url(page);
    webkit_web_view_load_uri(view, url.c_str());
    EXPECT_TRUE(wait_until([&] { return finished; })) << url;
    g_signal_handler_disconnect(view, id);
    EXPECT_TRUE(wait_for(view, ready)) << url << ": " << ready;
    return view;
}

void PageHarness::focus(WebKitWebView* view) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) == TRUE; },
               std::chrono::seconds(5));
}

nlohmann::json PageHarness::eval(WebKitWebView* view, const std::string& body) {
    ScriptResult r;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, take_result, &r);
    EXPECT_TRUE(wait_until([&] { return r.finished; })) << body;
    EXPECT_TRUE(r.ok) << body << ": " << r.text;
    if (!r.ok) return nullptr;
    return nlohmann::json::parse(r.text, nullptr, false);
}

bool PageHarness::wait_for(WebKitWebView* view, const std::string& expression,
                           std::chrono::milliseconds limit) {
    const std::string body = "return Boolean(" + expression + ");";
    return wait_until([&] { return eval(view, body) == true; }, limit);
}

bool PageHarness::click(WebKitWebView* view, const std::string& selector) {
    return eval(view, "const el = document.querySelector(" + js_string(selector) +
                          "); if (!el) return false; el.click(); return true;") == true;
}

void PageHarness::press(WebKitWebView* view, guint keyval) {
    send_key(GTK_WIDGET(view), GDK_KEY_PRESS, keyval);
    send_key(GTK_WIDGET(view), GDK_KEY_RELEASE, keyval);
}

void PageHarness::set_dark(WebKitWebView* view, bool dark) {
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

bool PageHarness::snapshot(WebKitWebView* view, const std::string& png_path) {
    struct Shot {
        bool finished = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* v, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
            s->finished = true;
        },
        &shot);
    if (!wait_until([&] { return shot.finished; }) || !shot.surface) return false;
    const bool ok =
        cairo_surface_write_to_png(shot.surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot.surface);
    return ok;
}

}  // namespace brisko::page_test
