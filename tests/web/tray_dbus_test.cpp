// The tray as a tray host sees it: a stub StatusNotifierWatcher on the session bus records the
// item's registration, and the test reads the item's properties and its menu over D-Bus
// (com.canonical.dbusmenu), clicks items through the menu's Event method, and watches the item's
// signals. The host side talks over a connection of its own, as a separate process would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/meeting_commands.h"
#include "core/app_state.h"
#include "core/notes_hooks.h"
#include "core_env.h"
#include "engine_driver.h"
#include "shell/gtk_shell.h"
#include "status_notifier_watcher.h"
#include "stub_notes.h"

namespace {
// Set by a test: the indicator library's next request for the session bus is answered late, as
// on a loaded start where its lookup of the tray's watcher answers first.
std::atomic<bool> hold_indicator_bus{false};
}  // namespace

// The test program's own g_bus_get stands in for GIO's, for every caller: it passes each request
// on, and holds one from the indicator library back when a test asks.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    Dl_info caller{};
    const bool from_indicator =
        dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname &&
        std::string_view(caller.dli_fname).find("appindicator") != std::string_view::npos;
    if (!from_indicator || !hold_indicator_bus.exchange(false)) {
        real(type, cancellable, callback, data);
        return;
    }
    struct Held {
        GBusType type;
        GCancellable* cancellable;
        GAsyncReadyCallback callback;
        gpointer data;
    };
    g_timeout_add(
        1500,
        [](gpointer p) -> gboolean {
            const auto* held = static_cast<Held*>(p);
            real(held->type, held->cancellable, held->callback, held->data);
            delete held;
            return G_SOURCE_REMOVE;
        },
        new Held{type, cancellable, callback, data});
}

namespace brisko {
const AssetTable& test_assets();

namespace test {
namespace {
using namespace testing_web;

// A tray host's side of the session bus: the watcher the item registers with, calls to the item,
// and a count of the item's signals.
class TrayHost {
  public:
    TrayHost() {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(address, nullptr) << (error ? error->message : "");
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStatusNotifierWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            &TrayHost::on_method, &TrayHost::on_property, nullptr, {}};
        object_ = g_dbus_connection_register_object(
            bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<TrayHost*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(wait_until([&] { return owned_; })) << "the watcher's name";
    }
    ~TrayHost() {
        if (signals_) g_dbus_connection_signal_unsubscribe(bus_, signals_);
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Waits for the item's registration and finds its menu.
    bool wait_item() {
        if (!wait_until([&] { return !registered_.empty(); })) return false;
        EXPECT_EQ(registered_.size(), 1u);
        const auto& [sender, argument] = registered_[0];
        // The argument is the item's object path (its bus name is the caller's) or its bus name.
        service_ = argument.starts_with("/") ? sender : argument;
        path_ = argument.starts_with("/") ? argument : "/StatusNotifierItem";
        signals_ = g_dbus_connection_signal_subscribe(
            bus_, service_.c_str(), "org.kde.StatusNotifierItem", nullptr, path_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*,
               gpointer self) { ++static_cast<TrayHost*>(self)->signal_counts_[name]; },
            this, nullptr);
        menu_ = property("Menu");
        if (menu_.empty()) return false;
        // The menu goes on the bus once the menu's own request for the bus is answered, which
        // can come after the item registered: a host then finds the menu a moment later.
        return wait_until([&] {
            GVariant* reply =
                call(service_, menu_, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new_parsed("(0, 0, @as [])"), "(u(ia{sv}av))", Expect::MayFail);
            if (reply) g_variant_unref(reply);
            return reply != nullptr;
        });
    }
    std::string item_path() const { return path_; }
    std::size_t registrations() const { return registered_.size(); }

