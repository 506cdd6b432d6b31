// The development service's control routes, called as scripts/dev calls them (plain HTTP on
// loopback) while a device WebSocket client of the app's own stands in for the app.
#include "dev_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "fake_service.h"
#include "fake_stt.h"
#include "loopback_client.h"
#include "net/websocket.h"

namespace {

using namespace std::chrono_literals;
using brisko::fake::FakeService;
namespace asio = boost::asio;
using nlohmann::json;

// One answer as the tests read it. The status stays 0 when nothing came back or the reply was too
// short to hold a status line. text is everything after the headers. body is that text parsed as
// JSON.
struct Answer {
    unsigned status = 0;
    json body;  // null when the body is not JSON
    std::string text;
};

// One request's parts. The defaults make a loopback POST of "{}" as application/json, so each case
// names only the field it changes.
struct Call {
    std::string method = "POST";
    std::string path;
    std::string body = "{}";
    std::string host = "127.0.0.1";
    std::string content_type = "application/json";
};

Answer call(const FakeService& svc, const Call& c) {
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + ":" +
                          std::to_string(svc.port()) + "\r\nConnection: close\r\n";
    if (c.method == "POST") {
        request += "Content-Type: " + c.content_type +
                   "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    } else {
        request += "\r\n";
    }
    const auto raw = brisko::test::loopback_exchange(svc.port(), request);
    Answer a;
    // A status line reads "HTTP/1.1 409 ...", and its code sits at offsets 9 to 11. Fewer than 12
    // bytes cannot hold it, so the Answer keeps status 0.
    if (!raw || raw->size() < 12) return a;
    // Example: "HTTP/1.1 200 OK" gives substr(9, 3) = "200", and so status 200.
    a.status = static_cast<unsigned>(std::stoi(raw->substr(9, 3)));
    const auto split = raw->find("\r\n\r\n");
    // The body starts after the first blank line. It is empty when the headers never end.
    a.text = split == std::string::npos ? "" : raw->substr(split + 4);
    // The parse throws nothing on bad input. It yields a discarded value, which the next line
    // turns into null so tests can compare with nullptr.
    a.body = json::parse(a.text, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
}

// A JSON POST whose body is the serialised object.
Answer post(const FakeService& svc, const std::string& path, const json& body) {
    return call(svc, {.path = path, .body = body.dump()});
}

// A GET. call adds no content headers or body for it.
Answer get(const FakeService& svc, const std::string& path) {
    return call(svc, {.method = "GET", .path = path});
}

// The app's side of the device socket, one blocking step at a time: each step runs the
// connection's io_context until that step is done, so the test reads top to bottom.
class Device {
  public:
    // Connects with a 10 s timeout. On failure connection_ stays null and connected() reports
    // false, so tests assert it before any step. On success it sends hello and consumes the reply,
    // so later read() calls see only what the service sends afterwards.
    explicit Device(const FakeService& svc) {
        brisko::net::WsOptions options{.timeout = 10s};
        auto c = run(brisko::net::ws_connect(svc.ws_url(), std::move(options)));
        if (!c) return;
        connection_ = std::move(*c);
        write({{"type", "hello"}, {"access_token", "secret-at"}, {"device_id", "d"}});
        read();  // ready
    }
    // Closes only a connection that was made, and runs the context until the close step finishes.
    ~Device() {
        if (connection_) run(connection_->close(std::nullopt));
    }
    bool connected() const { return connection_ != nullptr; }
    void write(const json& message) { run(connection_->write_text(message.dump())); }
    json read() {
        auto m = run(connection_->read());
        // A failed read gives an empty (null) json. A text that is not JSON gives a discarded
        // value.
        return m ? json::parse(m->data, nullptr, false) : json();
    }

  private:
    // Runs one step to completion on this object's own context. The handler stores the step's
    // value, and the exception pointer is not looked at.
    template <typename T>
    T run(asio::awaitable<T> step) {
        std::optional<T> result;
        asio::co_spawn(ioc_, std::move(step),
                       [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
        // A context whose run() has returned stays stopped until it is restarted. Without this,
        // every step after the first would not run.
        ioc_.restart();
        ioc_.run();
        return std::move(*result);
    }

    // Members are destroyed in reverse order, so connection_ goes before this context.
    asio::io_context ioc_;
    std::unique_ptr<brisko::net::WsConnection> connection_;
};

// A tool request sent through /dev/request reaches the device socket. The device's own messages
// are then listed by /dev/sent. Before any device is connected, the route answers 409.
TEST(DevControl, AgentRequestsReachTheDeviceAndItsAnswersAreListed) {
    FakeService svc;
    brisko::fake::add_dev_control(svc);
    EXPECT_EQ(post(svc, "/dev/request", {{"tool", "laptop.files.list"}}).status, 409u)
        << "no device yet";

    // Holds what the device receives, in order. The inner block ends the Device, closing its
    // socket, before the checks and the /dev/sent query.
    std::vector<json> seen;
    {
        Device device(svc);
        ASSERT_TRUE(device.connected());
        const json args = {{"path", "~/notes"}};
        // This first request names no agent and no conversation. The checks below show it arrives
        // with access "ask" and a non-empty conversation id.
        post(svc, "/dev/request", {{"tool", "laptop.files.read"}, {"arguments", args}});
        seen.push_back(device.read());
        // The app's "always" answer is kept: the agent's next request carries it.
        device.write(
            {{"type", "set_agent_access"}, {"agent_id", "dev-agent"}, {"laptop_access", "always"}});
        device.write({{"type", "result"},
                      {"request_id", seen[0]["request_id"]},
                      {"ok", true},
                      {"text", "hello"}});
        // hello, set_agent_access, result: the setting is in before the next request is made.
        ASSERT_TRUE(svc.wait_for([&] { return svc.device_messages().size() == 3; }, 10s));
        // The second request names the agent just set to "always" and gives its own conversation
        // id. Both are expected to show in what the device receives.
        post(svc, "/dev/request",
             {{"tool", "laptop.shell.exec"},
              {"agent", {{"id", "dev-agent"}, {"name", "Bo"}}},
              {"conversation_id", "c7"}});
        seen.push_back(device.read());
        post(svc, "/dev/cancel", json::object());  // the last one sent
        seen.push_back(device.read());
        // /dev/revoke sends the device a bare {"type":"revoked"}.
        post(svc, "/dev/revoke", json::object());
        seen.push_back(device.read());
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["type"], "request");
    EXPECT_EQ(seen[0]["tool"], "laptop.files.read");
    EXPECT_EQ(seen[0]["arguments"]["path"], "~/notes");
    EXPECT_EQ(seen[0]["agent"]["laptop_access"], "ask");
    EXPECT_FALSE(seen[0]["conversation_id"].get<std::string>().empty());
    EXPECT_EQ(seen[1]["agent"]["name"], "Bo");
    EXPECT_EQ(seen[1]["agent"]["laptop_access"], "always");
    EXPECT_EQ(seen[1]["conversation_id"], "c7");
    // Each request is given a fresh request_id.
    EXPECT_NE(seen[1]["request_id"], seen[0]["request_id"]);
    EXPECT_EQ(seen[2], (json{{"type", "cancel"}, {"request_id", seen[1]["request_id"]}}));
    EXPECT_EQ(seen[3], (json{{"type", "revoked"}}));

    // /dev/sent keeps result messages apart from the full activity list. The activity is in
    // arrival order: hello first, then set_agent_access.
    const auto sent = get(svc, "/dev/sent").body;
    ASSERT_EQ(sent["results"].size(), 1u);
    EXPECT_EQ(sent["results"][0]["message"]["text"], "hello");
    EXPECT_EQ(sent["activity"][0]["message"]["type"], "hello");
    // The hello's access_token ("secret-at" above) is listed only as "(hidden)".
    EXPECT_EQ(sent["activity"][0]["message"]["access_token"], "(hidden)");
    EXPECT_EQ(sent["activity"][1]["message"]["type"], "set_agent_access");
}

// The ChatGPT sign-in messages are answered by whatever /dev/chatgpt last set. By default a start
// gets an authorize URL and a matching code gets "done ok". After mode "fail", a start gets "done"
// with the given error at once.
TEST(DevControl, ChatGptIsAnsweredAsTheModeSays) {
    FakeService svc;
    // chatgpt_callback is where the sign-in page sends the browser back, as checked in the page
    // text below.
    brisko::fake::add_dev_control(svc, {.chatgpt_callback = "http://127.0.0.1:1455/cb"});
    std::vector<json> seen;
    {
        Device device(svc);
        ASSERT_TRUE(device.connected());
        device.write({{"type", "chatgpt.start"}, {"consent", true}});
        seen.push_back(device.read());
        // The code is sent back with the state from the authorize message, as a browser return
        // would carry it.
        device.write({{"type", "chatgpt.code"}, {"code", "c"}, {"state", seen[0]["state"]}});
        seen.push_back(device.read());
        post(svc, "/dev/chatgpt", {{"mode", "fail"}, {"error", "No plan."}});
        device.write({{"type", "chatgpt.start"}, {"consent", true}});
        seen.push_back(device.read());
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["type"], "chatgpt.authorize");
    const std::string url = seen[0]["url"];
    ASSERT_TRUE(url.starts_with(svc.url() + "/dev/chatgpt/authorize?")) << url;
    // The stand-in sign-in page sends the browser back to the app with the state it was given.
    const auto page = get(svc, url.substr(svc.url().size())).text;
    EXPECT_NE(page.find("http://127.0.0.1:1455/cb?code=dev-chatgpt-code&state=" +
                        seen[0]["state"].get<std::string>()),
              std::string::npos)
        << page;
    EXPECT_EQ(seen[1]["type"], "chatgpt.done");
    EXPECT_EQ(seen[1]["ok"], true);
    EXPECT_EQ(seen[2], (json{{"type", "chatgpt.done"}, {"ok", false}, {"error", "No plan."}}));
}

// /dev/meeting-settings edits the stored settings. /dev/live turns on the stt-session route.
// /dev/outage makes the API fail, or drop connections, by path prefix, until it is set to "off".
TEST(DevControl, MeetingSettingsLiveSessionsAndOutages) {
    FakeService svc;
    brisko::fake::add_dev_control(
        svc, {.stt_url = "ws://127.0.0.1:9/transcribe-websocket", .stt_api_key = "k"});
    const std::string org = std::string("/v1/orgs/") + FakeService::kOrgId;
    // Sends a raw bearer-authorised request with the two-byte body "{}", even for a GET. It
    // returns "" when no answer came, which is how the "drop" case is recognised.
    const auto bearer = [&](const std::string& method, const std::string& path) {
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    "Authorization: Bearer t\r\nContent-Length: 2\r\n" +
                                    "Connection: close\r\n\r\n{}";
        return brisko::test::loopback_exchange(svc.port(), request).value_or("");
    };

    // provider lands in org.provider, language in person.language, and offers in
    // person.auto_offer.
    ASSERT_EQ(post(svc, "/dev/meeting-settings",
                   {{"provider", "deepgram"}, {"language", "de"}, {"offers", false}})
                  .status,
              200u);
    const auto settings = svc.meeting_settings();
    EXPECT_EQ(settings["org"]["provider"], "deepgram");
    EXPECT_EQ(settings["person"]["language"], "de");
    EXPECT_EQ(settings["person"]["auto_offer"], false);
    // The consent part is left as a freshly made service has it.
    EXPECT_EQ(settings["consent"], brisko::fake::FakeService().meeting_settings()["consent"]);

    const std::string stt = org + "/meetings/m1/stt-session";
    // Before /dev/live is on, the stt-session route answers 409.
    EXPECT_NE(bearer("POST", stt).find(" 409 "), std::string::npos);
    ASSERT_EQ(post(svc, "/dev/live", {{"on", true}}).status, 200u);
    const auto live = bearer("POST", stt);
    EXPECT_NE(live.find(R"("ws_url":"ws://127.0.0.1:9/transcribe-websocket")"), std::string::npos)
        << live;
    // Turning live on also sets the org provider to "soniox", replacing the "deepgram" set above.
    EXPECT_EQ(svc.meeting_settings()["org"]["provider"], "soniox");

    struct Case {
        json outage;
        std::string path;
        std::string expect;  // in the raw answer; "" for a connection closed without one
    };
    // Each outage replaces the previous one. "fail" answers 503 unless a status is given. A prefix
    // limits the outage to matching paths, so /v1/me still gets 200 in the third case. "drop"
    // closes without any answer, and "off" restores normal answers.
    const std::vector<Case> cases = {
        {{{"mode", "fail"}, {"seconds", 600}}, "/v1/me", " 503 "},
        {{{"mode", "fail"}, {"seconds", 600}, {"status", 500}, {"prefix", org + "/meetings"}},
         org + "/meetings",
         " 500 "},
        {{{"mode", "fail"}, {"seconds", 600}, {"prefix", org + "/meetings"}}, "/v1/me", " 200 "},
        {{{"mode", "drop"}, {"seconds", 600}}, "/v1/me", ""},
        {{{"mode", "off"}}, "/v1/me", " 200 "},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(post(svc, "/dev/outage", c.outage).status, 200u) << c.outage;
        // /v1/me is read with GET, while the meetings path is created with POST.
        const auto answer = bearer(c.path == "/v1/me" ? "GET" : "POST", c.path);
        if (c.expect.empty()) {
            EXPECT_EQ(answer, "") << c.outage;
        } else {
            EXPECT_NE(answer.find(c.expect), std::string::npos) << c.outage << "\n" << answer;
        }
    }
}

// The app's side of one live connection, run on a context of the test's own.
class LiveClient {
  public:
    // Connects with the bearer key the service was given as stt_api_key. An empty outer result
    // means the step timed out, recorded as "no answer". A failed upgrade records the refused HTTP
    // status, or else the error text. On success the client sends "{}" as its configuration
    // message.
    explicit LiveClient(const brisko::fake::FakeStt& stt) {
        brisko::net::WsOptions options{.timeout = 10s};
        options.headers.emplace_back("Authorization", "Bearer stt-test-key");
        auto opened = run(brisko::net::ws_connect(stt.url(), std::move(options)));
        if (!opened) {
            refused = "no answer";
            return;
        }
        auto& conn = *opened;
        if (!conn) {
            refused = conn.error().refused_status
                          ? "refused " + std::to_string(*conn.error().refused_status)
                          : conn.error().text;
            return;
        }
        conn_ = std::move(*conn);
        (void)run(conn_->write_text("{}"));
    }
    // Cancels instead of closing, so destruction never waits on the peer.
    ~LiveClient() {
        if (conn_) conn_->cancel();
    }
    // Each client owns its context and connection, so it cannot be copied.
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;

    // Each frame is 512 zero bytes. 150 frames make 2.4 s, so one frame is 16 ms. The loop stops
    // early once a timed-out step has dropped the connection.
    void frames(int n) {
        for (int i = 0; i < n && conn_; ++i) (void)run(conn_->write_binary(std::string(512, '\0')));
    }
    void finalize() {
        if (conn_) (void)run(conn_->write_text(R"({"type":"finalize"})"));
    }
    // An empty text message marks the end of the audio.
    void end() {
        if (conn_) (void)run(conn_->write_text(""));
    }
    // What the service says until it ends the stream (an error, "finished", a close or the
    // end of the connection): "words S-E" for each final word with its times, "<fin>",
    // "error CODE", "finished", "close CODE" or "ended".
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        while (conn_) {
            // A step that took over 10 s has already dropped conn_, so this returns at once.
            auto read = run(conn_->read());
            if (!read) {
                out.push_back("nothing within 10 s");
                return out;
            }
            auto& m = *read;
            // The stream ended without a close frame.
            if (!m) {
                out.push_back("ended");
                return out;
            }
            if (m->kind == brisko::net::WsMessage::Kind::close) {
                out.push_back("close " + std::to_string(m->close_code.value_or(0)));
                return out;
            }
            const json a = json::parse(m->data, nullptr, false);
            if (a.contains("error_code")) {
                out.push_back("error " + a["error_code"].dump());
                return out;
            }
            // Each token of one message gives one entry, so a message may add several.
            for (const auto& t : a.value("tokens", json::array())) {
                if (t.value("text", "") == "<fin>") {
                    out.push_back("<fin>");
                } else if (t.contains("start_ms") && t.contains("end_ms")) {
                    out.push_back("words " + t["start_ms"].dump() + "-" + t["end_ms"].dump());
                } else {
                    out.push_back("untimed words");
                }
            }
            if (a.value("finished", false)) {
                out.push_back("finished");
                return out;
            }
        }
        // Reached only when no connection was made, as the loop returns in every other case.
        return out;
    }

    std::string refused;  // why the upgrade failed; empty when it was taken

  private:
    // The step's result; none when it took more than 10 s (the connection then goes).
    template <typename T>
    std::optional<T> run(asio::awaitable<T> step) {
        // The result lives in shared storage. A step left pending after a timeout may still
        // complete when the context runs again, and its handler must then write into storage that
        // still exists.
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(ioc_, std::move(step), [result](std::exception_ptr, T value) {
            result->emplace(std::move(value));
        });
        ioc_.restart();
        // Bounds each step to 10 s. Unlike Device::run, a step that never completes cannot hang
        // the test.
        ioc_.run_for(10s);
        // After a timeout the connection is cancelled and dropped, so later steps and answers()
        // skip it.
        if (!*result && conn_) {
            conn_->cancel();
            conn_.reset();
        }
        return std::move(*result);
    }

    asio::io_context ioc_;
    std::shared_ptr<brisko::net::WsConnection> conn_;
};

// The live peer told how to treat the app's connections: each mode as the app's own WebSocket
// client meets it, sending the configuration, 150 frames of audio (2.4 s) and, when the
// connection is still up, a pause and the end. When it behaves it answers as the real service
// does: final words with times on the connection's audio clock as speech goes on, the rest and
// "<fin>" at a finalize or the end, then "finished".
TEST(DevControl, TheLivePeerClosesDropsRefusesOrAnswersAsTold) {
    brisko::fake::FakeStt stt({.tls = false});
    stt.set_script(brisko::fake::dev_live_script());
    FakeService svc;
    brisko::fake::add_dev_control(
        svc, {.stt_url = stt.url(), .stt_api_key = "stt-test-key", .live_peer = &stt});
    struct Case {
        json body;
        std::string shown;                 // the mode as /dev/ shows it
        std::vector<std::string> answers;  // what the client meets
    };
    // "error" without a code defaults to 503. In the "ok" case, words 0-1600 come during the 150
    // frames and the finalize brings words 1600-2400 and "<fin>". The one extra 16 ms frame gives
    // words 2400-2416, and the end gives "<fin>" and "finished".
    const std::vector<Case> cases = {
        {{{"mode", "close"}}, "close", {"words 0-1600", "close 1011"}},
        {{{"mode", "drop"}}, "drop", {"words 0-1600", "ended"}},
        {{{"mode", "error"}}, "error 503", {"words 0-1600", "error 503"}},
        {{{"mode", "error"}, {"code", 400}}, "error 400", {"words 0-1600", "error 400"}},
        {{{"mode", "refuse"}}, "refuse", {"refused 401"}},
        {{{"mode", "ok"}},
         "ok",
         {"words 0-1600", "words 1600-2400", "<fin>", "words 2400-2416", "<fin>", "finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        ASSERT_EQ(post(svc, "/dev/live-peer", c.body).status, 200u);
        // /dev/ shows the mode with its code, e.g. "error 400".
        EXPECT_EQ(get(svc, "/dev/").body["live_peer"], c.shown);
        LiveClient client(stt);
        std::vector<std::string> met;
        if (!client.refused.empty()) {
            met = {client.refused};
        } else {
            client.frames(150);
            if (c.shown == "ok") {
                // Still up: a pause, one more frame and the end of the audio.
                client.finalize();
                client.frames(1);
                client.end();
            }
            met = client.answers();
        }
        EXPECT_EQ(met, c.answers);
    }
    // An unknown mode and a non-numeric code are both rejected with 400.
    EXPECT_EQ(post(svc, "/dev/live-peer", {{"mode", "melt"}}).status, 400u);
    EXPECT_EQ(post(svc, "/dev/live-peer", {{"mode", "error"}, {"code", "x"}}).status, 400u);
}

// A change of the live peer reaches every connection open at the time, the older streams' as
// well as the newest: both of a meeting's streams meet it at once.
TEST(DevControl, EveryOpenLiveConnectionMeetsTheChangeAtOnce) {
    brisko::fake::FakeStt stt({.tls = false});
    stt.set_script(brisko::fake::dev_live_script());
    FakeService svc;
    brisko::fake::add_dev_control(
        svc, {.stt_url = stt.url(), .stt_api_key = "stt-test-key", .live_peer = &stt});
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"mode", "close"}}, "close 1011"},
        {{{"mode", "drop"}}, "ended"},
        {{{"mode", "error"}, {"code", 500}}, "error 500"},
        {{{"mode", "refuse"}}, "close 1011"},
    };
    for (const auto& [body, met] : cases) {
        SCOPED_TRACE(body.dump());
        // Each round starts from "ok" so both clients can connect.
        ASSERT_EQ(post(svc, "/dev/live-peer", {{"mode", "ok"}}).status, 200u);
        LiveClient me(stt);
        LiveClient them(stt);
        ASSERT_EQ(me.refused, "");
        ASSERT_EQ(them.refused, "");
        // Both configured before the change.
        ASSERT_TRUE(stt.wait_for(
            [&] {
                std::size_t configured = 0;
                for (const auto& c : stt.connections())
                    if (c.config_text && !c.ended) ++configured;
                return configured == 2;
            },
            10s));
        ASSERT_EQ(post(svc, "/dev/live-peer", body).status, 200u);
        // On a connection that is already open, "refuse" shows as a close with 1011, per the
        // table.
        EXPECT_EQ(them.answers(), std::vector<std::string>{met});
        EXPECT_EQ(me.answers(), std::vector<std::string>{met});
    }
}

// Answering again reaches the connections a failing mode opened, too: they no longer fail a few
// seconds of speech in.
TEST(DevControl, AnsweringAgainReachesTheConnectionsAlreadyOpen) {
    brisko::fake::FakeStt stt({.tls = false});
    stt.set_script(brisko::fake::dev_live_script());
    FakeService svc;
    brisko::fake::add_dev_control(
        svc, {.stt_url = stt.url(), .stt_api_key = "stt-test-key", .live_peer = &stt});
    // Each client connects under a failing mode, and the mode is then set back to "ok" before any
    // audio. 200 frames (3.2 s) run past the 150 frames at which those modes ended the stream in
    // the tests above.
    for (const char* mode : {"close", "drop", "error"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(post(svc, "/dev/live-peer", {{"mode", mode}}).status, 200u);
        LiveClient me(stt);
        ASSERT_EQ(me.refused, "");
        ASSERT_EQ(post(svc, "/dev/live-peer", {{"mode", "ok"}}).status, 200u);
        me.frames(200);
        me.end();
        const auto answers = me.answers();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), "finished") << testing::PrintToString(answers);
    }
}

// Each case sends one request that must be refused with the given status. The checks after the
// loop show that none of them changed the service's state.
TEST(DevControl, RefusesWhatAPageElsewhereOrATypoCouldSend) {
    FakeService svc;
    brisko::fake::add_dev_control(svc);
    // A foreign Host gives 403, and non-JSON content types give 415. Bad or invalid bodies give
    // 400. /dev/live and /dev/live-peer give 409 here because this service was given no
    // speech-to-text URL or live peer. A wrong method gives 405, and an unknown path gives 404.
    const std::vector<std::pair<Call, unsigned>> cases = {
        {{.path = "/dev/revoke", .host = "evil.example"}, 403u},
        {{.path = "/dev/revoke", .content_type = "text/plain"}, 415u},
        {{.path = "/dev/revoke", .content_type = "application/x-www-form-urlencoded"}, 415u},
        {{.path = "/dev/request", .body = R"({"arguments":{}})"}, 400u},
        {{.path = "/dev/request", .body = "not json"}, 400u},
        {{.path = "/dev/outage", .body = R"({"mode":"melt"})"}, 400u},
        {{.path = "/dev/outage", .body = R"({"mode":"fail","seconds":0})"}, 400u},
        {{.path = "/dev/outage", .body = R"({"mode":"fail","status":200})"}, 400u},
        {{.path = "/dev/meeting-settings", .body = R"({"offers":"yes"})"}, 400u},
        {{.path = "/dev/live", .body = R"({"on":true})"}, 409u},  // no speech-to-text service
        {{.path = "/dev/live-peer", .body = R"({"mode":"close"})"}, 409u},
        {{.path = "/dev/chatgpt", .body = R"({"mode":"maybe"})"}, 400u},
        {{.method = "DELETE", .path = "/dev/send"}, 405u},
        {{.path = "/dev/nothing"}, 404u},
    };
    for (const auto& [c, status] : cases) {
        EXPECT_EQ(call(svc, c).status, status) << c.method << " " << c.path << " " << c.body;
    }
    // Settings equal a fresh service's, no outage is set and no device is connected.
    EXPECT_EQ(svc.meeting_settings(), FakeService().meeting_settings());
    EXPECT_EQ(get(svc, "/dev/").body["outage"], nullptr);
    EXPECT_EQ(get(svc, "/dev/").body["device_connected"], false);
}

}  // namespace
