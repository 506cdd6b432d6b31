#include "shell/web/frame.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "commands/dispatcher.h"
#include "context/page_call.h"
#include "core/log.h"
#include "core/windows.h"
#include "shell/web/input_clock.h"
#include "shell/web/scheme.h"

namespace brisko {
namespace {

// Apart from the device bridge's target, so either can be filtered alone.
constexpr const char* kPageBridgeLog = "brisko_desktop_lib::page_bridge";
// The script world of the bridge: page scripts and frames can't reach into it.
constexpr const char* kWorld = "brisko-bridge";
constexpr const char* kHandler = "brisko";
// Set on the windows that keep their right edge when their page changes their width.
constexpr const char* kRightEdgeKey = "brisko-keeps-right-edge";
constexpr const char* kResizeOnItsWayKey = "brisko-resize-on-its-way";
constexpr const char* kSettleConnectedKey = "brisko-settles-size";

// The page's side, in the page's own world: the global the page runtime finds, which talks to the
// bridge world through DOM events. It holds no power of its own; every call is checked in C++.
constexpr const char* kPageSide = R"JS((function (origins) {
  if (!origins.includes(location.origin) || window.__BRISKO_BRIDGE__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (_) {
      reject("the command's arguments aren't valid JSON");
      return;
    }
    const id = next++;
    pending.set(id, { resolve, reject });
    const call = new CustomEvent("brisko-bridge-call",
                                { detail: JSON.stringify({ id, message }), cancelable: true });
    // The bridge world takes the call by cancelling the event; nobody took it: no bridge yet.
    if (document.dispatchEvent(call)) {
      pending.delete(id);
      reject("the app bridge isn't ready yet");
    }
  });
  document.addEventListener("brisko-bridge-reply", (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (!r.ok) { p.reject(r.error); return; }
    let value;
    try { value = JSON.parse(r.value); } catch (_) {
      p.reject("the command's reply isn't valid JSON");
      return;
    }
    p.resolve(value);
  });
  document.addEventListener("brisko-bridge-event", (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const set = listeners.get(m.event);
    if (!set) return;
    for (const h of [...set]) {
      try { h(m.payload); } catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  // The handler is in place before the program hears of it, so the events it held for the page
  // meanwhile, sent as the listen is answered, find it.
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const h = (payload) => handler(payload);
    set.add(h);
    return invoke("shell:listen", { event }).then(
      () => () => { set.delete(h); },
      (err) => { set.delete(h); throw err; });
  };
  const once = (event, handler) => {
    let stop = null;
    let fired = false;
    return listen(event, (payload) => {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(payload);
    }).then((s) => { stop = s; if (fired) s(); return s; });
  };
  Object.defineProperty(window, "__BRISKO_BRIDGE__", {
    value: Object.freeze({ invoke, listen, once }),
    enumerable: false, configurable: false, writable: false,
  });
})(ORIGINS);)JS";

// The bridge's side, in its own world: takes the page's calls to the program and hands the
// program's answers and events back. It states its frame's origin itself; the page can't.
constexpr const char* kBridgeSide = R"JS((function (origins) {
  if (!origins.includes(location.origin)) return;
  const handler = window.webkit.messageHandlers.brisko;
  const answer = (id, ok, body) => document.dispatchEvent(new CustomEvent("brisko-bridge-reply", {
    detail: JSON.stringify(ok ? { id, ok, value: body } : { id, ok, error: body }),
  }));
  document.addEventListener("brisko-bridge-call", (e) => {
    if (typeof e.detail !== "string") return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== "number" || typeof call.message !== "string") return;
    e.preventDefault();
    // Every answer of the program comes as the message of a rejection, marked "ok:" or "error:"
    // (see PendingReply); the engine's own, without a mark, is a failure.
    handler.postMessage({ origin: location.origin, message: call.message }).then(
      () => answer(call.id, false, "the command gave no answer"),
      (err) => {
        const text = err && typeof err === "object" && "message" in err ? err.message : String(err);
        if (text.startsWith("ok:")) answer(call.id, true, text.slice(3));
        else answer(call.id, false, text.startsWith("error:") ? text.slice(6) : text);
      });
  });
  window.__briskoDeliver = (text) =>
    document.dispatchEvent(new CustomEvent("brisko-bridge-event", { detail: text }));
})(ORIGINS);)JS";

