#include "shell/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "base/atomic_file.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/log.h"
#include "core/notes_hooks.h"
#include "core/runtime.h"
#include "core/url_util.h"
#include "core/windows.h"
#include "icons/panel_icon.h"
#include "icons/tray_icon.h"
#include "shell/agent_home.h"
#include "shell/app_icon.h"
#include "shell/exact_size_bin.h"
#include "shell/folder_chooser.h"
#include "shell/tray_folder.h"
#include "shell/x11.h"
#include "shell/xembed_tray.h"

namespace brisko {
namespace {

// Takes an indicator's item and menu off the session bus and stops its watching. An indicator
// that lost its race for the bus (see GtkShell::check_tray) holds a reference to itself and would
// stay, so it is disposed of outright; and as the library's disposal can't run twice (a second
// one releases an object again), the disposed object is left as it is, a few hundred bytes.
void let_indicator_go(gpointer indicator) { g_object_run_dispose(G_OBJECT(indicator)); }

constexpr const char* kWindowsLog = "brisko_desktop_lib::windows";

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    std::unique_ptr<Posted> p(static_cast<Posted*>(data));
    p->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, AppContext context, Autostart autostart)
    : app_(app),
      context_(std::move(context)),
      autostart_(std::move(autostart)),
      web_(context_.assets ? *context_.assets : shipped_assets()),
      notices_(
          [this](std::chrono::milliseconds delay, std::function<void()> fn) {
              // The notice's fixed times run scaled in tests, like every fixed time.
              auto real = core_ ? scaled_limit(*core_, delay) : delay;
              on_main([real, fn = std::move(fn)]() mutable {
                  g_timeout_add(static_cast<guint>(real.count()), run_posted,
                                new Posted{std::move(fn)});
              });
          },
          [this] { emit("notice-hide", "null", kNoticeWindow); },
          [this] {
              on_main([this] {
                  auto it = windows_.find(kNoticeWindow);
                  if (it != windows_.end()) gtk_widget_hide(it->second.window);
              });
          },
          // Asked on the main thread, where the cycle's timers run.
          [this] { return notice_on_screen(); }) {}

GtkShell::~GtkShell() {
    for (guint source : settling_) g_source_remove(source);
    if (settings_release_) g_source_remove(settings_release_);
    if (tray_check_) g_source_remove(tray_check_);
    if (agent_home_context_) g_object_unref(agent_home_context_);
    if (indicator_) let_indicator_go(indicator_);
    if (tray_bus_) g_object_unref(tray_bus_);
}

void GtkShell::attach_core(std::shared_ptr<Core> core) {
    web_.set_data_dir((core->data_dir / "web").string());
    web_.add_agent_home(core->config.app_url);  // warns itself when the URL has no origin
    set_core(std::move(core));
    web_.set_invoke_handler(invoke_handler());
}

void GtkShell::on_main(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    g_main_context_invoke(nullptr, run_posted, new Posted{std::move(fn)});
}

// ---- windows ----

std::optional<MonitorGeometry> GtkShell::monitor_geometry() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without RandR's primary output (Xvfb) report none; the first monitor stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK gives logical units; the placement rule works from physical pixels and the scale.
    return MonitorGeometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                           static_cast<double>(scale)};
}

GtkWidget* GtkShell::window_widget(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.window;
}

WebKitWebView* GtkShell::window_view(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.view;
}

std::vector<std::string> GtkShell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
}

bool GtkShell::show_existing(const std::string& label, bool focus) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    if (!focus) {
        if (!gtk_window_get_decorated(GTK_WINDOW(it->second.window)) &&
            !gtk_widget_get_visible(it->second.window)) {
            show_float(it->second.window, it->second.view);
        } else {
            gtk_widget_show(it->second.window);
        }
        return true;
    }
    gtk_window_deiconify(GTK_WINDOW(it->second.window));
    gtk_window_present(GTK_WINDOW(it->second.window));
    return true;
}

namespace {

// Mouse events pass through: an empty input shape, set again each time, since a realize or a
// new size may bring the default shape back.
void make_click_through(GtkWidget* window) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, none);
    cairo_region_destroy(none);
}

constexpr const char* kRevealKey = "brisko-reveal";

// Nothing of the window shows on screen; its page still draws.
void shape_out(GtkWidget* window) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_shape_combine_region(window, none);
    cairo_region_destroy(none);
}

// Whether a floating window is shown but still waits for its page to draw.
bool waiting_to_reveal(GtkWidget* window) {
    if (!gtk_widget_get_visible(window)) return false;
    auto* wait = static_cast<GCancellable*>(g_object_get_data(G_OBJECT(window), kRevealKey));
    return wait && !g_cancellable_is_cancelled(wait);
}

