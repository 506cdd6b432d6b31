// The device protocol's pure pieces: socket URL, close codes, back-off, message bytes, parsing.
#include "bridge/protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bridge/bridge.h"
#include "core/core.h"
#include "fuzz_incoming.h"
#include "testing/corpus.h"

namespace brisko {
namespace {

using Kind = IncomingMessage::Kind;
using std::chrono::seconds;

// Only lower-case "https" and "http" become "wss" and "ws". Any other prefix, upper case or empty
// is kept as is, and the path is appended, so "" yields "/v1/devices/ws".
TEST(DeviceSocketUrl, MapsSchemesExactly) {
    struct Case {
        const char* api;
        const char* socket;
    };
    const Case cases[] = {
        {"https://api.brisko.test", "wss://api.brisko.test/v1/devices/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/devices/ws"},
        {"HTTPS://api.brisko.test", "HTTPS://api.brisko.test/v1/devices/ws"},
        {"ftp://x", "ftp://x/v1/devices/ws"},
        {"", "/v1/devices/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_socket_url(c.api), c.socket) << c.api;
}

// The outcome depends on the close code and on whether ready had been reached. Only 4401, 4403 and
// 4404 give the same outcome in both phases. Any other code, or none, is a drop whose kind follows
// the phase.
TEST(CloseOutcome, ByCodeAndPhase) {
    using O = BridgeOutcome;
    struct Case {
        // nullopt stands for a connection that ended without a close code.
        std::optional<std::uint16_t> code;
        O before, after;
    };
    const Case cases[] = {
        {4401, O::token_rejected, O::token_rejected},
        {4402, O::dropped_before_ready, O::dropped_after_ready},
        {4403, O::device_revoked, O::device_revoked},
        {4404, O::unknown_device, O::unknown_device},
        {1000, O::dropped_before_ready, O::dropped_after_ready},
        {4405, O::dropped_before_ready, O::dropped_after_ready},
        {std::nullopt, O::dropped_before_ready, O::dropped_after_ready},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(close_outcome(c.code, false), c.before) << c.code.value_or(0);
        EXPECT_EQ(close_outcome(c.code, true), c.after) << c.code.value_or(0);
    }
}

// Each round reads current() and then grow(). The wait doubles 1, 2, 4, 8, 16, and then 32 is
// capped to 30. reset() returns the wait to 1 s.
TEST(Backoff, DoublesToThirtyAndResetsToOne) {
    Backoff b;
    std::vector<seconds> waits;
    // Eight rounds, so the cap at 30 s shows three times in a row.
    for (int i = 0; i < 8; ++i) {
        waits.push_back(b.current());
        b.grow();
    }
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                           seconds(16), seconds(30), seconds(30), seconds(30)}));
    b.reset();
    EXPECT_EQ(b.current(), seconds(1));
}

// Compares serialized text byte for byte. Keys come out in alphabetical order, the device id in
// lower-case hyphenated form, and quotes inside folder names escaped.
TEST(Messages, ExactBytes) {
    Prefs prefs;
    prefs.folders = {"/home/ada/Docs", "/tmp/\"q\""};
    prefs.allow_shell = true;
    // The id is parsed from 32 upper-case hex digits without hyphens; the message must still write
    // the canonical form.
    auto id = *Uuid::parse("5B0C1F7E3F5A4D8E9A512F1F8C7A6D01");
    EXPECT_EQ(hello_message("tok", prefs, id, "Debian GNU/Linux 12 (bookworm)"),
              R"({"access_token":"tok","allow_shell":true,"app_version":"0.1.0",)"
              R"("device_id":"5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01",)"
              R"("granted_folders":["/home/ada/Docs","/tmp/\"q\""],)"
              R"j("os_version":"Debian GNU/Linux 12 (bookworm)","type":"hello"})j");
    // Default prefs still write allow_shell as false and granted_folders as an empty array, not
    // leave them out.
    EXPECT_EQ(hello_message("t", Prefs{}, id, "x"),
              R"({"access_token":"t","allow_shell":false,"app_version":"0.1.0",)"
              R"("device_id":"5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01","granted_folders":[],)"
              R"("os_version":"x","type":"hello"})");
    EXPECT_EQ(auth_message("new"), R"({"access_token":"new","type":"auth"})");
    EXPECT_EQ(kPingMessage, R"({"type":"ping"})");
    // The length pins the constant to exactly these bytes, with no trailing newline.
    EXPECT_EQ(kPingMessage.size(), 15u);
    // The device record carries no id or token; kind and platform are fixed values.
    EXPECT_EQ(device_record("Ada's laptop", "Debian"),
              R"({"app_version":"0.1.0","kind":"desktop","name":"Ada's laptop",)"
              R"("os_version":"Debian","platform":"linux"})");
}