std::string with_origins(std::string_view script, const std::vector<Origin>& origins) {
    nlohmann::json list = nlohmann::json::array();
    for (const Origin& o : origins) list.push_back(o.text());
    std::string out(script);
    out.replace(out.rfind("ORIGINS"), 7, dump_compact(list));
    return out;
}

struct Posted {
    std::function<void()> fn;
};

void on_main(std::function<void()> fn) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Posted> p(static_cast<Posted*>(data));
            p->fn();
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(fn)});
}

// One pending answer to a page. Answered exactly once, on the main thread; an answer that is
// dropped unanswered still reaches the page as an error.
//
// It keeps no JavaScript value or context of the call: the engine reads an answer's value in the
// script context it holds at the time of the answer, and it replaces that context once no page
// call has come for ten seconds. A value made in the call's own context, answered after that
// (a ChatGPT connection takes longer), would be read across two script engines, which corrupts
// the engine's memory and crashes the program later. So every answer goes as text, the one
// reply that takes no script value: the message of a rejection, marked "ok:" for a value (the
// reply's JSON) or "error:" for an error, which the bridge's own script reads back.
class PendingReply {
  public:
    explicit PendingReply(WebKitScriptMessageReply* reply)
        : reply_(webkit_script_message_reply_ref(reply)) {}
    ~PendingReply() {
        if (!done_.exchange(true)) {
            send(reply_, std::unexpected("the command gave no answer"));
        } else {
            on_main([reply = reply_] { webkit_script_message_reply_unref(reply); });
        }
    }
    void answer(CommandReply r) {
        if (done_.exchange(true)) return;
        // The posted answer takes a reference of its own; the destructor drops this one.
        send(webkit_script_message_reply_ref(reply_), std::move(r));
    }

  private:
    static void send(WebKitScriptMessageReply* reply, CommandReply r) {
        // The engine takes the text as UTF-8 and would drop it whole for one bad byte.
        std::string text = lossy_utf8(r ? "ok:" + *r : "error:" + r.error());
        on_main([reply, text = std::move(text)] {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            webkit_script_message_reply_unref(reply);
        });
    }

    WebKitScriptMessageReply* reply_;
    std::atomic<bool> done_{false};
};

std::string property_text(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

std::optional<std::string> int_member(const nlohmann::json& args, const char* key, int lo, int hi,
                                      int& out) {
    auto v = i64_member(args, key);
    if (!v || *v < lo || *v > hi) {
        return std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
    }
    out = static_cast<int>(*v);
    return std::nullopt;
}

// Where a window that grows downwards past the bottom of its screen's free area goes: up (no
// higher than the area's top), so the part that grew, such as a prompt's buttons, stays on screen.
int top_keeping_bottom_on_screen(GtkWindow* window, int y, int height) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return y;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return y;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int bottom = area.y + area.height;
    if (y + height <= bottom) return y;
    return std::max(area.y, bottom - height);
}

// The right edge and top a window placed by its top-right corner keeps, in logical units.
struct RightEdge {
    int right = 0;
    int top = 0;
};

// A window's place (its frame's outer corner, as the window manager takes it in a request) and its
// own size, in logical units.
struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Geometry&) const = default;
};

// A fixed window's size change on its way: the request the window manager has not yet answered,
// and the place and size the page asked for last, which go out once it has. A window with GTK's
// own decorations is larger than its page by their margins, which stay while it resizes.
struct ResizeOnItsWay {
    Geometry sent;
    Geometry wanted;
    int page_width = 0;
    int page_height = 0;
    // The window's size beyond its page's, and GTK's size of it (a decoration's shadow left out).
    int margin_width = 0;
    int margin_height = 0;
    int gtk_margin_width = 0;
    int gtk_margin_height = 0;
    WebKitWebView* view = nullptr;
    // Runs out when the window manager leaves the request unanswered (see kResizeAnswerLimitMs).
    guint answer_limit = 0;
};

// A window manager may refuse a size or fit it to a layout of its own; its answer, a size other
// than the one asked, then never matches the request. After this long the window takes the size it
// has, so that it is never left waiting with GTK unaware of its size.
constexpr guint kResizeAnswerLimitMs = 5000;