// Ends the wait for a window's page (once: by the page's word or by the limit): the window shows
// whole.
void reveal(GtkWidget* window, GCancellable* wait) {
    if (g_cancellable_is_cancelled(wait)) return;
    g_cancellable_cancel(wait);
    gtk_widget_shape_combine_region(window, nullptr);
}

struct RevealLimit {
    GtkWidget* window;
    GCancellable* wait;
};

// The pages of windows with an overlay title bar open with a strip of this height, which is where
// the window's own buttons go.
constexpr int kPageStripHeight = 44;

// The look of the buttons' bar over the page: no ground or border of its own, its height the
// strip's.
constexpr const char* kOverlayBarCss =
    "headerbar { background: none; border: none; box-shadow: none; min-height: 0; "
    "padding: 0 8px; margin: 0; }";

// An overlay title bar: the window gets no title bar of the toolkit's or the window manager's
// (an empty one, never shown, stands in), and its buttons float over the right end of the page's
// top strip. The page starts at the window's top edge, and its strip is the one place to drag the
// window by. The window keeps its title for the task list and the window manager. Returns the
// widget that holds the page.
GtkWidget* overlay_title_bar(GtkWindow* window, const WindowSpec& spec, GtkWidget* page) {
    GtkWidget* none = gtk_event_box_new();
    gtk_widget_set_no_show_all(none, TRUE);
    gtk_window_set_titlebar(window, none);

    GtkWidget* bar = gtk_header_bar_new();
    gtk_widget_set_name(bar, "brisko-window-buttons");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar),
                                         (std::string(":") + (spec.minimizable ? "minimize," : "") +
                                          (spec.maximizable ? "maximize," : "") + "close")
                                             .c_str());
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_size_request(bar, -1, kPageStripHeight);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kOverlayBarCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), page);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    return overlay;
}

}  // namespace

WebKitWebContext* GtkShell::agent_home_context() {
    if (agent_home_context_) return agent_home_context_;
    // Agent Home keeps its sign-in cookies and storage across runs, in the app's own folders.
    std::string data = core_ ? (core_->data_dir / "agent-home").string() : std::string();
    std::string cache =
        std::string(g_get_user_cache_dir()) + "/" + context_.identifier + "/agent-home";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
        cache.c_str(), nullptr);
    agent_home_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Nothing is saved from Agent Home to the disk behind the person's back.
    g_signal_connect(agent_home_context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    return agent_home_context_;
}

// The view a window shows its page in: local pages from the app's own scheme, Agent Home in a web
// context of its own.
WebKitWebView* GtkShell::create_view(const WindowSpec& spec, bool opaque_card) {
    if (!spec.url.empty()) {
        auto* view = web_.create_view(spec.label, agent_home_context());
        attach_agent_home(view);
        webkit_web_view_load_uri(view, spec.url.c_str());
        return view;
    }
    auto* view = web_.create_view(spec.label);
    if (opaque_card) {
        // Marked before the page loads, so its first frame is already the full card.
        WebKitUserScript* mark =
            webkit_user_script_new("document.documentElement.classList.add('opaque-window');",
                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                               mark);
        webkit_user_script_unref(mark);
    }
    webkit_web_view_load_uri(view, WebFrame::local_url(spec.page).c_str());
    return view;
}