    // A text property of the item (object paths too).
    std::string property(const char* name) {
        GVariant* reply = call(service_, path_, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (!reply) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    // The menu as the host shows it, one line per entry shown.
    std::vector<std::string> menu() {
        ids_.clear();
        GVariant* reply = call(service_, menu_, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new_parsed("(0, -1, @as [])"), "(u(ia{sv}av))");
        std::vector<std::string> lines;
        if (!reply) return lines;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* item = g_variant_get_variant(boxed);
            gint32 id = 0;
            g_variant_get_child(item, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(item, 1);
            const char* type = nullptr;
            const char* label = "";
            const char* toggle = nullptr;
            gboolean enabled = TRUE;
            gboolean visible = TRUE;
            gint32 state = 0;
            GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"));
            g_variant_lookup(props, "type", "&s", &type);
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "enabled", "b", &enabled);
            g_variant_lookup(props, "toggle-type", "&s", &toggle);
            g_variant_lookup(props, "toggle-state", "i", &state);
            g_variant_lookup(props, "visible", "b", &visible);
            std::string line;
            if (!visible) {
                // Not shown, so not clickable from the menu as shown.
            } else if (type && std::string(type) == "separator") {
                line = "---";
            } else {
                line = std::string(toggle ? (state == 1 ? "[x] " : "[ ] ") : "") + label +
                       (enabled ? "" : " (disabled)");
                if (shortcut) {
                    // One chord: its keys joined by "+".
                    GVariant* chord = g_variant_get_child_value(shortcut, 0);
                    std::string keys;
                    for (gsize k = 0; k < g_variant_n_children(chord); ++k) {
                        const char* key = nullptr;
                        g_variant_get_child(chord, k, "&s", &key);
                        keys += (k ? "+" : "") + std::string(key);
                    }
                    line += " <" + keys + ">";
                    g_variant_unref(chord);
                    g_variant_unref(shortcut);
                }
                ids_[label] = id;
            }
            if (visible) lines.push_back(line);
            g_variant_unref(props);
            g_variant_unref(item);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return lines;
    }

    // Line `k` of the menu as the host shows it ("(none)" past its end).
    std::string menu_line(std::size_t k) {
        const auto lines = menu();
        return k < lines.size() ? lines[k] : "(none)";
    }

    // The host's click on the item with this text.
    void click(const std::string& label) {
        menu();
        ASSERT_TRUE(ids_.count(label)) << label;
        click_id(ids_[label]);
    }
    // The id of the item with this text in the menu as last read (-1: none shows it).
    gint32 id_of(const std::string& label) const {
        auto it = ids_.find(label);
        return it == ids_.end() ? -1 : it->second;
    }
    // The host's click on the item with this id: a host sends the id of the item it showed,
    // which may have changed since.
    void click_id(gint32 id) {
        GVariant* reply =
            call(service_, menu_, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (reply) g_variant_unref(reply);
    }

    int signals(const std::string& name) { return signal_counts_[name]; }

  private:
    enum class Expect { Answer, MayFail };
    GVariant* call(const std::string& dest, const std::string& path, const char* iface,
                   const char* method, GVariant* args, const char* type,
                   Expect expect = Expect::Answer) {
        struct Result {
            bool done = false;
            GVariant* value = nullptr;
            std::string error;
        } result;
        g_dbus_connection_call(
            bus_, dest.c_str(), path.c_str(), iface, method, args,
            type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            [](GObject* bus, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Result*>(data);
                GError* error = nullptr;
                r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
                if (error) {
                    r->error = error->message;
                    g_error_free(error);
                }
                r->done = true;
            },
            &result);
        EXPECT_TRUE(wait_until([&] { return result.done; })) << method;
        if (expect == Expect::Answer) {
            EXPECT_EQ(result.error, "") << method;
        }
        return result.value;
    }

    static void on_method(GDBusConnection* bus, const char* sender, const char*, const char*,
                          const char* method, GVariant* args, GDBusMethodInvocation* invocation,
                          gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const char* argument = nullptr;
        g_variant_get(args, "(&s)", &argument);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            self->registered_.emplace_back(sender, argument);
            g_dbus_connection_emit_signal(
                bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "StatusNotifierItemRegistered", g_variant_new("(s)", argument), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError**, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const std::string property = name;
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& [sender, argument] : self->registered_)
            g_variant_builder_add(&items, "s", (sender + argument).c_str());
        return g_variant_builder_end(&items);
    }

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    guint signals_ = 0;
    bool owned_ = false;
    std::vector<std::pair<std::string, std::string>> registered_;
    std::string service_, path_, menu_;
    std::map<std::string, gint32> ids_;
    std::map<std::string, int> signal_counts_;
};

struct TrayShell {
    TrayShell()
        : app(gtk_application_new("com.brisko.desktop.traytest", G_APPLICATION_NON_UNIQUE)),
          shell(app,
                AppContext{"com.brisko.desktop", "Brisko", "0.1.0", {"brisko"}, &test_assets()},
                Autostart(env.dir.path() / "autostart.desktop", "/bin/true")) {
        g_application_register(G_APPLICATION(app), nullptr, nullptr);
        env.core->notes = notes;
        env.core->config.app_url = "http://127.0.0.1:9/app";
        env.core->shell = &shell;
        shell.attach_core(env.core);
    }
    ~TrayShell() {
        for (auto label : {"main", "settings"}) {
            if (GtkWidget* w = shell.window_widget(label)) gtk_widget_destroy(w);
        }
        env.core->shell = &env.shell;
        g_object_unref(app);
    }
    CoreEnv env;
    std::shared_ptr<StubNotes> notes = std::make_shared<StubNotes>();
    GtkApplication* app;
    GtkShell shell;
};

// The status item's line reads left to right, whatever the first letter of an agent's name in it.
const std::string kMark = "\u200E";

TEST(TrayOverDbus, TheMenuFollowsTheStateAndItsItemsAct) {
    TrayHost host;
    TrayShell t;
    ASSERT_TRUE(t.shell.build_tray());
    ASSERT_TRUE(host.wait_item());
    EXPECT_EQ(host.item_path(), "/org/ayatana/NotificationItem/brisko");
    EXPECT_EQ(host.property("Title"), "Brisko") << "until the first refresh";

    struct Case {
        const char* story;
        bool signed_in;
        Status status;
        bool notes;
        bool finishing;
        bool autostart;
        std::vector<std::string> menu;
        const char* icon;
    };
    const std::vector<Case> cases{
        {"signed out",
         false,
         Status::signed_out,
         false,
         false,
         false,
         {kMark + "Not signed in (disabled)", "---", "Open Brisko", "Laptop access & folders\u2026",
          "---", "Take notes now (disabled)", "Your meetings", "---",
          "[ ] Start Brisko when you log in", "Help", "---", "Sign in\u2026",
          "Quit Brisko <Control+q>"},
         "brisko-tray-2-symbolic"},
        {"signed in, offline, starts at login",
         true,
         Status::offline,
         false,
         false,
         true,
         {kMark + "Offline \u00b7 reconnecting (disabled)", "---", "Open Brisko",
          "Laptop access & folders\u2026", "---", "Take notes now", "Your meetings", "---",
          "[x] Start Brisko when you log in", "Help", "---", "Sign out", "Quit Brisko <Control+q>"},
         "brisko-tray-2-symbolic"},
        {"taking notes",
         true,
         Status::offline,
         true,
         false,
         true,
         {kMark + "Taking notes (disabled)", "---", "Open Brisko", "Laptop access & folders\u2026",
          "---", "Stop taking notes", "Your meetings", "---", "[x] Start Brisko when you log in",
          "Help", "---", "Sign out", "Quit Brisko <Control+q>"},
         "brisko-tray-3-symbolic"},
        // As the settings page says; new notes may start, and take over from the uploads.
        {"finishing the notes",
         true,
         Status::offline,
         true,
         true,
         true,
         {kMark + "Finishing up (disabled)", "---", "Open Brisko", "Laptop access & folders\u2026",
          "---", "Take notes now", "Your meetings", "---", "[x] Start Brisko when you log in",
          "Help", "---", "Sign out", "Quit Brisko <Control+q>"},
         "brisko-tray-3-symbolic"},
    };
    for (const Case& c : cases) {
        if (c.signed_in) t.env.sign_in();
        t.notes->taking = c.notes;
        t.notes->finishing_up = c.finishing;
        t.env.core->autostart.set(c.autostart);
        t.env.core->status.set(c.status);
        t.shell.refresh_tray();
        EXPECT_EQ(host.menu(), c.menu) << c.story;
        EXPECT_EQ(host.property("IconName"), c.icon) << c.story;
        const std::string status =
            c.menu[0].substr(kMark.size(), c.menu[0].rfind(" (") - kMark.size());
        const std::string tooltip = "Brisko \u00b7 " + status;
        EXPECT_EQ(host.property("Title"), tooltip) << c.story;
        EXPECT_EQ(host.property("IconAccessibleDesc"), tooltip) << c.story;
    }

    // The same pair again: the menu is rewritten, the icon and the tooltip are left alone. The
    // item's signals arrive before the answer to a later call, so the counts are complete.
    const int icons = host.signals("NewIcon");
    const int titles = host.signals("NewTitle");
    const int updates = t.shell.tray_icon_updates();
    t.shell.refresh_tray();
    host.menu();
    EXPECT_EQ(host.signals("NewIcon"), icons);
    EXPECT_EQ(host.signals("NewTitle"), titles);
    EXPECT_EQ(t.shell.tray_icon_updates(), updates);
    // Only the text changes (the icon state stays 2): the tooltip follows.
    t.notes->taking = false;
    t.env.core->status.set(Status::connecting);
    t.shell.refresh_tray();
    EXPECT_EQ(host.property("Title"), "Brisko \u00b7 Connecting\u2026");
    EXPECT_EQ(host.property("IconName"), "brisko-tray-2-symbolic");
    EXPECT_GT(host.signals("NewTitle"), titles);
    EXPECT_EQ(t.shell.tray_icon_updates(), updates + 1);

    // Clicks from the host run the items' actions.
    host.click("Laptop access & folders\u2026");
    ASSERT_TRUE(wait_until([&] { return t.shell.window_widget("settings") != nullptr; }));
    host.click("Start Brisko when you log in");
    ASSERT_TRUE(wait_until([&] { return t.env.core->autostart.get() == false; }));
    EXPECT_FALSE(std::filesystem::exists(t.env.dir.path() / "autostart.desktop"));
    host.click("Start Brisko when you log in");
    ASSERT_TRUE(wait_until([&] { return t.env.core->autostart.get(); }));
    EXPECT_TRUE(std::filesystem::exists(t.env.dir.path() / "autostart.desktop"));
    EXPECT_EQ(host.menu_line(8), "[x] Start Brisko when you log in");
}

// The left and right ends of what `text`'s bytes from `from` to `to` draw, laid out by a GTK
// label as a host of the same toolkit draws the item.
std::pair<int, int> span_in_label(const std::string& text, std::size_t from, std::size_t to) {
    GtkWidget* label = gtk_label_new(text.c_str());
    g_object_ref_sink(label);
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    int left = INT_MAX, right = INT_MIN;
    for (const char* p = text.c_str() + from; p < text.c_str() + to; p = g_utf8_next_char(p)) {
        PangoRectangle at;
        pango_layout_index_to_pos(layout, static_cast<int>(p - text.c_str()), &at);
        left = std::min({left, at.x, at.x + at.width});
        right = std::max({right, at.x, at.x + at.width});
    }
    g_object_unref(label);
    return {left / PANGO_SCALE, right / PANGO_SCALE};
}

// The indicator library looks for the tray's watcher and asks for the session bus side by side;
// when the watcher's answer comes first it never registers the icon. The icon reaches the tray
// all the same, once, with its title and its menu.
TEST(TrayOverDbus, TheIconReachesTheTrayWhenTheWatchersAnswerComesBeforeTheBus) {
    TrayHost host;
    TrayShell t;
    hold_indicator_bus = true;
    ASSERT_TRUE(t.shell.build_tray());
    ASSERT_TRUE(host.wait_item());
    EXPECT_FALSE(hold_indicator_bus) << "the library's request for the bus went another way";
    EXPECT_EQ(host.property("Title"), "Brisko");
    const auto menu = host.menu();
    EXPECT_NE(std::find(menu.begin(), menu.end(), "Open Brisko"), menu.end());
    // Nothing else registers later, from the first indicator or the second.
    wait_until([] { return false; }, std::chrono::seconds(4));
    EXPECT_EQ(host.registrations(), 1u);
}

// While an agent works, the status item and the title show its notice as the pages do: its name
// and its words exactly (an override, a line break, an unassigned invisible character and an
// underscore all show) and isolated, so the program's words between them keep their order and the
// line reads left to right even when the name is right-to-left.
TEST(TrayOverDbus, AnAgentsTextShowsExactlyInTheStatusItemAndTitle) {
    TrayHost host;
    TrayShell t;
    t.env.sign_in();
    t.env.core->status.set(Status::connected);
    ASSERT_TRUE(t.shell.build_tray());
    ASSERT_TRUE(host.wait_item());

    struct Case {
        const char* story;
        std::string name;
        std::string words;
        std::string line;
    };
    const std::vector<Case> cases{
        {"an override and a line break in the name", "Ada_\u202E\nBot", "deleting keep\u2065me",
         "\u2068Ada_\u27E8U+202E\u27E9\u23CEBot\u2069 is \u2068deleting "
         "keep\u27E8U+2065\u27E9me\u2069"},
        {"a right-to-left name", "\u05E9\u05E8\u05D4", "copying 24 files",
         "\u2068\u05E9\u05E8\u05D4\u2069 is \u2068copying 24 files\u2069"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        t.env.core->busy = 1;
        t.env.core->current_notice.set(NoticeDetails{c.name, "s", c.name + " is " + c.words});
        t.shell.refresh_tray();
        const std::string item = host.menu_line(0);
        EXPECT_EQ(item, kMark + c.line + " (disabled)");
        EXPECT_EQ(host.property("Title"), "Brisko \u00b7 " + c.line);
        // The name, then "is", then the words, left to right.
        const std::string label = item.substr(0, item.rfind(" ("));
        const std::size_t is = label.find("\u2069 is ") + 4;
        const std::size_t words = label.rfind("\u2068") + 3;
        const auto name_at = span_in_label(label, kMark.size() + 3, is - 4);
        const auto is_at = span_in_label(label, is, is + 2);
        const auto words_at = span_in_label(label, words, label.size() - 3);
        EXPECT_LE(name_at.second, is_at.first);
        EXPECT_LE(is_at.second, words_at.first);
    }
    t.env.core->busy = 0;
}

// The notes as the tray's commands reach them: whether they record follows the stub the tray
// reads, and each start and stop is written down.
class TrayMeetings : public MeetingCommands {
  public:
    explicit TrayMeetings(std::shared_ptr<StubNotes> notes) : notes_(std::move(notes)) {}
    std::expected<std::string, std::string> snapshot_json() override { return "{}"; }
    bool is_taking_notes() override { return notes_->taking && !notes_->finishing_up; }
    void start_taking_notes(std::optional<OfferedCall>) override { note("start"); }
    void stop_taking_notes() override { note("stop"); }
    void clear_interrupted_note() override {}
    std::optional<OfferedCall> take_offer(bool) override { return std::nullopt; }
    void emit_meeting_changed() override {}
    void on_explainer_answer(bool) override {}
    boost::asio::awaitable<std::expected<std::string, std::string>> update_settings(
        nlohmann::json) override {
        co_return "{}";
    }
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }

  private:
    void note(const char* what) {
        std::lock_guard g(mutex_);
        calls_.emplace_back(what);
    }
    std::shared_ptr<StubNotes> notes_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The click on "Stop taking notes" lands just after the session turned to finishing, before the
// menu caught up: the item does what it showed, a stop, and never starts new notes (which would
// open the microphone). "Take notes now" starts them.
TEST(TrayOverDbus, TheNotesItemDoesWhatItShowedWhenTheSessionChangedUnderTheClick) {
    TrayHost host;
    TrayShell t;
    auto meetings = std::make_shared<TrayMeetings>(t.notes);
    t.shell.commands().manage_meetings(meetings);
    t.env.sign_in();
    t.notes->taking = true;
    ASSERT_TRUE(t.shell.build_tray());
    ASSERT_TRUE(host.wait_item());
    ASSERT_EQ(host.menu_line(5), "Stop taking notes");

    // Finishing now; the refresh that would relabel the item has not run yet.
    t.notes->finishing_up = true;
    host.click("Stop taking notes");
    ASSERT_TRUE(wait_until([&] { return !meetings->calls().empty(); }));
    EXPECT_EQ(meetings->calls(), std::vector<std::string>{"stop"});

    t.shell.refresh_tray();
    ASSERT_EQ(host.menu_line(5), "Take notes now");
    const gint32 take = host.id_of("Take notes now");
    host.click("Take notes now");
    ASSERT_TRUE(wait_until([&] { return meetings->calls().size() == 2; }));
    EXPECT_EQ(meetings->calls(), (std::vector<std::string>{"stop", "start"}));

    // The menu was relabelled before the host's click arrived: the host showed "Stop taking
    // notes", the notes stopped and the item turned to "Take notes now", then the click on what
    // the host showed lands. It stops (nothing to stop now); it never starts new notes. And the
    // other way round: a click on "Take notes now" landing after notes began only starts.
    t.notes->finishing_up = false;
    t.notes->taking = true;
    t.shell.refresh_tray();
    ASSERT_EQ(host.menu_line(5), "Stop taking notes");
    const gint32 stop = host.id_of("Stop taking notes");
    EXPECT_NE(stop, take) << "each label is an item of its own";
    t.notes->taking = false;
    t.shell.refresh_tray();
    ASSERT_EQ(host.menu_line(5), "Take notes now");
    host.click_id(stop);
    ASSERT_TRUE(wait_until([&] { return meetings->calls().size() == 3; }));
    EXPECT_EQ(meetings->calls()[2], "stop");
    t.notes->taking = true;
    t.shell.refresh_tray();
    ASSERT_EQ(host.menu_line(5), "Stop taking notes");
    host.click_id(take);
    ASSERT_TRUE(wait_until([&] { return meetings->calls().size() == 4; }));
    EXPECT_EQ(meetings->calls(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
    // The menu shows one notes item at a time: 13 entries.
    EXPECT_EQ(host.menu().size(), 13u);
}

// The icon as hosts find it in the folder the item names (IconThemePath), on four panel colours:
// the symbolic icon recoloured to the panel's text colour by hosts that do that, and the files as
// they stand for hosts that don't, which must show on dark and light panels alike. The picture
// `tray-icon-panels.png` shows each: a row per panel colour, per state the pixels, the SVG as it
// stands and the SVG recoloured.
TEST(TrayOverDbus, TheIconShowsOnDarkAndLightPanels) {
    TrayHost host;
    TrayShell t;
    ASSERT_TRUE(t.shell.build_tray());
    ASSERT_TRUE(host.wait_item());
    const std::string folder = host.property("IconThemePath");
    ASSERT_FALSE(folder.empty());
    const std::string name = host.property("IconName");
    ASSERT_TRUE(name.ends_with("-symbolic")) << name;

    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, folder.c_str());

    struct Panel {
        const char* name;
        GdkRGBA colour;
        GdkRGBA text;  // the panel's text colour, which a recolouring host paints the icon in
    };
    const std::vector<Panel> panels{
        {"black", {0, 0, 0, 1}, {1, 1, 1, 1}},
        {"dark grey", {0.19, 0.19, 0.19, 1}, {0.93, 0.93, 0.93, 1}},
        {"light grey", {0.85, 0.85, 0.85, 1}, {0.13, 0.13, 0.13, 1}},
        {"white", {1, 1, 1, 1}, {0.1, 0.1, 0.1, 1}},
    };
    // How many of the icon's pixels differ from the panel by a third of the way from black to
    // white, once drawn on it: the part of the mark a person can make out.
    const auto seen = [](GdkPixbuf* icon, const GdkRGBA& panel) {
        const auto luma = [](double r, double g, double b) {
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const double back = luma(panel.red, panel.green, panel.blue);
        const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
        const int stride = gdk_pixbuf_get_rowstride(icon);
        const guchar* px = gdk_pixbuf_get_pixels(icon);
        int count = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const guchar* p = px + y * stride + x * 4;
                const double a = p[3] / 255.0;
                const double shown =
                    luma(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0) * a + back * (1 - a);
                if (std::abs(shown - back) >= 1.0 / 3) ++count;
            }
        }
        return count;
    };

    constexpr int kCell = 52;
    cairo_surface_t* picture =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kCell * 12, kCell * 4);
    cairo_t* cr = cairo_create(picture);
    for (std::size_t row = 0; row < panels.size(); ++row) {
        const Panel& panel = panels[row];
        gdk_cairo_set_source_rgba(cr, &panel.colour);
        cairo_rectangle(cr, 0, row * kCell, kCell * 12, kCell);
        cairo_fill(cr);
        for (int state = 0; state < 4; ++state) {
            const std::string symbolic = "brisko-tray-" + std::to_string(state) + "-symbolic";
            GError* error = nullptr;
            GdkPixbuf* pixels = gdk_pixbuf_new_from_file(
                (folder + "/brisko-tray-" + std::to_string(state) + ".png").c_str(), &error);
            ASSERT_NE(pixels, nullptr) << (error ? error->message : "");
            GdkPixbuf* svg =
                gdk_pixbuf_new_from_file((folder + "/" + symbolic + ".svg").c_str(), &error);
            ASSERT_NE(svg, nullptr) << (error ? error->message : "");
            GtkIconInfo* info =
                gtk_icon_theme_lookup_icon(theme, symbolic.c_str(), 44, GTK_ICON_LOOKUP_FORCE_SIZE);
            ASSERT_NE(info, nullptr) << symbolic;
            GdkPixbuf* recoloured = gtk_icon_info_load_symbolic(info, &panel.text, nullptr, nullptr,
                                                                nullptr, nullptr, &error);
            ASSERT_NE(recoloured, nullptr) << (error ? error->message : "");
            // At the size a panel usually shows it, too.
            GdkPixbuf* small = gdk_pixbuf_scale_simple(pixels, 22, 22, GDK_INTERP_BILINEAR);
            const std::string where = std::string(panel.name) + ", state " + std::to_string(state);
            // A tenth of the icon's pixels or more stand out, enough to make out its shape; the
            // black mark alone shows not one pixel on a black panel.
            EXPECT_GT(seen(pixels, panel.colour), 200) << "the pixels on " << where;
            EXPECT_GT(seen(small, panel.colour), 50) << "the pixels at 22 px on " << where;
            EXPECT_GT(seen(svg, panel.colour), 200) << "the SVG as it stands on " << where;
            EXPECT_GT(seen(recoloured, panel.colour), 200) << "the SVG recoloured on " << where;
            int column = state * 3;
            for (GdkPixbuf* icon : {pixels, svg, recoloured}) {
                gdk_cairo_set_source_pixbuf(cr, icon, column * kCell + 4, row * kCell + 4);
                cairo_paint(cr);
                ++column;
            }
            g_object_unref(small);
            g_object_unref(recoloured);
            g_object_unref(info);
            g_object_unref(svg);
            g_object_unref(pixels);
        }
    }
    cairo_destroy(cr);
    std::filesystem::create_directories(BRISKO_SCREENSHOT_DIR);
    EXPECT_EQ(cairo_surface_write_to_png(
                  picture, (std::string(BRISKO_SCREENSHOT_DIR) + "/tray-icon-panels.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(picture);
    g_object_unref(theme);
}

}  // namespace
}  // namespace test
}  // namespace brisko