// The size change has ended (reached, or not answered in time): GTK's own size (the page's
// request, which makes its fixed-size hints) follows the window's size, and the window manager is
// told to hold the window at it.
void settle_fixed_size(GtkWindow* window, GdkWindow* gdk, WebKitWebView* view, int width,
                       int height) {
    const auto* resize =
        static_cast<const ResizeOnItsWay*>(g_object_get_data(G_OBJECT(window), kResizeOnItsWayKey));
    const int page_width = std::max(1, width - resize->margin_width);
    const int page_height = std::max(1, height - resize->margin_height);
    const int gtk_width = page_width + resize->gtk_margin_width;
    const int gtk_height = page_height + resize->gtk_margin_height;
    g_object_set_data(G_OBJECT(window), kResizeOnItsWayKey, nullptr);
    gtk_widget_set_size_request(GTK_WIDGET(view), page_width, page_height);
    gtk_window_resize(window, gtk_width, gtk_height);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gdk_window_set_geometry_hints(gdk, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

gboolean on_resize_unanswered(gpointer window) {
    auto* resize =
        static_cast<ResizeOnItsWay*>(g_object_get_data(G_OBJECT(window), kResizeOnItsWayKey));
    if (resize == nullptr) return G_SOURCE_REMOVE;
    resize->answer_limit = 0;  // this source ends as it returns
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    WebKitWebView* view = resize->view;
    if (gdk == nullptr) {
        g_object_set_data(G_OBJECT(window), kResizeOnItsWayKey, nullptr);
        return G_SOURCE_REMOVE;
    }
    log::warn(kPageBridgeLog, "the window manager didn't give a window the size asked",
              {{"asked_width", resize->sent.width},
               {"asked_height", resize->sent.height},
               {"width", gdk_window_get_width(gdk)},
               {"height", gdk_window_get_height(gdk)}});
    settle_fixed_size(GTK_WINDOW(window), gdk, view, gdk_window_get_width(gdk),
                      gdk_window_get_height(gdk));
    return G_SOURCE_REMOVE;
}

void send_resize(GtkWindow* window, GdkWindow* gdk, ResizeOnItsWay& resize) {
    resize.sent = resize.wanted;
    if (resize.answer_limit != 0) g_source_remove(resize.answer_limit);
    resize.answer_limit = g_timeout_add(kResizeAnswerLimitMs, on_resize_unanswered, window);
    gdk_window_move_resize(gdk, resize.sent.x, resize.sent.y, resize.sent.width,
                           resize.sent.height);
}

// The window manager has answered the request on its way. A size asked for since goes out now;
// otherwise the window has reached the size last asked for: GTK's own size (the page's request,
// which makes its fixed-size hints) follows, and the window manager is told to hold the window at
// that size. GTK hears of no size before that: it fixes a fixed window's hints at the larger of its
// page's size and the size the window has, so a size on the way would become hints that hold the
// window there.
gboolean on_fixed_resize_answered(GtkWidget* widget, GdkEventConfigure* event, gpointer view) {
    auto* resize =
        static_cast<ResizeOnItsWay*>(g_object_get_data(G_OBJECT(widget), kResizeOnItsWayKey));
    if (resize == nullptr) return FALSE;
    if (event->width != resize->sent.width || event->height != resize->sent.height) return TRUE;
    if (resize->wanted != resize->sent) {
        send_resize(GTK_WINDOW(widget), event->window, *resize);
        return TRUE;
    }
    settle_fixed_size(GTK_WINDOW(widget), event->window, WEBKIT_WEB_VIEW(view), event->width,
                      event->height);
    return FALSE;
}

// A fixed window (a floating card, or a prompt with GTK's own decorations) takes its page's new
// size, and its new place, in one request to the window manager, with its size hints freed for it.
// A window manager reads the hints when it comes to their change, not as they were when they
// changed, so hints of the new size set while it has not yet come to the request (by us, or by GTK
// when the page's size request changes) would be fitted at once, the window resized where it stood
// before it moves; and hints of an older size would hold the window at that size. So GTK's own
// size, and the fixed hints, follow only once the window shows the size last asked for; until then
// GTK keeps its old size and sends no request of its own. One request is on its way at a time:
// the window manager's answer to an older one can't be taken for the answer to the last.
void resize_fixed(GtkWindow* window, WebKitWebView* view, int width, int height) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
        gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
        gtk_window_resize(window, width, height);
        return;
    }
    auto* on_its_way =
        static_cast<ResizeOnItsWay*>(g_object_get_data(G_OBJECT(window), kResizeOnItsWayKey));
    ResizeOnItsWay next;
    if (on_its_way != nullptr) {
        next = *on_its_way;
    } else {
        // GTK's layout for the last size it took, with the fixed hints it sets for that size, goes
        // out now: sent after the request below, those hints would take the window back.
        // (A layout that has just taken a new size from the window manager takes two rounds.)
        gtk_container_check_resize(GTK_CONTAINER(window));
        gtk_container_check_resize(GTK_CONTAINER(window));
        GtkAllocation page{};
        gtk_widget_get_allocation(GTK_WIDGET(view), &page);
        int gtk_width = 0, gtk_height = 0;
        gtk_window_get_size(window, &gtk_width, &gtk_height);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        next.wanted = {frame.x, frame.y, gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
        next.sent = next.wanted;
        next.view = view;
        next.page_width = page.width;
        next.page_height = page.height;
        next.margin_width = next.wanted.width - page.width;
        next.margin_height = next.wanted.height - page.height;
        next.gtk_margin_width = gtk_width - page.width;
        next.gtk_margin_height = gtk_height - page.height;
    }
    const int old_height = next.wanted.height;
    next.page_width = width;
    next.page_height = height;
    next.wanted.width = width + next.margin_width;
    next.wanted.height = height + next.margin_height;
    if (const auto* edge =
            static_cast<const RightEdge*>(g_object_get_data(G_OBJECT(window), kRightEdgeKey))) {
        next.wanted.x = edge->right - next.wanted.width;
        next.wanted.y = edge->top;
    } else if (next.wanted.height > old_height) {
        next.wanted.y = top_keeping_bottom_on_screen(window, next.wanted.y, next.wanted.height);
    }
    if (on_its_way != nullptr) {
        *on_its_way = next;  // goes out once the window manager has answered the last
        return;
    }
    if (next.wanted == next.sent) return;  // already so: no request, so no answer to wait for
    if (!g_object_get_data(G_OBJECT(window), kSettleConnectedKey)) {
        g_signal_connect(window, "configure-event", G_CALLBACK(on_fixed_resize_answered), view);
        g_object_set_data(G_OBJECT(window), kSettleConnectedKey, GINT_TO_POINTER(1));
    }
    // Freed once, before the first of the requests to come.
    const GdkGeometry none{};
    gdk_window_set_geometry_hints(gdk, &none, GdkWindowHints(0));
    on_its_way = new ResizeOnItsWay(next);
    g_object_set_data_full(G_OBJECT(window), kResizeOnItsWayKey, on_its_way, [](gpointer p) {
        auto* resize = static_cast<ResizeOnItsWay*>(p);
        if (resize->answer_limit != 0) g_source_remove(resize->answer_limit);
        delete resize;
    });
    send_resize(window, gdk, *on_its_way);
}

// Resolves once the page's `#app` holds its view and three frames have been drawn since, so the
// frame with the view has reached the window. Runs in the bridge's world.
constexpr const char* kWhenDrawn = R"JS(
const app = document.querySelector("#app");
if (!app) return false;
if (!app.firstElementChild) {
  await new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if (app.firstElementChild) {
        seen.disconnect();
        resolve();
      }
    });
    seen.observe(app, { childList: true });
  });
}
for (let i = 0; i < 3; ++i) await new Promise((r) => requestAnimationFrame(r));
return true;)JS";

