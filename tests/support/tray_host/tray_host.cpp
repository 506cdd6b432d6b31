// A tray host for the tests that run the whole program: it owns the StatusNotifierWatcher name on
// the session bus, takes every item that registers and says a host is there, so the program's
// tray icon lives as it does on a desktop with a tray. Then it runs the command it was given and
// ends with that command's exit status (128 + the signal when the command was killed).
//
//   brisko-test-tray-host COMMAND [ARG...]
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "status_notifier_watcher.h"

namespace {

struct Host {
    char** command = nullptr;
    GMainLoop* loop = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::vector<std::string> items;
    GPid child = 0;
    int status = 1;
};

void on_method(GDBusConnection* bus, const char* sender, const char*, const char*,
               const char* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // An item names its object path (its bus name is the caller's) or its bus name.
        std::string item = arg[0] == '/' ? std::string(sender) + arg : arg;
        host->items.push_back(item);
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError**, gpointer data) {
    auto* host = static_cast<Host*>(data);
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string& item : host->items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", host->node->interfaces[0],
                                           &vtable, host, nullptr, &error)) {
        std::fprintf(stderr, "tray host: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(host->loop);
    }
}

void on_child_exit(GPid pid, int status, gpointer data) {
    auto* host = static_cast<Host*>(data);
    host->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    g_spawn_close_pid(pid);
    host->child = 0;
    g_main_loop_quit(host->loop);
}

// The command starts once the watcher's name is ours, so the program finds a tray at once.
void on_name(GDBusConnection*, const char*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, host->command, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &host->child, &error)) {
        std::fprintf(stderr, "tray host: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(host->loop);
        return;
    }
    g_child_watch_add(host->child, on_child_exit, host);
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->child != 0) return;
    std::fprintf(stderr, "tray host: another program owns the watcher's name\n");
    g_main_loop_quit(host->loop);
}

// A test runner's stop reaches the command too.
gboolean pass_on(gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (host->child != 0) ::kill(host->child, SIGTERM);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    Host host;
    host.command = argv + 1;
    host.loop = g_main_loop_new(nullptr, FALSE);
    host.node = g_dbus_node_info_new_for_xml(brisko::test::kStatusNotifierWatcherXml, nullptr);
    g_unix_signal_add(SIGTERM, pass_on, &host);
    g_unix_signal_add(SIGINT, pass_on, &host);
    const guint owner =
        g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                       G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_name_lost, &host, nullptr);
    g_main_loop_run(host.loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(host.node);
    g_main_loop_unref(host.loop);
    return host.status;
}