bool GtkShell::build_window(const WindowSpec& spec) {
    GtkWidget* window = gtk_application_window_new(app_);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, spec.title.c_str());
    give_app_icon(w);
    gtk_window_set_default_size(w, spec.width, spec.height);
    gtk_window_set_resizable(w, spec.resizable);
    gtk_window_set_keep_above(w, spec.always_on_top);
    gtk_window_set_accept_focus(w, spec.focusable);
    gtk_window_set_focus_on_map(w, spec.focus && spec.focusable);
    gtk_window_set_decorated(w, spec.frame);
    if (spec.all_workspaces) gtk_window_stick(w);
    if (!spec.frame) {
        // The floating cards are no ordinary windows: not in the task list or the pager.
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geo{};
        geo.min_width = spec.min_width;
        geo.min_height = spec.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    // Transparent only where the screen can show it: without a compositor the X server has no
    // one to blend the clear parts with what lies below, and shows them as dark or stale boxes.
    // There the window is opaque and its page draws its card to fill it.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool see_through = spec.transparent && rgba && gdk_screen_is_composited(screen);
    if (see_through) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (spec.top_right) {
        const int x = top_right_x(monitor_geometry(), spec.width);
        gtk_window_move(w, x, kTopRightY);
        WebFrame::keep_right_edge(w, x + spec.width, kTopRightY);
    } else if (spec.centred) {
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }

    WebKitWebView* view = create_view(spec, spec.transparent && !see_through);
    if (view == nullptr) {
        gtk_widget_destroy(window);
        return false;
    }
    if (see_through) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    GtkWidget* content = GTK_WIDGET(view);
    if (!spec.resizable) {
        // A fixed window takes its child's size, and a web view asks for none: GTK would then
        // make the window 200 px in each direction at the least (the HUD would be 200 px tall).
        gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
        content = exact_size_bin_new(content);
    }
    if (spec.frame && spec.overlay_title_bar) content = overlay_title_bar(w, spec, content);
    gtk_container_add(GTK_CONTAINER(window), content);
    const bool local = spec.url.empty();

    g_object_set_data_full(G_OBJECT(window), "brisko-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
    windows_[spec.label] = Window{window, view, local, spec.on_close_request};
    if (!spec.frame) {
        // Without a compositor, what a floating card covered is drawn again once it goes: the
        // display asks only for the parts it knows were lost, and some views keep a stale copy.
        g_signal_connect(window, "unmap", G_CALLBACK(&GtkShell::on_float_unmap), this);
    }
    if (spec.click_through) {
        g_signal_connect(
            window, "realize",
            G_CALLBACK(+[](GtkWidget* widget, gpointer) { make_click_through(widget); }), nullptr);
    }
    if (!spec.frame) {
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             // A wait for its page ends with the window.
                             g_object_set_data(G_OBJECT(widget), kRevealKey, nullptr);
                         }),
                         nullptr);
        shape_out(window);
    }
    if (spec.demands_attention) {
        // The urgency hint and, for window managers that read only that, the state itself, set
        // once the window is on screen; both go once the window first has the keyboard.
        g_object_set_data(G_OBJECT(window), "brisko-attention", GINT_TO_POINTER(1));
        g_signal_connect(window, "map-event",
                         G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             if (g_object_get_data(G_OBJECT(widget), "brisko-attention") &&
                                 !gtk_window_has_toplevel_focus(GTK_WINDOW(widget))) {
                                 gdk_window_set_urgency_hint(gtk_widget_get_window(widget), TRUE);
                                 x11_demand_attention(widget, true);
                             }
                             return FALSE;
                         }),
                         nullptr);
        g_signal_connect(window, "focus-in-event",
                         G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             if (g_object_get_data(G_OBJECT(widget), "brisko-attention")) {
                                 g_object_set_data(G_OBJECT(widget), "brisko-attention", nullptr);
                                 gdk_window_set_urgency_hint(gtk_widget_get_window(widget), FALSE);
                                 x11_demand_attention(widget, false);
                             }
                             return FALSE;
                         }),
                         nullptr);
    }
    gtk_widget_show_all(window);
    if (!spec.frame) reveal_when_drawn(window, view);
    log::debug(kWindowsLog, "opened a window", {{"label", spec.label}});
    if (spec.focus && spec.focusable) {
        gtk_window_present(w);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
    return true;
}

void GtkShell::show_float(GtkWidget* window, WebKitWebView* view) {
    shape_out(window);
    gtk_widget_show(window);
    reveal_when_drawn(window, view);
}

void GtkShell::reveal_when_drawn(GtkWidget* window, WebKitWebView* view) {
    // A newer wait replaces the one before (cancelled with it); the window's end cancels it too.
    GCancellable* wait = g_cancellable_new();
    g_object_set_data_full(G_OBJECT(window), kRevealKey, g_object_ref(wait), [](gpointer w) {
        g_cancellable_cancel(G_CANCELLABLE(w));
        g_object_unref(w);
    });
    WebFrame::when_drawn(view, wait, [window, wait](bool drawn) {
        if (!drawn) log::debug(kWindowsLog, "showed a floating window without its page's word");
        reveal(window, wait);
    });
    // A page that never says it has drawn (a web process that hangs) still lets its window show.
    const auto limit = core_ ? scaled_limit(*core_, kDrawnLimit) : kDrawnLimit;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT,
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
        +[](gpointer data) -> gboolean {
            auto* l = static_cast<RevealLimit*>(data);
            if (!g_cancellable_is_cancelled(l->wait)) {
                log::warn(kWindowsLog, "a floating window's page didn't draw in time; showing it",
                          {{"error", "no word from the page"}});
            }
            reveal(l->window, l->wait);
            return G_SOURCE_REMOVE;
        },
        new RevealLimit{window, wait},
        [](gpointer data) {
            auto* l = static_cast<RevealLimit*>(data);
            g_object_unref(l->wait);
            delete l;
        });
}