struct DrawnWait {
    DrawnWait(GCancellable* c, std::function<void(bool)> d)
        : cancel(G_CANCELLABLE(g_object_ref(c))), done(std::move(d)) {}
    ~DrawnWait() { g_object_unref(cancel); }
    DrawnWait(const DrawnWait&) = delete;
    DrawnWait& operator=(const DrawnWait&) = delete;
    GCancellable* cancel;
    std::function<void(bool)> done;
    gulong load_handler = 0;
};

void ask_drawn(WebKitWebView* view, std::unique_ptr<DrawnWait> wait) {
    GCancellable* cancel = wait->cancel;
    webkit_web_view_call_async_javascript_function(
        view, kWhenDrawn, -1, nullptr, kWorld, nullptr, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<DrawnWait> wait(static_cast<DrawnWait*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            const bool drawn = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            if (!g_cancellable_is_cancelled(wait->cancel)) wait->done(drawn);
        },
        wait.release());
}

// The page bridge's own commands act on the calling window (none when the view has no window
// yet) and are answered here, not by the dispatcher.
CommandReply listen_command(const nlohmann::json& args, WebKitWebView*, GtkWindow*) {
    if (!string_member(args, "event")) return std::unexpected("event must be a text");
    return "null";
}

CommandReply set_size_command(const nlohmann::json& args, WebKitWebView* view, GtkWindow* window) {
    int width = 0, height = 0;
    if (auto bad = int_member(args, "width", 1, 10000, width)) return std::unexpected(*bad);
    if (auto bad = int_member(args, "height", 1, 10000, height)) return std::unexpected(*bad);
    if (!window) return "null";
    if (!gtk_window_get_resizable(window)) {
        resize_fixed(window, view, width, height);
        return "null";
    }
    int old_width = 0, old_height = 0;
    gtk_window_get_size(window, &old_width, &old_height);
    if (height > old_height) {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        const int top = top_keeping_bottom_on_screen(window, y, height);
        if (top != y) gtk_window_move(window, x, top);
    }
    gtk_window_resize(window, width, height);
    return "null";
}