// The type must match exactly, so "READY" is ignored. Only cancel copies its request_id out, and
// only when it is a string. A request keeps its id in the body. body is null exactly for ignored
// messages.
TEST(ParseIncoming, SortsEveryShape) {
    struct Case {
        std::string text;
        Kind kind;
        std::string request_id;
    };
    // A one-megabyte string member does not stop a frame from parsing; only nesting does. The last
    // row, a megabyte of unmatched '[' bytes, comes back ignored.
    const Case cases[] = {
        {R"({"type":"ready"})", Kind::ready, ""},
        {R"({"type":"request","request_id":"r1","tool":"x"})", Kind::request, ""},
        {R"({"type":"cancel","request_id":"r9"})", Kind::cancel, "r9"},
        {R"({"type":"cancel","request_id":9})", Kind::ignored, ""},
        {R"({"type":"cancel"})", Kind::ignored, ""},
        {R"({"type":"revoked","why":1})", Kind::revoked, ""},
        {R"({"type":"chatgpt.authorize","url":"u"})", Kind::chatgpt, ""},
        {R"({"type":"chatgpt.done"})", Kind::chatgpt, ""},
        {R"({"type":"READY"})", Kind::ignored, ""},
        {R"({"type":"pong"})", Kind::ignored, ""},
        {R"({"type":7})", Kind::ignored, ""},
        {R"({"type":null})", Kind::ignored, ""},
        {R"({"kind":"ready"})", Kind::ignored, ""},
        {R"(["ready"])", Kind::ignored, ""},
        {R"("ready")", Kind::ignored, ""},
        {R"({"type":"ready"} trailing)", Kind::ignored, ""},
        // A key given twice is still JSON: the last copy counts.
        {R"({"type":"ready","type":"revoked"})", Kind::revoked, ""},
        {R"({"type":"cancel","request_id":"r1","request_id":"r2"})", Kind::cancel, "r2"},
        {R"({"type":"ready","person":{"name":"A","name":"B"}})", Kind::ready, ""},
        {"", Kind::ignored, ""},
        {"not json", Kind::ignored, ""},
        {std::string(R"({"type":"ready","pad":")") + std::string(1 << 20, 'x') + "\"}", Kind::ready,
         ""},
        // Nesting: 256 levels are read, deeper frames are refused unparsed; brackets inside
        // strings (escaped quotes too) do not count.
        {R"({"type":"ready","a":)" + std::string(255, '[') + std::string(255, ']') + "}",
         Kind::ready, ""},
        {R"({"type":"ready","a":)" + std::string(256, '[') + std::string(256, ']') + "}",
         Kind::ignored, ""},
        {R"({"type":"ready","s":"\")" + std::string(300, '[') + "\"}", Kind::ready, ""},
        {std::string(64 * 1024 * 1024 / 64, '['), Kind::ignored, ""},
    };
    for (const auto& c : cases) {
        auto m = parse_incoming(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text.substr(0, 80);
        EXPECT_EQ(m.request_id, c.request_id) << c.text.substr(0, 80);
        // Ties body to kind, so a caller can tell an ignored frame by its null body alone.
        EXPECT_EQ(m.body.is_null(), c.kind == Kind::ignored) << c.text.substr(0, 80);
    }
}

// A frame too deep to parse still yields its top-level type and request id, found without
// building the deep value: a request is answered with an error and a cancel still cancels.
TEST(ParseIncoming, TooDeepFramesKeepTheirTopLevelIds) {
    // 300 levels is past the 256 accepted by the previous test, so every frame here goes through
    // the too-deep path.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string deep_object = std::string(300, '{') + std::string(300, '}');
    struct Case {
        std::string text;
        Kind kind;
        std::string request_id;
    };
    const Case cases[] = {
        {R"({"type":"request","request_id":"r1","arguments":)" + deep + "}", Kind::request, "r1"},
        // Members in any order, around the deep one, with white space, escapes and brackets
        // inside strings, and numbers, literals and objects to skip.
        {"{ \"arguments\" : " + deep + " , \"n\": -1.5e3, \"b\": true, \"o\": {\"x\": \"}\"}, " +
             R"("request_id" : "r\"2\u0041", "type":"req\u0075est", "s":"[{")" + " }\n",
         Kind::request, "r\"2A"},
        // A key given twice keeps its last value, as when parsed in full.
        {R"({"type":"cancel","request_id":"r1","a":)" + deep + R"(,"request_id":"r3"})",
         Kind::cancel, "r3"},
        {R"({"type":"request","request_id":"r1","request_id":7,"a":)" + deep + "}", Kind::ignored,
         ""},
        {R"({"type":"request","a":)" + deep + "}", Kind::ignored, ""},
        {R"({"request_id":"r1","a":)" + deep + "}", Kind::ignored, ""},
        {R"({"type":"ready","request_id":"r1","a":)" + deep + "}", Kind::ignored, ""},
        {R"({"type":"revoked","request_id":"r1","a":)" + deep + "}", Kind::ignored, ""},
        // The ids inside the deep value are not the frame's.
        {R"({"a":[{"type":"request","request_id":"r1"},)" + deep + "]}", Kind::ignored, ""},
        {R"({"type":"request","request_id":"r1","a":)" + deep_object, Kind::ignored, ""},
        {R"({"type":"request","request_id":"r1")" + deep_object, Kind::ignored, ""},
        {R"({"type":"request","request_id":"r1","a":)" + deep + "} trailing", Kind::ignored, ""},
        {R"({"type":"request","request_id":"r1,"a":)" + deep + "}", Kind::ignored, ""},
        {"[" + std::string(R"({"type":"request","request_id":"r1"})") + deep + "]", Kind::ignored,
         ""},
    };
    for (const auto& c : cases) {
        const auto m = parse_incoming(c.text);
        const std::string shown = c.text.substr(0, 120);
        EXPECT_EQ(m.kind, c.kind) << shown;
        // A deep request becomes a stub body holding only its type, its id and a nested_too_deep
        // flag. As for any request, request_id stays empty. A deep cancel is judged by its
        // request_id alone.
        switch (c.kind) {
            case Kind::request:
                EXPECT_EQ(m.body, (nlohmann::json{{"type", "request"},
                                                  {"request_id", c.request_id},
                                                  {"nested_too_deep", true}}))
                    << shown;
                EXPECT_EQ(m.request_id, "") << shown;
                break;
            case Kind::cancel:
                EXPECT_EQ(m.request_id, c.request_id) << shown;
                break;
            default:
                EXPECT_TRUE(m.body.is_null()) << shown;
                break;
        }
    }
}