void GtkShell::on_float_unmap(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (gdk_screen_is_composited(gtk_widget_get_screen(widget))) return;
    for (const auto& [label, window] : self->windows_) {
        if (window.window != widget && gtk_widget_get_mapped(window.window)) {
            gtk_widget_queue_draw(window.window);
        }
    }
}

gboolean GtkShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "brisko-label"));
    // Agent Home and settings are only hidden, so they come back with their page and state.
    if (label == kMainWindow || label == kSettingsWindow) {
        gtk_widget_hide(widget);
        if (label == kSettingsWindow) self->release_settings_later();
        return TRUE;
    }
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.on_close_request) {
        auto handler = it->second.on_close_request;
        handler();
    }
    return FALSE;
}

void GtkShell::release_settings_later() {
    // The settings page shows only what the app holds, so a window closed for a while can go with
    // its web process (a hundred MB or more) and be built anew when it is asked for; one opened
    // again soon comes back as it was.
    if (settings_release_) g_source_remove(settings_release_);
    const auto wait = core_ ? scaled_limit(*core_, kSettingsRelease) : kSettingsRelease;
    settings_release_ = g_timeout_add(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()),
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkShell*>(data);
            self->settings_release_ = 0;
            auto it = self->windows_.find(kSettingsWindow);
            if (it != self->windows_.end() && !gtk_widget_get_visible(it->second.window)) {
                log::debug(kWindowsLog, "let the closed settings window go");
                gtk_widget_destroy(it->second.window);
                // The page's memory is free once the view has been finalised; hand it back to
                // the system rather than keep it for a page that may not come back.
                g_timeout_add_seconds(
                    2,
                    +[](gpointer) -> gboolean {
                        malloc_trim(0);
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "brisko-label"));
    if (label == nullptr) return;
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.window == widget) self->windows_.erase(it);
    log::debug(kWindowsLog, "closed a window", {{"label", label}});
}

void GtkShell::open_main_ui() {
    on_main([this] {
        if (core_ && has_session(*core_)) {
            show_agent_home(std::nullopt);
        } else {
            show_settings();
        }
    });
}

void GtkShell::show_agent_home(std::optional<std::string> route) {
    on_main([this, route = std::move(route)] {
        if (!core_) return;
        auto url = agent_home_url(core_->config.app_url, route);
        if (route && !url) {
            log::warn(kWindowsLog, "ignored an Agent Home route that isn't a path",
                      {{"route", *route}});
        }
        auto it = windows_.find(kMainWindow);
        if (it != windows_.end()) {
            if (route && url) webkit_web_view_load_uri(it->second.view, url->c_str());
            show_existing(kMainWindow);
            return;
        }
        // A route that isn't a path opens Agent Home at its start instead.
        if (!url) url = agent_home_url(core_->config.app_url, std::nullopt);
        if (!url) return;
        if (!build_window(agent_home_window_spec(*url))) {
            log::warn(kWindowsLog, "couldn't open Agent Home", {{"error", "no web view"}});
        }
    });
}