CommandReply start_dragging_command(const nlohmann::json&, WebKitWebView* view, GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page asks once its press has come through; a quick click may be over by then. A move
    // begun without the button held would wait for a release that never comes, holding the
    // keyboard meanwhile (the window manager's keys for moving), so it begins only while the
    // button is down.
    GdkModifierType held = GdkModifierType(0);
    GdkWindow* own = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (pointer && own) gdk_window_get_device_position(own, pointer, nullptr, nullptr, &held);
    if (window && (held & GDK_BUTTON1_MASK))
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return "null";
}

struct WindowCommand {
    std::string_view name;
    CommandReply (*run)(const nlohmann::json& args, WebKitWebView* view, GtkWindow* window);
};

constexpr WindowCommand kWindowCommands[] = {
    {kListenCommand, listen_command},
    {kSetSizeCommand, set_size_command},
    {kStartDraggingCommand, start_dragging_command},
};

// The same commands, in the same order, as the permission set grants.
constexpr bool answers_every_granted_command() {
    if (std::size(kWindowCommands) != kWindowCommandNames.size()) return false;
    for (std::size_t i = 0; i < kWindowCommandNames.size(); ++i) {
        if (kWindowCommands[i].name != kWindowCommandNames[i]) return false;
    }
    return true;
}
static_assert(answers_every_granted_command());

