// The refresh token in a real Secret Service: a private session bus with gnome-keyring-daemon,
// started for this test binary alone.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "auth_test_support.h"
#include "child_process.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;

// Asks the bus daemon whether any connection owns the Secret Service name. Every failure (no
// session bus, a call error, or no reply within 2000 ms) reads as not owned, so the polling in
// SetUpTestSuite simply tries again.
bool secrets_name_owned() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // The connection is released before the reply is checked, so both the failing path and the
    // normal path drop it.
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// What another program sees under the item's attributes (secret-tool, from libsecret-tools).
std::optional<std::string> lookup_with_secret_tool() {
    // Reads each line secret-tool prints, waiting up to 5 s for each, and joins them without
    // newlines. An empty output maps to nullopt, so a missing item and an empty secret look the
    // same.
    auto tool = ChildProcess::start(
        {"secret-tool", "lookup", "service", "com.brisko.desktop", "account", "session"});
    if (!tool) return std::nullopt;
    tool->close_input();
    std::string out;
    while (auto line = tool->read_line(5s)) out += *line;
    if (out.empty()) return std::nullopt;
    return out;
}

class SecretService : public ::testing::Test {
  protected:
    // One bus and keyring for the whole binary: GLib keeps its first session-bus connection.
    static void SetUpTestSuite() {
        if (!have_program("dbus-daemon") || !have_program("gnome-keyring-daemon")) {
            skip_reason =
                "dbus-daemon or gnome-keyring-daemon is not installed (scripts/install-deps)";
            return;
        }
        // The temporary directory stands in for HOME, the data directory and the runtime
        // directory, so neither daemon touches the user's real keyring.
        dir = make_temp_dir("keyring");
        auto run = dir / "run";
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        const std::vector<std::string> env = {"HOME=" + dir.string(),
                                              "XDG_DATA_HOME=" + (dir / "data").string(),
                                              "XDG_RUNTIME_DIR=" + run.string()};
        // Both children are kept in static pointers so they live from suite set-up to suite
        // tear-down. A failed start leaves an empty optional, which the next line checks.
        bus = new std::optional<ChildProcess>(ChildProcess::start(
            {"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env));
        // With --print-address=1 the daemon writes the bus address to standard output, so its
        // first line is the address.
        auto address = *bus ? (*bus)->read_line(10s) : std::nullopt;
        if (!address) {
            skip_reason = "a private session bus could not be started";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        auto keyring_env = env;
        // The keyring daemon needs the same address in its own environment to register on this
        // bus.
        keyring_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
        keyring = new std::optional<ChildProcess>(ChildProcess::start(
            {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground",
             "--control-directory=" + (run / "keyring").string()},
            keyring_env));
        if (!*keyring) {
            skip_reason = "gnome-keyring-daemon could not be started";
            return;
        }
        // The login keyring's password arrives on standard input.
        (*keyring)->write("brisko-test\n");
        (*keyring)->close_input();
        // Polls every 20 ms for up to 5 s.
        if (!brisko::test::eventually(secrets_name_owned, 5s, 20ms))
            skip_reason = "the Secret Service did not come up on the bus";
    }
    static void TearDownTestSuite() {
        delete keyring;
        delete bus;
        std::error_code ec;
        // The path is empty when no program was installed, because the skip happens before
        // make_temp_dir.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // Only a missing peer (no daemon, no bus) skips, with its reason; once the Secret Service is
    // on the bus, whatever goes wrong is the store's doing and fails the test.
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << "no Secret Service peer: " << skip_reason;
        // Removing the item first means each test starts with nothing stored, whatever an earlier
        // test left.
        store = make_keychain_token_store();
        auto cleared = store->remove();
        ASSERT_TRUE(cleared.has_value()) << "clearing the item failed: " << cleared.error();
    }

    static inline std::string skip_reason;
    static inline std::filesystem::path dir;
    static inline std::optional<ChildProcess>* bus = nullptr;
    static inline std::optional<ChildProcess>* keyring = nullptr;
    std::shared_ptr<TokenStore> store;
};

TEST_F(SecretService, StoresReadsReplacesAndDeletesTheRefreshToken) {
    EXPECT_EQ(store->read(), std::nullopt);
    auto written = store->write("rt-1");
    ASSERT_TRUE(written.has_value()) << "the keyring refused the item: " << written.error();
    EXPECT_EQ(store->read(), "rt-1");
    EXPECT_EQ(lookup_with_secret_tool(), "rt-1");

    ASSERT_TRUE(store->write("rt-2").has_value());
    // A fresh store reads what the other one wrote, so the token lives in the keyring and not in
    // the store object.
    EXPECT_EQ(make_keychain_token_store()->read(), "rt-2");  // as set-up reads it
    EXPECT_EQ(lookup_with_secret_tool(), "rt-2");

    ASSERT_TRUE(store->remove().has_value());
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_EQ(lookup_with_secret_tool(), std::nullopt);
    EXPECT_TRUE(store->remove().has_value());  // nothing left to delete is fine
}

TEST_F(SecretService, TheSessionIsKeptThereAndSignOutDeletesIt) {
    AuthHarness h;
    h.core->token_file.reset();
    // Swapping in the keyring store means store_tokens writes there and skips the harness's
    // counting store.
    h.core->token_store = store;
    // The token expires 300 s after the test clock's current time.
    store_tokens(*h.core, TokenSet{"at-1", "rt-kept", h.clock->now_secs() + 300});
    ASSERT_EQ(store->read(), "rt-kept") << "the keyring did not keep the item";
    EXPECT_EQ(h.core->refresh_token.get(), "rt-kept");

    h.run(perform_sign_out(h.core, Status::signed_out, false));
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_FALSE(has_session(*h.core));
}

}  // namespace
}  // namespace brisko::test