void GtkShell::attach_agent_home(WebKitWebView* view) {
    struct Policy {
        GtkShell* shell;
        std::string origin;
        std::string issuer;
    };
    auto* policy = new Policy{this, url_origin(core_->config.app_url), core_->config.oidc_issuer};
    g_object_set_data_full(G_OBJECT(view), "brisko-agent-home", policy,
                           [](gpointer p) { delete static_cast<Policy*>(p); });

    // The page API, in the top frame of the Agent Home origin only.
    const std::string script =
        agent_home_api_script(policy->origin, kAppVersion, kAgentHomeDomInvoke);
    // The engine's allow-list patterns hold no port: a pattern with one matches nothing, so the
    // pattern names scheme and host, and the script's own check holds it to the exact origin.
    const auto parsed = parse_origin(policy->origin);
    const std::string pattern =
        parsed ? parsed->scheme + "://" + parsed->host + "/*" : policy->origin + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                           user_script);
    webkit_user_script_unref(user_script);

    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) -> gboolean {
            auto* p = static_cast<Policy*>(g_object_get_data(G_OBJECT(v), "brisko-agent-home"));
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                // Downloads are refused: only what the view can show is loaded.
                if (!webkit_response_policy_decision_is_mime_type_supported(
                        WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return FALSE;
            }
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string target = uri ? uri : "";
            const auto verdict = agent_home_navigation_policy(target, p->origin, p->issuer, true);
            if (verdict == NavigationDecision::allow) {
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                    // A new window from Agent Home opens in Agent Home itself.
                    webkit_policy_decision_ignore(decision);
                    webkit_web_view_load_uri(v, target.c_str());
                    return TRUE;
                }
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            webkit_policy_decision_ignore(decision);
            // Only a person's click reaches the browser, so a page can't open tabs by script.
            if (verdict == NavigationDecision::open_externally &&
                (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 webkit_navigation_action_is_user_gesture(action))) {
                (void)p->shell->open_url(target);
            }
            return TRUE;
        }),
        nullptr);

    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer) -> gboolean {
            if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
            auto* p = static_cast<Policy*>(g_object_get_data(G_OBJECT(v), "brisko-agent-home"));
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            const char* top = webkit_web_view_get_uri(v);
            std::optional<std::string_view> top_url;
            if (top) top_url = top;
            std::vector<MediaDecision> answers;
            if (webkit_user_media_permission_is_for_audio_device(media))
                answers.push_back(
                    agent_home_media_permission(MediaKind::microphone, top_url, p->origin));
            if (webkit_user_media_permission_is_for_video_device(media))
                answers.push_back(
                    agent_home_media_permission(MediaKind::camera, top_url, p->origin));
            if (answers.empty()) return FALSE;  // screen capture and the rest: the system's call
            if (std::ranges::find(answers, MediaDecision::deny) != answers.end()) {
                webkit_permission_request_deny(request);
            } else if (std::ranges::all_of(answers,
                                           [](auto a) { return a == MediaDecision::grant; })) {
                webkit_permission_request_allow(request);
            } else {
                return FALSE;
            }
            return TRUE;
        }),
        nullptr);
}

void GtkShell::show_settings() {
    on_main([this] {
        if (show_existing(kSettingsWindow)) return;
        if (!build_window(settings_window_spec())) {
            log::warn(kWindowsLog, "couldn't open settings", {{"error", "no web view"}});
        }
    });
}

void GtkShell::open_window(WindowSpec spec, std::function<void(bool)> done) {
    std::uint64_t closes = 0;
    {
        std::lock_guard g(asked_mutex_);
        auto& asked = asked_opens_[spec.label];
        ++asked.waiting;
        closes = asked.closes;
    }
    const auto settle =
        spec.settle.count() > 0 && core_ ? scaled_limit(*core_, spec.settle) : spec.settle;
    on_main([this, closes, settle, spec = std::move(spec), done = std::move(done)]() mutable {
        if (settle.count() <= 0) {
            open_asked(spec, closes, done);
            return;
        }
        // The wait goes with the shell should the shell go first.
        struct Settling {
            GtkShell* shell;
            std::uint64_t closes;
            WindowSpec spec;
            std::function<void(bool)> done;
            guint source = 0;
        };
        auto* wait = new Settling{this, closes, std::move(spec), std::move(done)};
        wait->source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(settle.count()),
            +[](gpointer data) -> gboolean {
                auto* w = static_cast<Settling*>(data);
                w->shell->settling_.erase(w->source);
                w->shell->open_asked(w->spec, w->closes, w->done);
                return G_SOURCE_REMOVE;
            },
            wait, +[](gpointer data) { delete static_cast<Settling*>(data); });
        settling_.insert(wait->source);
    });
}

void GtkShell::open_asked(const WindowSpec& spec, std::uint64_t closes,
                          const std::function<void(bool)>& done) {
    bool overtaken = false;
    {
        std::lock_guard g(asked_mutex_);
        auto it = asked_opens_.find(spec.label);
        overtaken = it->second.closes != closes;
        if (--it->second.waiting == 0) asked_opens_.erase(it);
    }
    // Closed before it was ever shown: its caller no longer wants it.
    if (overtaken) {
        log::debug(kWindowsLog, "left out a window closed before it opened",
                   {{"label", spec.label}});
        return;
    }
    // The floating windows come back where they are, without taking focus.
    bool shown = show_existing(spec.label, spec.focus);
    if (!shown) {
        shown = build_window(spec);
        if (!shown && spec.top_right) {
            log::warn(kWindowsLog, "couldn't open a meeting window",
                      {{"error", "no web view"}, {"window", spec.label}});
        }
    }
    if (done) done(shown);
}

