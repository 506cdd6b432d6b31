/*
 * Checks the JSON snapshot that build_app_state and app_state_json make from a Core, byte for
 * byte, once for a fresh Core and once for one with every field set, then checks rfc3339_utc's
 * fractions and url_origin against browser rules. The full snapshot sets Core's fields directly.
 * It fixes time with a TestClock and points HOME at a temp dir, so the folder display and
 * "missing" flags come out the same on every run.
 */
#include "core/app_state.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/url_util.h"
#include "test_clock.h"
#include "testing/temp_dir.h"

namespace brisko {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TestClock;

// With only api_url set, every other field takes its empty form: "signed_out", null identity and
// device_id, empty lists and false flags. The expected text also fixes app_version to "0.1.0" and
// platform to "linux".
TEST(AppState, FreshInstallation) {
    Core core;
    core.config.api_url = "http://127.0.0.1:8088";
    EXPECT_EQ(app_state_json(build_app_state(core)),
              R"({"status":"signed_out","status_text":"Not signed in","signed_in":false,)"
              R"("identity":null,"device_id":null,"folders":[],"allow_shell":false,)"
              R"("autostart":false,"grants":[],"activity":[],"busy":false,"app_version":"0.1.0",)"
              R"("server":"http://127.0.0.1:8088","platform":"linux","sign_in_error":null,)"
              R"("sign_in_link":null})");
}

// HOME points at a temp dir holding a directory "Docs" and a regular file "file". The folder
// display shortens paths under it to "~".
TEST(AppState, FullSnapshotBytes) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    std::filesystem::create_directories(dir / "home" / "Docs");
    TempDir::write(dir / "home" / "file", "x");
    ScopedEnv env("HOME", home.c_str());

    Core core;
    const std::int64_t now = 1'700'000'000;
    core.clock = std::make_shared<TestClock>(1, now * 1000);
    core.config.api_url = "https://api.example";
    core.status.set(Status::connected);
    core.refresh_token.set(std::string("rt"));
    core.autostart.set(true);
    Identity id;
    id.name = "Pete";
    id.email = "p@example.com";
    id.organisation = "Org";
    // The quotes in the device name check JSON escaping, both in status_text and in
    // identity.device_name.
    id.device_name = "Pete's \"laptop\"";
    id.person_id = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    id.laptop_enabled = false;
    core.identity.set(id);
    Prefs p;
    p.device_id = Uuid::parse("00000000-0000-0000-0000-000000000001");
    // Home itself shows as "~/" with the name "home". "file" exists but comes out missing:true, so
    // a folder counts as missing unless it is a directory. "/nonexistent/x" lies outside home, so
    // it stays absolute. "/" is named "/".
    p.folders = {home, home + "/Docs", home + "/file", "/nonexistent/x", "/"};
    p.allow_shell = true;
    // The read and write grants on one folder stay two entries, and write is labelled "save
    // files". A shell grant on "*" shows as "your granted folders". A grant on home itself
    // displays "~", not "~/". Each id is scope|agent|task|folder|label, with an empty task for
    // "always" grants.
    p.grants = {Grant{"a1", "Ada", "s1", home + "/Docs", GrantKind::read, 1},
                Grant{"a1", "Ada", "s1", home + "/Docs", GrantKind::write, 2},
                Grant{"a2", "Bo", "s2", "*", GrantKind::shell, 3},
                Grant{"a3", "Cy", "s3", home, GrantKind::read, 4}};
    core.prefs.set(p);
    // With the clock at now, minutes_left rounds up: 61 s left gives 2 and 60 s gives 1. The grant
    // that ends exactly at now is left out of the snapshot.
    core.task_grants.set({TaskGrant{"a4", "Di", "s4", "t1", "/w", GrantKind::write, now + 61},
                          TaskGrant{"a4", "Di", "s4", "t2", "/w", GrantKind::read, now + 60},
                          TaskGrant{"a4", "Di", "s4", "t3", "/w", GrantKind::read, now}});
    // Activity times are in nanoseconds. Adding 120,000,000 prints ".120" and adding 1,500 prints
    // ".000001500".
    core.activity.set(
        {ActivityEntry{"Ada", "s1", "Read a file", "allowed_once", now * 1'000'000'000},
         ActivityEntry{"Bo", "s2", "Ran a command", "denied", now * 1'000'000'000 + 120'000'000},
         ActivityEntry{"Bo", "s2", "Ran", "failed", now * 1'000'000'000 + 1'500}});
    // The sign-in error is passed through as text, while sign_in_link stays null.
    core.sign_in_error.set(std::string("couldn't reach Brisko: down"));

    const std::string h = home;
    EXPECT_EQ(
        app_state_json(build_app_state(core)),
        R"({"status":"connected","status_text":"Connected · Pete's \"laptop\"","signed_in":true,)"
        R"("identity":{"person_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Pete",)"
        R"("email":"p@example.com","organisation":"Org","laptop_enabled":false,)"
        R"("device_name":"Pete's \"laptop\""},)"
        R"("device_id":"00000000-0000-0000-0000-000000000001","folders":[)"
        R"({"path":")" +
            h +
            R"(","display":"~/","name":"home","missing":false},)"
            R"({"path":")" +
            h +
            R"(/Docs","display":"~/Docs","name":"Docs","missing":false},)"
            R"({"path":")" +
            h +
            R"(/file","display":"~/file","name":"file","missing":true},)"
            R"({"path":"/nonexistent/x","display":"/nonexistent/x","name":"x","missing":true},)"
            R"({"path":"/","display":"/","name":"/","missing":false}],)"
            R"("allow_shell":true,"autostart":true,"grants":[)"
            R"({"id":"always|a1||)" +
            h +
            R"(/Docs|read","scope":"always","agent_name":"Ada","avatar_seed":"s1","folder":"~/Docs","kind":"read","minutes_left":null},)"
            R"({"id":"always|a1||)" +
            h +
            R"(/Docs|save files","scope":"always","agent_name":"Ada","avatar_seed":"s1","folder":"~/Docs","kind":"write","minutes_left":null},)"
            R"({"id":"always|a2||*|run commands","scope":"always","agent_name":"Bo","avatar_seed":"s2","folder":"your granted folders","kind":"shell","minutes_left":null},)"
            R"({"id":"always|a3||)" +
            h +
            R"(|read","scope":"always","agent_name":"Cy","avatar_seed":"s3","folder":"~","kind":"read","minutes_left":null},)"
            R"({"id":"task|a4|t1|/w|save files","scope":"task","agent_name":"Di","avatar_seed":"s4","folder":"/w","kind":"write","minutes_left":2},)"
            R"({"id":"task|a4|t2|/w|read","scope":"task","agent_name":"Di","avatar_seed":"s4","folder":"/w","kind":"read","minutes_left":1}],)"
            R"("activity":[)"
            R"({"agent_name":"Ada","avatar_seed":"s1","text":"Read a file","outcome":"allowed_once","at":"2023-11-14T22:13:20Z"},)"
            R"({"agent_name":"Bo","avatar_seed":"s2","text":"Ran a command","outcome":"denied","at":"2023-11-14T22:13:20.120Z"},)"
            R"({"agent_name":"Bo","avatar_seed":"s2","text":"Ran","outcome":"failed","at":"2023-11-14T22:13:20.000001500Z"}],)"
            R"("busy":false,"app_version":"0.1.0","server":"https://api.example","platform":"linux",)"
            R"("sign_in_error":"couldn't reach Brisko: down","sign_in_link":null})");
}

