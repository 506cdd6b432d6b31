/*
 * Adds a development control surface to the fake service. Loopback-only /dev/ routes let a person
 * or script push agent requests, cancels and raw messages to the connected device, edit meeting
 * settings, switch live speech-to-text on or off, make the speech peer fail in scripted ways,
 * choose how the sign-in exchange answers, and open a timed outage of the /v1/ routes. All of this
 * mode lives in one ControlState, held by a shared pointer in each registered handler and guarded
 * by its mutex. Device callbacks store the app's access answers and drive the sign-in exchange,
 * and /app serves a static page that calls the app's page API.
 */
#include "dev_control.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "fake_service.h"
#include "fake_stt.h"
#include "state.h"

namespace brisko::fake {

namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// The model name placed in the speech session handed to the app.
constexpr const char* kSttModel = "stt-rt-preview";
// Long enough for any demonstration, short enough that a typo cannot wedge the service for good.
constexpr std::int64_t kMaxOutageSeconds = 3600;

// until is on the steady clock, so changes to the wall clock neither shorten nor lengthen an
// outage; status is used only in "fail" mode.
struct Outage {
    std::string mode;  // "fail", "stall" or "drop"
    std::string prefix = "/v1/";
    unsigned status = 503;
    steady_clock::time_point until{};
};

// next_request numbers both generated request ids and sign-in state values, so the two share one
// sequence.
struct ControlState {
    DevControlOptions options;
    std::mutex mutex;
    std::uint64_t next_request = 1;
    std::string last_request_id;
    std::map<std::string, std::string> laptop_access;  // agent id → what its requests carry
    std::string chatgpt_mode = "auto";
    std::string chatgpt_error = "ChatGPT said no (the development service was told to fail).";
    std::optional<Outage> outage;
    // live mirrors the last successful set_live; live_peer is the text status reports for the
    // speech peer's mode.
    bool live = false;
    std::string live_peer = "ok";
};

Reply error(unsigned status, std::string text) {
    return Reply::json(status, {{"error", std::move(text)}});
}

// Returns the fallback when the value is not an object, the key is missing, or the value is not a
// string; {"id":5} with key "id" gives the fallback.
std::string text_or(const json& object, const char* key, std::string fallback) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return object[key].get<std::string>();
    }
    return fallback;
}