void GtkShell::close_window(std::string label) {
    {
        std::lock_guard g(asked_mutex_);
        auto it = asked_opens_.find(label);
        if (it != asked_opens_.end()) ++it->second.closes;
    }
    on_main([this, label = std::move(label)] {
        auto it = windows_.find(label);
        if (it != windows_.end()) gtk_widget_destroy(it->second.window);
    });
}

void GtkShell::destroy_window(std::string label) { close_window(std::move(label)); }

void GtkShell::emit(std::string event, std::string payload, std::string label) {
    on_main(
        [this, event = std::move(event), payload = std::move(payload), label = std::move(label)] {
            // Only local pages get events; the frame checks the page each view shows now.
            web_.emit(event, payload, label);
        });
}

// ---- notices ----

void GtkShell::show_notice(NoticeDetails notice) {
    notices_.shown();
    on_main([this, notice = std::move(notice)] {
        if (!windows_.count(kNoticeWindow) && !build_window(notice_window_spec())) {
            log::warn(kWindowsLog, "couldn't show the notice", {{"error", "no web view"}});
            return;
        }
        auto it = windows_.find(kNoticeWindow);
        if (it == windows_.end()) return;
        make_click_through(it->second.window);
        // The notice first, so a hidden window comes back once its page has drawn this one.
        emit("notice", notice_details_json(notice), kNoticeWindow);
        if (!gtk_widget_get_visible(it->second.window)) {
            show_float(it->second.window, it->second.view);
        }
    });
}

void GtkShell::schedule_notice_hide() { notices_.schedule_hide(); }

bool GtkShell::notice_on_screen() const {
    auto it = windows_.find(kNoticeWindow);
    return it == windows_.end() || !waiting_to_reveal(it->second.window);
}

// ---- URL opener, start at login, dialogs, exit ----

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
    if (url_opener_) return url_opener_(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application to open the link";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

std::expected<bool, std::string> GtkShell::autostart_enabled() { return autostart_.is_enabled(); }

std::expected<void, std::string> GtkShell::set_autostart(bool on) {
    return on ? autostart_.enable() : autostart_.disable();
}

void GtkShell::set_autostart_now(bool on) {
    if (core_) brisko::set_autostart_now(*core_, on);
}

void GtkShell::pick_folder(FolderPickerRequest request, std::function<void(FolderChoice)> done) {
    on_main([request = std::move(request), done = std::move(done)]() mutable {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (request.start_folder) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                request.start_folder->c_str());
        }
        // Shown without a nested main loop: page commands keep running inline meanwhile, and
        // the answer comes back through "response".
        auto* answer = new std::function<void(FolderChoice)>(std::move(done));
        g_object_set_data_full(G_OBJECT(chooser), "brisko-done", answer, [](gpointer p) {
            // Closed without a response (the app ends): the command hears "channel closed".
            delete static_cast<std::function<void(FolderChoice)>*>(p);
        });
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                             auto* done = static_cast<std::function<void(FolderChoice)>*>(
                                 g_object_get_data(G_OBJECT(dialog), "brisko-done"));
                             FolderChoice choice = std::optional<std::string>();
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                                 char* path = file ? g_file_get_path(file) : nullptr;
                                 if (path) {
                                     choice = std::optional<std::string>(path);
                                     g_free(path);
                                 } else {
                                     choice = std::unexpected(
                                         std::string("the chosen folder isn't on this computer"));
                                 }
                                 if (file) g_object_unref(file);
                             }
                             if (done && *done) {
                                 auto fn = std::move(*done);
                                 *done = nullptr;
                                 fn(std::move(choice));
                             }
                             g_object_unref(dialog);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        follow_typed_folder_paths(request.title);
    });
}

void GtkShell::remove_tray_icons() {
    if (icon_dir_.empty()) return;
    if (auto removed = remove_tray_folder(icon_dir_); !removed) {
        log::warn("brisko_desktop_lib::tray", "couldn't remove the tray icon folder",
                  {{"error", removed.error()}});
    }
    icon_dir_.clear();
}

void GtkShell::exit(int code) {
    exit_code_ = code;
    on_main([this] {
        g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    });
}

// ---- tray ----

namespace {
GtkWidget* menu_item(GtkWidget* menu, const char* text, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}
void separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}
struct MenuAction {
    GtkShell* shell;
    std::string id;
};
void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<MenuAction*>(data);
    a->shell->on_tray_menu_event(a->id);
}
void connect_action(GtkWidget* item, GtkShell* shell, const char* id,
                    const char* signal = "activate") {
    g_signal_connect_data(
        item, signal, G_CALLBACK(on_menu_item), new MenuAction{shell, id},
        [](gpointer d, GClosure*) { delete static_cast<MenuAction*>(d); }, GConnectFlags(0));
}