const WindowCommand* find_window_command(std::string_view name) {
    for (const WindowCommand& command : kWindowCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

// The permission set is built from the command table, so a page may call exactly the commands the
// dispatcher answers.
WebFrame::WebFrame(const AssetTable& assets) : assets_(assets), acl_(page_command_access()) {}

WebFrame::~WebFrame() {
    for (auto& [manager, view] : views_) {
        g_signal_handler_disconnect(manager, view.message_handler);
        g_signal_handler_disconnect(view.view, view.load_handler);
        g_object_weak_unref(G_OBJECT(view.view), &WebFrame::on_view_gone, this);
        g_object_unref(manager);
    }
    if (context_release_) g_source_remove(context_release_);
    if (context_) g_object_unref(context_);
}

WebKitWebContext* WebFrame::context() {
    if (context_) return context_;
    if (data_dir_.empty()) {
        context_ = webkit_web_context_new_ephemeral();
    } else {
        const std::string cache = data_dir_ + "/cache";
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", data_dir_.c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    register_local_scheme(context_, assets_);
    return context_;
}

bool WebFrame::add_agent_home(std::string_view app_url) {
    if (!acl_.add_agent_home(app_url)) return false;
    agent_home_ = parse_origin(app_url);
    return true;
}

std::string WebFrame::local_url(std::string_view page) {
    return std::string(kLocalOrigin) + "/" + std::string(page);
}

void WebFrame::keep_right_edge(GtkWindow* window, int right, int top) {
    g_object_set_data_full(G_OBJECT(window), kRightEdgeKey, new RightEdge{right, top},
                           [](gpointer edge) { delete static_cast<RightEdge*>(edge); });
}

void WebFrame::when_drawn(WebKitWebView* view, GCancellable* cancel,
                          std::function<void(bool)> done) {
    auto wait = std::make_unique<DrawnWait>(cancel, std::move(done));
    if (!webkit_web_view_is_loading(view)) {
        ask_drawn(view, std::move(wait));
        return;
    }
    // Asked in the page being loaded, not in the one it replaces. The wait goes with the
    // handler when the view goes first.
    auto* waiting = wait.release();
    waiting->load_handler = g_signal_connect_data(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            auto* w = static_cast<DrawnWait*>(data);
            auto asked = std::make_unique<DrawnWait>(w->cancel, std::move(w->done));
            g_signal_handler_disconnect(v, w->load_handler);  // frees w
            ask_drawn(v, std::move(asked));
        }),
        waiting, [](gpointer data, GClosure*) { delete static_cast<DrawnWait*>(data); },
        GConnectFlags(0));
}

void WebFrame::add_bridge(WebKitUserContentManager* manager, const std::vector<Origin>& origins) {
    // The allow-list keeps the scripts off other pages; their own origin check is exact (the
    // engine's patterns don't weigh ports).
    std::vector<std::string> patterns;
    for (const Origin& o : origins) patterns.push_back(o.scheme + "://" + o.host + "/*");
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);

    const std::string page_side = with_origins(kPageSide, origins);
    const std::string bridge_side = with_origins(kBridgeSide, origins);
    WebKitUserScript* page =
        webkit_user_script_new(page_side.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        bridge_side.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_script_unref(bridge);
    webkit_user_script_unref(page);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler,
                                                                           kWorld);
}

WebKitWebView* WebFrame::create_view(const std::string& label, WebKitWebContext* context) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::vector<Origin> origins;
    if (label == kMainWindow) {
        if (agent_home_) origins.push_back(*agent_home_);
    } else {
        origins.push_back(*parse_origin(kLocalOrigin));
    }
    if (!origins.empty()) add_bridge(manager, origins);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              context ? context : this->context(),
                                              "user-content-manager", manager, nullptr));
    if (label != kMainWindow) {
        // The local pages are small and static: drawn in software they need no GL in the web
        // process, which keeps each page's memory down.
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The local pages judge clicks and keys by their own times: those stay true when the wall
    // clock is set.
    keep_input_clock(view, label != kMainWindow);
    View entry;
    entry.label = label;
    entry.view = view;
    const std::string signal = std::string("script-message-with-reply-received::") + kHandler;
    entry.message_handler =
        g_signal_connect(manager, signal.c_str(), G_CALLBACK(&WebFrame::on_message), this);
    g_object_weak_ref(G_OBJECT(view), &WebFrame::on_view_gone, this);
    entry.load_handler =
        g_signal_connect(view, "load-changed", G_CALLBACK(&WebFrame::on_load_changed), this);
    views_[manager] = std::move(entry);  // keeps the manager's own reference
    return view;
}

void WebFrame::on_view_gone(gpointer data, GObject* gone) {
    auto* self = static_cast<WebFrame*>(data);
    for (auto it = self->views_.begin(); it != self->views_.end(); ++it) {
        if (G_OBJECT(it->second.view) != gone) continue;
        g_signal_handler_disconnect(it->first, it->second.message_handler);
        g_object_unref(it->first);
        self->views_.erase(it);
        // Not from inside the view's own finalisation: once the main loop is back.
        if (self->context_ && !self->context_release_) {
            self->context_release_ = g_idle_add(&WebFrame::release_idle_context, self);
        }
        return;
    }
}

gboolean WebFrame::release_idle_context(gpointer data) {
    auto* self = static_cast<WebFrame*>(data);
    self->context_release_ = 0;
    for (const auto& [manager, view] : self->views_) {
        if (webkit_web_view_get_context(view.view) == self->context_) return G_SOURCE_REMOVE;
    }
    if (self->context_) {
        g_object_unref(self->context_);
        self->context_ = nullptr;
    }
    return G_SOURCE_REMOVE;
}