// The last copy wins inside nested objects too. It wins even when a middle copy has another type,
// as person:5 does here.
TEST(ParseIncoming, RepeatedKeysKeepTheMessageWithTheLastValue) {
    const auto request =
        parse_incoming(R"({"type":"request","request_id":"r1","arguments":{"path":"a","path":"b"},)"
                       R"("agent":{"id":"x"},"agent":{"id":"y"}})");
    ASSERT_EQ(request.kind, Kind::request);
    EXPECT_EQ(request.body["arguments"], (nlohmann::json{{"path", "b"}}));
    EXPECT_EQ(request.body["agent"], (nlohmann::json{{"id", "y"}}));

    const auto ready =
        parse_incoming(R"({"type":"ready","person":{"name":"Ada","name":"Bea"},"person":5,)"
                       R"("person":{"name":"Cy","email":"c@d.e","email":"e@f.g"}})");
    ASSERT_EQ(ready.kind, Kind::ready);
    // The identity is read from the parsed body, so it sees only the last person object.
    const Identity id = identity_from_ready(ready.body);
    EXPECT_EQ(id.name, "Cy");
    EXPECT_EQ(id.email, "e@f.g");
}

// A missing or mistyped member falls back to an empty string or no person id. laptop_enabled
// becomes false only for the JSON boolean false; "false" and 0 leave it true.
TEST(IdentityFromReady, DefaultsForMissingOrMistypedMembers) {
    struct Case {
        const char* ready;
        Identity want;
    };
    const Case cases[] = {
        {R"({"type":"ready","person":{"id":"5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01","name":"Ada",)"
         R"("email":"a@b.c"},"organisation":{"name":"Acme","laptop_enabled":false},)"
         R"("device":{"name":"Ada's laptop"}})",
         {"Ada", "a@b.c", "Acme", "Ada's laptop",
          Uuid::parse("5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01"), false}},
        {R"({"type":"ready"})", {"", "", "", "", std::nullopt, true}},
        {R"({"type":"ready","organisation":{"laptop_enabled":"false"}})",
         {"", "", "", "", std::nullopt, true}},
        {R"({"type":"ready","organisation":{"laptop_enabled":0}})",
         {"", "", "", "", std::nullopt, true}},
        {R"({"type":"ready","organisation":{"laptop_enabled":true}})",
         {"", "", "", "", std::nullopt, true}},
        {R"({"type":"ready","person":{"id":"not-a-uuid","name":5,"email":null},)"
         R"("organisation":"Acme","device":["x"]})",
         {"", "", "", "", std::nullopt, true}},
    };
    for (const auto& c : cases) {
        auto got = identity_from_ready(nlohmann::json::parse(c.ready));
        EXPECT_EQ(got.name, c.want.name) << c.ready;
        EXPECT_EQ(got.email, c.want.email) << c.ready;
        EXPECT_EQ(got.organisation, c.want.organisation) << c.ready;
        EXPECT_EQ(got.device_name, c.want.device_name) << c.ready;
        EXPECT_EQ(got.person_id, c.want.person_id) << c.ready;
        EXPECT_EQ(got.laptop_enabled, c.want.laptop_enabled) << c.ready;
    }
}