bool tray_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean present = FALSE;  // "b" writes a gboolean
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return present != FALSE;
}

bool notes_finishing(Core& core) { return notes_session_active(core) && core.notes->finishing(); }

// The notes item stops notes that are being taken; once they are finishing it starts new ones,
// which take over from the uploads still under way.
bool notes_item_stops(Core& core) { return notes_session_active(core) && !notes_finishing(core); }

// The status item's text. The line is the program's sentence and reads left to right; a label
// takes its direction from its first strong letter, looking into an isolate for it (an agent's
// right-to-left name first would turn the line around), so a left-to-right mark leads.
std::string status_item_text(const std::string& line) { return "\u200E" + line; }

}  // namespace

std::expected<void, std::string> GtkShell::build_tray() {
    if (!core_) return std::unexpected("no central state");
    Core& core = *core_;
    const bool session = has_session(core);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected("couldn't build the tray menu");

    tray_.status = menu_item(menu, status_item_text(status_line_text(core)).c_str(), false);
    separator(menu);
    tray_.open = menu_item(menu, "Open Brisko", true);
    connect_action(tray_.open, this, "open");
    connect_action(menu_item(menu, "Laptop access & folders\u2026", true), this, "settings");
    separator(menu);
    tray_.take_notes = menu_item(menu, "Take notes now", session);
    connect_action(tray_.take_notes, this, "take-notes");
    tray_.stop_notes = menu_item(menu, "Stop taking notes", session);
    connect_action(tray_.stop_notes, this, "stop-notes");
    connect_action(menu_item(menu, "Your meetings", true), this, "meetings");
    separator(menu);
    tray_.autostart = gtk_check_menu_item_new_with_label("Start Brisko when you log in");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray_.autostart), core.autostart.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray_.autostart);
    connect_action(tray_.autostart, this, "autostart", "toggled");
    tray_.autostart_handler =
        g_signal_handler_find(tray_.autostart, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                              reinterpret_cast<gpointer>(on_menu_item), nullptr);
    connect_action(menu_item(menu, "Help", true), this, "help");
    separator(menu);
    tray_.sign = menu_item(menu, session ? "Sign out" : "Sign in\u2026", true);
    connect_action(tray_.sign, this, "sign");
    GtkWidget* quit = menu_item(menu, "Quit Brisko", true);
    connect_action(quit, this, "quit");
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    gtk_widget_show_all(menu);
    show_notes_item(notes_item_stops(core));

    // The icon is drawn by the program; the indicator takes it as a file in a private folder.
    // Runs that ended without tidying up (killed, crashed) left their folders behind.
    const char* runtime_dir = g_get_user_runtime_dir();
    const std::filesystem::path runtime(runtime_dir ? runtime_dir : g_get_tmp_dir());
    for (const auto& name : remove_stale_tray_folders(runtime)) {
        log::debug("brisko_desktop_lib::tray", "removed a tray icon folder left by an earlier run",
                   {{"folder", name}});
    }
    icon_dir_ = tray_folder_path(runtime, ::getpid()).string();
    if (auto made = make_tray_folder(icon_dir_); !made) {
        log::warn("brisko_desktop_lib::tray", "couldn't prepare the tray icon folder",
                  {{"error", made.error()}});
    }
    // Each state as a symbolic icon, which hosts that recolour icons paint in the panel's text
    // colour, and as pixels that show on a panel of any colour for the hosts that take the file
    // as it is (the same name without "-symbolic").
    for (std::uint8_t state = 0; state < 4; ++state) {
        const std::string name = icon_dir_ + "/" + tray_icon_name(state);
        const std::string svg = tray_icon_svg(state);
        if (auto written = write_file_atomic(name + ".svg", svg, 0600); !written) {
            log::warn("brisko_desktop_lib::tray", "couldn't write a tray icon",
                      {{"error", written.error().text}});
        }
        auto pixels = draw_panel_tray_icon(state);
        GdkPixbuf* pix =
            gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                     kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
        const std::string png = name.substr(0, name.size() - std::string("-symbolic").size());
        gdk_pixbuf_save(pix, (png + ".png").c_str(), "png", nullptr, nullptr);
        g_object_unref(pix);
    }
    // Without a StatusNotifier host the indicator shows its icon on an XEmbed tray, if one runs
    // now or starts later.
    use_panel_pixels_on_xembed_trays();
    if (!tray_bus_) tray_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!make_indicator(GTK_MENU(menu))) return std::unexpected("couldn't build the tray icon");
    tray_icon(tray_icon_state(core), "Brisko");
    if (!tray_host_present()) {
        if (xembed_tray_present()) {
            log::info("brisko_desktop_lib::tray",
                      "the Brisko icon is on the desktop's XEmbed tray");
        } else {
            log::warn("brisko_desktop_lib::tray",
                      "no system tray host is running; the Brisko icon may not be shown");
        }
    }
    return {};
}