gboolean WebFrame::on_message(WebKitUserContentManager* manager, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<WebFrame*>(self)->on_call(manager, value, reply);
    return TRUE;
}

void WebFrame::on_call(WebKitUserContentManager* manager, JSCValue* value,
                       WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply);
    auto it = views_.find(manager);
    if (it == views_.end() || !jsc_value_is_object(value)) {
        pending->answer(std::unexpected("the call came from no window of the app"));
        return;
    }
    const View& view = it->second;
    auto call = parse_page_call(property_text(value, "message"));
    if (!call) {
        pending->answer(std::unexpected(call.error()));
        return;
    }
    // The window's label is ours, never the page's; the page is the view's page right now.
    const char* uri = webkit_web_view_get_uri(view.view);
    if (auto allowed =
            acl_.check(view.label, uri ? uri : "", property_text(value, "origin"), call->command);
        !allowed) {
        // A page can send refused calls without end: the log keeps one line a name a minute.
        if (auto line = refused_.note(call->command, RefusedCallLog::Clock::now())) {
            if (line->held_back == 0) {
                log::info(kPageBridgeLog, "refused a page command",
                          {{"command", line->command}, {"window", view.label}});
            } else {
                log::info(kPageBridgeLog, "refused a page command",
                          {{"command", line->command},
                           {"window", view.label},
                           {"refused_since_last_line", line->held_back}});
            }
        }
        pending->answer(std::unexpected(allowed.error()));
        return;
    }

    if (const WindowCommand* own = find_window_command(call->command)) {
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view.view));
        GtkWindow* window = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
        CommandReply answer = own->run(call->args, view.view, window);
        const bool listens = answer && call->command == kListenCommand;
        pending->answer(std::move(answer));
        if (listens) start_listening(it->second, *string_member(call->args, "event"));
        return;
    }

    const std::string command = call->command;
    if (!handler_) {
        pending->answer(std::unexpected("the app isn't ready yet; try again"));
        return;
    }
    Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(call->args);
    invocation.window_label = view.label;
    invocation.respond = [pending](CommandReply r) { pending->answer(std::move(r)); };
    if (!handler_(invocation)) {
        pending->answer(std::unexpected("Command " + command + " not found"));
    }
}

void WebFrame::start_listening(View& view, const std::string& event) {
    view.listening.insert(event);
    if (!view.held || view.held->first != event) return;
    const std::string script = std::move(view.held->second);
    view.held.reset();
    webkit_web_view_evaluate_javascript(view.view, script.c_str(), -1, kWorld, nullptr, nullptr,
                                        nullptr, nullptr);
}

void WebFrame::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document listens anew.
    for (auto& [manager, view] : static_cast<WebFrame*>(self)->views_) {
        if (view.view == web_view) view.listening.clear();
    }
}

void WebFrame::emit(std::string_view event, std::string_view payload_json, std::string_view label) {
    const std::string detail = "{\"event\":" + dump_compact(std::string(event)) +
                               ",\"payload\":" + std::string(payload_json) + "}";
    const std::string script =
        "window.__briskoDeliver && window.__briskoDeliver(" + dump_compact(detail) + ");";
    for (auto& [manager, view] : views_) {
        if (!label.empty() && view.label != label) continue;
        if (!label.empty() && !view.listening.contains(std::string(event))) {
            // Sent to this window before its page listens (it is still loading): it waits for
            // the page's listen, which passes the same check, unless a later event replaces it.
            view.held = std::make_pair(std::string(event), script);
            continue;
        }
        if (!label.empty()) view.held.reset();
        // Only a page that may listen gets events: a local page in a local window. The check is
        // on the page the view shows now.
        const char* uri = webkit_web_view_get_uri(view.view);
        const std::string page = uri ? uri : "";
        auto origin = parse_origin(page);
        if (!origin || !acl_.check(view.label, page, origin->text(), kListenCommand)) continue;
        webkit_web_view_evaluate_javascript(view.view, script.c_str(), -1, kWorld, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

}  // namespace brisko