// The Host header names this machine's loopback: a rebound public name never reaches the routes.
bool loopback_host(const Request& request) {
    // "[::1]:8080" is cut after ']' to "[::1]", and "localhost:8080" is cut at the last colon to
    // "localhost"; a missing Host gives "" and is refused.
    std::string host = request.header("Host").value_or("");
    if (host.starts_with("[")) {
        // Without a closing ']', find returns npos and npos + 1 wraps to 0, so the host becomes
        // empty and is refused.
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Without a JSON content type a browser could send a POST from any page without asking first.
bool json_post(const Request& request) {
    const auto type = request.header("Content-Type").value_or("");
    // starts_with lets a parameter such as "application/json; charset=utf-8" through.
    return type.starts_with("application/json");
}

// Takes the message by value, so only the returned copy is masked.
json without_secrets(json message) {
    if (message.is_object() && message.contains("access_token")) {
        message["access_token"] = "(hidden)";
    }
    return message;
}

// Pings are skipped, "result" messages go to results and all others to activity; meetings are
// listed with the sizes of their passages.
json sent(const FakeService& service) {
    json results = json::array();
    json activity = json::array();
    for (const auto& m : service.device_messages()) {
        const auto type = text_or(m.json, "type", "");
        if (type == "ping") continue;
        json entry = {{"session", m.session}, {"message", without_secrets(m.json)}};
        // A null json means the message was not JSON, so its text, or "(binary)", is shown
        // instead.
        if (m.json.is_null()) entry["message"] = m.binary ? json("(binary)") : json(m.text);
        (type == "result" ? results : activity).push_back(std::move(entry));
    }
    json meetings = json::array();
    for (const auto& m : service.meetings()) {
        json passages = json::array();
        // at() throws if chunk_sizes is shorter than chunk_queries.
        for (std::size_t i = 0; i < m.chunk_queries.size(); ++i) {
            passages.push_back({{"query", m.chunk_queries[i]}, {"bytes", m.chunk_sizes.at(i)}});
        }
        meetings.push_back({{"id", m.id},
                            {"created", m.created},
                            {"stt_streams", m.stt_streams},
                            {"segments", m.segments},
                            {"passages", passages},
                            {"ended", m.ended},
                            {"deleted", m.deleted}});
    }
    return {{"results", results}, {"activity", activity}, {"meetings", meetings}};
}

Reply send_request(FakeService& service, ControlState& state, const json& body) {
    if (!body.is_object() || !body.contains("tool") || !body["tool"].is_string()) {
        return error(400, "a request needs a \"tool\" text, for example laptop.files.read");
    }
    json agent = body.value("agent", json::object());
    if (!agent.is_object()) {
        return error(400, "\"agent\" must be an object");
    }
    json message = {{"type", "request"},
                    {"tool", body["tool"]},
                    {"arguments", body.value("arguments", json::object())},
                    {"conversation_id", text_or(body, "conversation_id", "dev-conversation")}};
    if (body.contains("summary")) message["summary"] = body["summary"];
    if (!agent.contains("id")) agent["id"] = "dev-agent";
    if (!agent.contains("name")) agent["name"] = "Ada";
    {
        std::lock_guard lock(state.mutex);
        // A request_id given in the body is used as is; otherwise the next number is taken under
        // the lock, so the first such call gives "dev-request-1".
        message["request_id"] =
            text_or(body, "request_id", "dev-request-" + std::to_string(state.next_request++));
        if (!agent.contains("laptop_access")) {
            const auto it = state.laptop_access.find(text_or(agent, "id", ""));
            // Ids are stored only when non-empty, so an agent without a string id, or one never
            // stored, gets "ask".
            agent["laptop_access"] = it == state.laptop_access.end() ? "ask" : it->second;
        }
    }
    message["agent"] = agent;
    // Sent outside the lock; false means no device session took the message.
    if (!service.device_send_json(message)) {
        return error(409, "no device is connected: start the app and sign in first");
    }
    std::lock_guard lock(state.mutex);
    // Recorded only after a successful send, so /dev/cancel defaults to the last request actually
    // delivered.
    state.last_request_id = message["request_id"].get<std::string>();
    return Reply::json(200, {{"sent", message}});
}

// Read-modify-write of the current settings: only the fields given change, and every check comes
// before the single write, so a bad field leaves nothing half changed.
Reply set_meeting_settings(FakeService& service, const json& body) {
    if (!body.is_object()) {
        return error(400, "expected an object with provider, language and offers");
    }
    json settings = service.meeting_settings();
    if (body.contains("provider")) {
        if (!body["provider"].is_string()) return error(400, "\"provider\" must be a text");
        settings["org"]["provider"] = body["provider"];
    }
    if (body.contains("language")) {
        if (!body["language"].is_string() && !body["language"].is_null()) {
            return error(400, "\"language\" must be a text or null");
        }
        // null is accepted and stored as null.
        settings["person"]["language"] = body["language"];
    }
    if (body.contains("offers")) {
        if (!body["offers"].is_boolean()) return error(400, "\"offers\" must be true or false");
        settings["person"]["auto_offer"] = body["offers"];
    }
    service.set_meeting_settings(settings);
    return Reply::json(200, settings);
}

Reply set_outage(ControlState& state, const json& body) {
    const auto mode = text_or(body, "mode", "");
    std::lock_guard lock(state.mutex);
    if (mode == "off") {
        state.outage.reset();
        return Reply::json(200, {{"outage", nullptr}});
    }
    if (mode != "fail" && mode != "stall" && mode != "drop") {
        return error(400, "\"mode\" is one of fail, stall, drop and off");
    }
    // Defaults to 60 seconds when the body has none.
    const json seconds = body.value("seconds", json(60));
    // The type is checked before any get, so "60" as text or 1.5 is refused; 3600 passes and 3601
    // does not.
    if (!seconds.is_number_integer() || seconds.get<std::int64_t>() <= 0 ||
        seconds.get<std::int64_t>() > kMaxOutageSeconds) {
        return error(400, "\"seconds\" must be a whole number from 1 to 3600");
    }
    Outage outage{.mode = mode,
                  .prefix = text_or(body, "prefix", "/v1/"),
                  .until = steady_clock::now() + std::chrono::seconds(seconds.get<std::int64_t>())};
    if (body.contains("status")) {
        const json& s = body["status"];
        if (!s.is_number_integer() || s.get<int>() < 400 || s.get<int>() > 599) {
            return error(400, "\"status\" must be an error status from 400 to 599");
        }
        outage.status = s.get<unsigned>();
    }
    // Replaces any earlier outage outright, including one still running.
    state.outage = outage;
    return Reply::json(200, {{"outage",
                              {{"mode", outage.mode},
                               {"prefix", outage.prefix},
                               {"status", outage.status},
                               {"seconds", seconds}}}});
}

// Stands in for an outage of the service: the REST calls under the prefix fail, hang until the
// window closes, or lose their connection; everything else is answered as usual.
Reply outage_reply(ControlState& state, const Request& request) {
    // Called for every request under /v1/; an outage that has ended is cleared here, on the first
    // request to arrive after its end.
    std::lock_guard lock(state.mutex);
    if (!state.outage) return Reply::passed();
    const auto now = steady_clock::now();
    if (now >= state.outage->until) {
        state.outage.reset();
        return Reply::passed();
    }
    // A narrower prefix such as "/v1/meetings" lets other /v1/ paths through; since this hook is
    // registered on /v1/ only, a prefix outside it never matches anything.
    if (!request.path.starts_with(state.outage->prefix)) return Reply::passed();
    if (state.outage->mode == "stall") {
        // Stall waits out the rest of the window and then drops the connection; with 45 s left,
        // the reply waits 45000 ms.
        return Reply{.delay = std::chrono::duration_cast<milliseconds>(state.outage->until - now),
                     .drop = true};
    }
    if (state.outage->mode == "drop") return Reply::dropped();
    // Fail answers with the configured status, 503 unless one was given.
    return Reply::json(state.outage->status, {{"title", "outage (development service)"}});
}

// False when there is no speech-to-text service to point at.
bool set_live(FakeService& service, ControlState& state, bool on) {
    // Without a speech service URL, turning on changes nothing and reports false; turning off
    // always succeeds.
    if (on && !state.options.stt_url) return false;
    std::optional<json> session;
    if (on) {
        session = json{{"provider", "soniox"},
                       {"ws_url", *state.options.stt_url},
                       {"api_key", state.options.stt_api_key},
                       {"model", kSttModel}};
        // Live notes are only asked for when the organisation names this provider.
        json settings = service.meeting_settings();
        // Turning on also sets the organisation's provider; turning off leaves the provider as it
        // is.
        settings["org"]["provider"] = "soniox";
        service.set_meeting_settings(settings);
    }
    // nullopt, when turning off, clears the session the service hands out.
    service.set_stt_session(session);
    std::lock_guard lock(state.mutex);
    state.live = on;
    return true;
}

json status(const FakeService& service, ControlState& state) {
    std::lock_guard lock(state.mutex);
    json outage = nullptr;
    // An outage past its end but not yet cleared reports as null.
    if (state.outage && steady_clock::now() < state.outage->until) {
        outage = {{"mode", state.outage->mode},
                  {"prefix", state.outage->prefix},
                  {"seconds_left", std::chrono::ceil<std::chrono::seconds>(state.outage->until -
                                                                           steady_clock::now())
                                       .count()}};
    }
    // A device counts as connected while it has at least one open session.
    return {{"device_connected", service.device_open_sessions() > 0},
            {"device_connections", service.device_connections()},
            {"last_request_id", state.last_request_id},
            {"chatgpt", state.chatgpt_mode},
            {"live_notes", state.live},
            {"live_notes_available", state.options.stt_url.has_value()},
            {"live_peer", state.live_peer},
            {"laptop_access", state.laptop_access},
            {"meeting_settings", service.meeting_settings()},
            {"outage", outage}};
}

// Builds two links back to the configured callback, one with a fixed code and one with
// access_denied, both carrying the request's state value percent-encoded; without a state
// parameter the state is empty.
Reply chatgpt_page(const ControlState& state, const Request& request) {
    const auto q = request.params();
    const auto it = q.find("state");
    const std::string s = it == q.end() ? "" : detail::encode_component(it->second);
    const std::string allow = state.options.chatgpt_callback + "?code=dev-chatgpt-code&state=" + s;
    const std::string deny = state.options.chatgpt_callback + "?error=access_denied&state=" + s;
    return Reply::text(
        200,
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>ChatGPT sign-in "
        "(development)</title></head>\n<body><h1>ChatGPT sign-in (development)</h1>\n<p>This "
        "page stands in for ChatGPT's sign-in. Either answer goes back to the app.</p>\n<p><a "
        "href=\"" +
            allow + "\">Connect</a> &middot; <a href=\"" + deny +
            "\">Cancel</a></p></body></html>\n",
        "text/html; charset=utf-8");
}

// Agent Home's stand-in: each button calls the page API the app puts into this page, so what a
// remote page can and cannot do is visible by hand.
constexpr const char* kAgentHomePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Agent Home (development)</title>
<style>
body { font: 15px/1.5 system-ui, sans-serif; margin: 2rem auto; max-width: 46rem; padding: 0 1rem; }
button { font: inherit; margin: 0 .5rem .5rem 0; padding: .3rem .8rem; }
pre { background: #f3f3f3; padding: .8rem; white-space: pre-wrap; min-height: 3rem; }
code { background: #f3f3f3; padding: 0 .2rem; }
</style></head>
<body>
<h1>Agent Home (development)</h1>
<p>This page stands in for the web application while the app runs against the local development
service. Its buttons use the page API of the desktop app, <code>window.briskoDesktop</code>.</p>
<p id="api"></p>
<p>
<button id="token">Access token</button>
<button id="settings">Open settings</button>
<button id="chatgpt">Connect ChatGPT</button>
<button id="signout">Sign out</button>
</p>
<pre id="out"></pre>
<p>Agent requests, meeting settings, live notes and outages are driven from a terminal with
<code>scripts/dev</code> (<code>scripts/dev help</code> lists them).</p>
<script>
const out = document.getElementById("out");
const api = window.briskoDesktop;
const show = (text) => { out.textContent = text; };
document.getElementById("api").textContent = api
  ? "Page API present: platform " + api.platform + ", version " + api.version + "."
  : "No page API here: open this page from the app (tray, Open Brisko).";
const call = (name, fn) => document.getElementById(name).addEventListener("click", async () => {
  if (!api) { show("The page API is only there inside the app."); return; }
  try { show(await fn()); } catch (e) { show("Failed: " + e); }
});
// The token itself is never shown: the page proves it works by asking the service who it is.
call("token", async () => {
  const token = await api.accessToken();
  const me = await fetch("/v1/me", { headers: { Authorization: "Bearer " + token } });
  const body = await me.json();
  return "Got an access token (" + token.length + " characters). /v1/me answers " + me.status +
    ": " + (body.person ? body.person.name + " <" + body.person.email + ">" : JSON.stringify(body));
});
call("settings", async () => { await api.openSettings(); return "Settings opened."; });
call("chatgpt", async () => "ChatGPT: " + JSON.stringify(await api.chatgptSignIn()));
call("signout", async () => { await api.signOut(); return "Signed out."; });
</script>
</body></html>
)HTML";

}  // namespace

SttScript dev_live_script() {
    SttScript script;
    script.words_on_finalize = true;
    // A word for every 1.6 s of speech that goes on without a pause.
    script.words_every = 100;
    script.word_prefix = " live words ";
    return script;
}

bool set_live_peer(FakeStt& stt, const std::string& mode, unsigned code) {
    auto script = dev_live_script();
    // At the frame length implied by the existing comment in dev_live_script, 100 frames per 1.6
    // s, 150 frames is about 2.4 s into each new stream.
    constexpr std::size_t kFewSecondsOfFrames = 150;
    std::vector<SttStep> now;
    // Each mode sets a script for streams opened later and a list of steps applied now to streams
    // already open.
    if (mode == "close") {
        script.after_frame = {{kFewSecondsOfFrames, {SttStep::close(1011)}}};
        now = {SttStep::close(1011)};
    } else if (mode == "drop") {
        script.after_frame = {{kFewSecondsOfFrames, {SttStep::drop()}}};
        now = {SttStep::drop()};
    } else if (mode == "error") {
        // As the real service ends a stream it can't go on with: its error, then a close.
        now = {SttStep::send(FakeStt::error(code, "the development service's error")),
               SttStep::close(1000)};
        // The error and close pair is sent now to open streams and again at frame 150 of every new
        // stream.
        script.after_frame = {{kFewSecondsOfFrames, now}};
    } else if (mode == "refuse") {
        // New connections are refused with status 401, and open streams are closed now.
        script.api_key = "refused-by-the-development-service";
        script.refuse_status = 401;
        now = {SttStep::close(1011)};
    } else if (mode == "ok") {
        // A connection opened under an earlier mode answers on too.
        stt.calm_open();
    } else {
        // An unknown mode returns before set_script, so neither later nor current streams change.
        return false;
    }
    // The script is replaced for every accepted mode, "ok" included, which brings back the plain
    // development script.
    stt.set_script(std::move(script));
    // Applies the immediate steps to every open stream; for "ok" the list is empty.
    for (const auto& step : now) {
        switch (step.kind) {
            case SttStep::Kind::text:
                stt.send_every(step.text);
                break;
            case SttStep::Kind::close:
                stt.close_every(step.code);
                break;
            case SttStep::Kind::drop:
                stt.drop_every();
                break;
        }
    }
    return true;
}

void add_dev_control(FakeService& service, DevControlOptions options) {
    // Every handler below captures this shared pointer, so the control state stays alive for as
    // long as any handler does.
    auto state = std::make_shared<ControlState>();
    state->options = std::move(options);
    FakeService* svc = &service;

    // The app's answers that the service keeps: an "always" answer becomes the agent's setting.
    service.device_on("set_agent_access", [state](const json& m) {
        // Only non-empty agent ids are stored; a message without laptop_access is stored as
        // "always".
        const auto id = text_or(m, "agent_id", "");
        if (!id.empty()) {
            std::lock_guard lock(state->mutex);
            state->laptop_access[id] = text_or(m, "laptop_access", "always");
        }
        // An empty list sends nothing back to the device.
        return std::vector<std::string>{};
    });
    service.device_on("chatgpt.start", [state, svc](const json&) {
        std::lock_guard lock(state->mutex);
        // Silent mode sends no answer at all, leaving the app waiting.
        if (state->chatgpt_mode == "silent") return std::vector<std::string>{};
        if (state->chatgpt_mode == "fail") {
            return std::vector<std::string>{json{
                {"type", "chatgpt.done"},
                {"ok", false},
                {"error", state->chatgpt_error}}.dump()};
        }
        // The state value comes from the same counter as the generated request ids.
        const std::string s = "dev-chatgpt-" + std::to_string(state->next_request++);
        return std::vector<std::string>{json{
            {"type", "chatgpt.authorize"},
            {"url", svc->url() + "/dev/chatgpt/authorize?state=" + s},
            {"state", s}}.dump()};
    });
    service.device_on("chatgpt.code", [state](const json& m) {
        std::lock_guard lock(state->mutex);
        if (state->chatgpt_mode == "silent") return std::vector<std::string>{};
        json done = {{"type", "chatgpt.done"}, {"ok", true}, {"email", "dev.person@chatgpt.test"}};
        // Fail mode, or a missing or empty code, turns the answer into a failure carrying the
        // configured error text.
        if (state->chatgpt_mode == "fail" || text_or(m, "code", "").empty()) {
            done = {{"type", "chatgpt.done"}, {"ok", false}, {"error", state->chatgpt_error}};
        }
        return std::vector<std::string>{done.dump()};
    });

    if (state->options.live) {
        // The result is ignored: without a speech service URL, live notes simply stay off.
        set_live(service, *state, true);
    }
    // Every method under /v1/ goes through outage_reply first; when no outage applies it returns
    // Reply::passed().
    service.on_prefix("*", "/v1/", [state](const Request& r) { return outage_reply(*state, r); });

    const auto page = [](const Request&) {
        return Reply::text(200, kAgentHomePage, "text/html; charset=utf-8");
    };
    // /app and every path under /app/ get the same page.
    service.on("GET", "/app", page);
    service.on_prefix("GET", "/app/", page);

    service.on_prefix("*", "/dev/", [state, svc](const Request& r) -> Reply {
        // The Host check comes before every route, the GET status routes included.
        if (!loopback_host(r)) {
            return error(403, "the control routes answer loopback names only");
        }
        const auto& p = r.path;
        if (r.method == "GET") {
            if (p == "/dev/" || p == "/dev/status") return Reply::json(200, status(*svc, *state));
            if (p == "/dev/sent") return Reply::json(200, sent(*svc));
            if (p == "/dev/chatgpt/authorize") return chatgpt_page(*state, r);
            return error(404, "no such control route");
        }
        if (r.method != "POST") return error(405, "control routes take GET or POST");
        // The content type is checked before the body is parsed, so a POST without a JSON type is
        // refused at once.
        if (!json_post(r)) return error(415, "send a JSON body (Content-Type: application/json)");
        const json body = r.json();
        // Every POST route below needs a JSON object as its body.
        if (!body.is_object()) return error(400, "the body is not a JSON object");

        if (p == "/dev/request") return send_request(*svc, *state, body);
        if (p == "/dev/cancel") {
            std::string id;
            {
                std::lock_guard lock(state->mutex);
                // Defaults to the last delivered request; before any request has been sent the id
                // is empty and the cancel is refused.
                id = text_or(body, "request_id", state->last_request_id);
            }
            if (id.empty()) return error(400, "no request to cancel");
            if (!svc->device_send_json({{"type", "cancel"}, {"request_id", id}})) {
                return error(409, "no device is connected");
            }
            return Reply::json(200, {{"cancelled", id}});
        }
        if (p == "/dev/send" || p == "/dev/revoke") {
            // revoke ignores the body and always sends {"type":"revoked"}; send forwards the body
            // unchanged once it has a string type.
            const json message = p == "/dev/revoke" ? json{{"type", "revoked"}} : body;
            if (!message.contains("type") || !message["type"].is_string()) {
                return error(400, "a device message needs a \"type\" text");
            }
            if (!svc->device_send_json(message)) return error(409, "no device is connected");
            return Reply::json(200, {{"sent", message}});
        }
        if (p == "/dev/agent") {
            const auto id = text_or(body, "id", "");
            const auto access = text_or(body, "laptop_access", "");
            if (id.empty() || access.empty()) {
                return error(400, "give the agent's \"id\" and its \"laptop_access\"");
            }
            std::lock_guard lock(state->mutex);
            // Overwrites any stored access, including one the app stored through set_agent_access.
            state->laptop_access[id] = access;
            return Reply::json(200, {{"laptop_access", state->laptop_access}});
        }
        if (p == "/dev/chatgpt") {
            const auto mode = text_or(body, "mode", "");
            if (mode != "auto" && mode != "fail" && mode != "silent") {
                return error(400, "\"mode\" is one of auto, fail and silent");
            }
            std::lock_guard lock(state->mutex);
            state->chatgpt_mode = mode;
            // The error text is kept unless a new one is given, so it carries over from one mode
            // change to the next.
            state->chatgpt_error = text_or(body, "error", state->chatgpt_error);
            return Reply::json(200, {{"chatgpt", mode}});
        }
        if (p == "/dev/meeting-settings") return set_meeting_settings(*svc, body);
        if (p == "/dev/live") {
            if (!body.contains("on") || !body["on"].is_boolean()) {
                return error(400, "\"on\" must be true or false");
            }
            // false can only come when turning on without a speech service URL.
            if (!set_live(*svc, *state, body["on"].get<bool>())) {
                return error(409, "start the service with --live-notes for live speech-to-text");
            }
            return Reply::json(200, {{"live_notes", body["on"]}});
        }
        if (p == "/dev/live-peer") {
            const auto mode = text_or(body, "mode", "");
            // Without a speech peer the route answers 409 before the mode is even checked.
            if (!state->options.live_peer) {
                return error(409, "start the service with --live-notes for live speech-to-text");
            }
            unsigned code = 503;
            if (body.contains("code")) {
                const auto& c = body["code"];
                // The unsigned check refuses negative numbers; values above 65535 are refused too,
                // and 503 is used when no code is given.
                if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 65535) {
                    return error(400, "\"code\" must be a whole number from 0 to 65535");
                }
                code = c.get<unsigned>();
            }
            if (!set_live_peer(*state->options.live_peer, mode, code)) {
                return error(400, "\"mode\" is one of close, drop, error, refuse and ok");
            }
            // An error mode shows its code, for example "error 503"; every other mode shows its
            // own name.
            const std::string shown = mode == "error" ? "error " + std::to_string(code) : mode;
            std::lock_guard lock(state->mutex);
            state->live_peer = shown;
            return Reply::json(200, {{"live_peer", shown}});
        }
        if (p == "/dev/outage") return set_outage(*state, body);
        // Any other POST path gets 404.
        return error(404, "no such control route");
    });
}

}  // namespace brisko::fake