bool GtkShell::make_indicator(GtkMenu* menu) {
    const std::string icon = tray_icon_name(static_cast<std::uint8_t>(tray_shown_.first));
    AppIndicator* indicator = app_indicator_new_with_path(
        "brisko", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (!indicator) return false;
    app_indicator_set_icon_full(indicator, icon.c_str(), tray_shown_.second.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, tray_shown_.second.c_str());
    app_indicator_set_menu(indicator, menu);
    indicator_ = indicator;
    check_tray_later();
    return true;
}

void GtkShell::check_tray_later() {
    if (tray_check_) g_source_remove(tray_check_);
    tray_check_ = g_timeout_add_seconds(
        static_cast<guint>(kTrayCheck.count()),
        [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->check_tray();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::check_tray() {
    tray_check_ = 0;
    if (!indicator_) return;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    // Without a watcher the indicator shows its icon on an XEmbed tray, and registers by itself
    // once a watcher turns up (the bus is its own by then).
    if (connected || !tray_host_present()) return;
    if (tray_remakes_ >= kTrayRemakes) {
        log::warn("brisko_desktop_lib::tray",
                  "the Brisko icon didn't reach the panel's tray; it may not be shown");
        return;
    }
    ++tray_remakes_;
    log::info("brisko_desktop_lib::tray",
              "the Brisko icon didn't reach the panel's tray; making it again",
              {{"attempt", std::to_string(tray_remakes_)}});
    GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator_));
    if (menu) g_object_ref(menu);
    // The old indicator takes its objects off the bus before the new one puts the same ones on.
    let_indicator_go(std::exchange(indicator_, nullptr));
    if (!make_indicator(menu)) {
        log::warn("brisko_desktop_lib::tray", "couldn't build the tray icon again");
    }
    if (menu) g_object_unref(menu);
}

void GtkShell::tray_icon(int state, const std::string& tooltip) {
    tray_shown_ = {state, tooltip};
    if (!indicator_) return;
    auto* indicator = static_cast<AppIndicator*>(indicator_);
    const std::string name = tray_icon_name(static_cast<std::uint8_t>(state));
    ++tray_icon_updates_;
    app_indicator_set_icon_full(indicator, name.c_str(), tooltip.c_str());
    app_indicator_set_title(indicator, tooltip.c_str());
}

void GtkShell::refresh_tray() {
    on_main([this] {
        if (!core_ || !indicator_) return;
        Core& core = *core_;
        const bool notes = notes_session_active(core);
        const bool session = has_session(core);
        // While notes are taken the status line says so, as the settings page does, and the
        // tooltip follows it.
        const std::string text =
            notes ? std::string(notes_finishing(core) ? "Finishing up" : "Taking notes")
                  : status_line_text(core);
        gtk_menu_item_set_label(GTK_MENU_ITEM(tray_.status), status_item_text(text).c_str());
        show_notes_item(notes_item_stops(core));
        gtk_widget_set_sensitive(tray_.take_notes, session);
        gtk_widget_set_sensitive(tray_.stop_notes, session);
        gtk_menu_item_set_label(GTK_MENU_ITEM(tray_.sign), session ? "Sign out" : "Sign in\u2026");
        gtk_widget_set_sensitive(tray_.open, TRUE);
        // Setting the mark must not count as the person's click.
        g_signal_handler_block(tray_.autostart, tray_.autostart_handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray_.autostart), core.autostart.get());
        g_signal_handler_unblock(tray_.autostart, tray_.autostart_handler);
        const int state = tray_icon_state(core);
        // The icon and the tooltip change only with their pair.
        if (!tray_.last_shown || tray_.last_shown->first != state ||
            tray_.last_shown->second != text) {
            tray_icon(state, "Brisko \u00b7 " + text);
            tray_.last_shown = std::make_pair(state, text);
        }
    });
}

void GtkShell::show_notes_item(bool stops) {
    gtk_widget_set_visible(tray_.take_notes, !stops);
    gtk_widget_set_visible(tray_.stop_notes, stops);
}

void GtkShell::on_tray_menu_event(const std::string& id) {
    brisko::on_tray_menu_event(*commands_, id);
}

}  // namespace brisko