// The argument is in nanoseconds since the epoch. A zero fraction is dropped; otherwise the
// fraction gets 3, 6 or 9 digits, whichever is the first to be exact. So 1,500,000,000 gives
// ".500", 1,000,001,000 gives ".000001" and 1 gives ".000000001".
TEST(Rfc3339, ShortestExactFraction) {
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_utc(1'500'000'000), "1970-01-01T00:00:01.500Z");
    EXPECT_EQ(rfc3339_utc(1'000'001'000), "1970-01-01T00:00:01.000001Z");
    EXPECT_EQ(rfc3339_utc(1), "1970-01-01T00:00:00.000000001Z");
}

}  // namespace
}  // namespace brisko

namespace brisko {
namespace {

TEST(UrlOrigin, AsABrowserStatesIt) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://app.brisko.example/home?x=1", "https://app.brisko.example"},
        {"http://localhost:5173", "http://localhost:5173"},
        {"https://App.Example:443/", "https://app.example"},
        {"http://app.example:80", "http://app.example"},
        {"http://app.example:8443", "http://app.example:8443"},
        {"not a url", "not a url"},
        // The WHATWG parser's leniencies and opaque origins.
        {"  https://APP.example./x\t", "https://app.example."},
        {"https:app.example/x", "https://app.example"},
        {"https:\\\\app.example\\x", "https://app.example"},
        {"https://user:pw@app.example:0443/", "https://app.example"},
        {"https://app.example:444", "https://app.example:444"},
        {"wss://app.example:443/socket", "wss://app.example"},
        {"ws://app.example:443", "ws://app.example:443"},
        {"ftp://files.example:21/", "ftp://files.example"},
        {"http://0x7f.1/", "http://127.0.0.1"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
        {"https://app%2Eexample/", "https://app.example"},
        {"blob:https://app.example/1f3c", "https://app.example"},
        {"file:///home/ada", "null"},
        {"about:blank", "null"},
        {"data:text/html,hi", "null"},
        {"mailto:ada@example.com", "null"},
        {"brisko://auth/callback", "null"},
        // Not URLs: the text comes back as it is.
        {"https://", "https://"},
        {"http://app.example:99999/", "http://app.example:99999/"},
        {"http://app.example:8a/", "http://app.example:8a/"},
        {"http://a b.example/", "http://a b.example/"},
        {"http://256.1.1.1/", "http://256.1.1.1/"},
        {"//app.example", "//app.example"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace brisko