// Only the first PRETTY_NAME line that starts at column 0 counts. Surrounding quotes and a
// trailing \r are stripped. With no such line, or no file, the result is "linux".
TEST(OsVersion, PrettyNameFromOsRelease) {
    struct Case {
        std::optional<std::string> file;
        const char* want;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Fedora Linux 40\r\n", "Fedora Linux 40"},
        {"PRETTY_NAME=\"\"\"Odd\"\"\n", "Odd"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "first"},
        {" PRETTY_NAME=\"indented\"\n", "linux"},
        {"NAME=x\n", "linux"},
        {"", "linux"},
        {std::nullopt, "linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_version_from_release(c.file), c.want) << c.file.value_or("<none>");
    }
    // Reads the running machine's file, so only non-emptiness can be checked.
    EXPECT_FALSE(os_version_text().empty());
}

// The fuzzer's seed corpus, replayed through the fuzzer's own entry.
TEST(IncomingFuzzCorpus, ReplaysWithoutFault) {
    // Runs each corpus file through the fuzzer entry and returns how many it ran.
    const auto replayed = test::replay_corpus(BRISKO_BRIDGE_CORPUS, [](const std::string& data) {
        test::fuzz_incoming_message(reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size());
    });
    // A floor on the count makes a wrong or empty corpus path fail rather than pass with nothing
    // replayed.
    EXPECT_GE(replayed, 10u);
}

// Folders go out in their stored order, "/b" before "/a", not sorted.
TEST(PushFolders, QueuesOnlyWhileASessionIsLive) {
    Core core;
    Prefs p;
    p.folders = {"/b", "/a"};
    p.allow_shell = true;
    core.prefs.set(p);
    // With no sender set, nothing can be queued. The later size check of exactly one message shows
    // this call left nothing behind.
    push_folders(core);  // no session: nothing happens
    std::vector<std::string> sent;
    core.bridge_tx.set(BridgeSender([&](std::string m) {
        sent.push_back(std::move(m));
        return true;
    }));
    push_folders(core);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"allow_shell":true,"granted_folders":["/b","/a"],"type":"folders"})");
}

}  // namespace

}  // namespace brisko
