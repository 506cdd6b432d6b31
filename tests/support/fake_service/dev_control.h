// The development service's control surface: routes under /dev/ on the fake service that let a
// person drive the connected app by hand (scripts/dev is their command-line client), and the
// stand-in Agent Home page at /app that calls the real page API.
//
//   POST /dev/request        {"tool", "arguments", "agent", "conversation_id", ...} to the device
//   POST /dev/cancel         {"request_id"} (default: the last request sent)
//   POST /dev/send           any device message, as it stands; POST /dev/revoke sends "revoked"
//   POST /dev/agent          {"id", "laptop_access"}: what the agent's next requests carry
//   POST /dev/chatgpt        {"mode": "auto" | "fail" | "silent", "error"}: answers to ChatGPT
//   POST /dev/meeting-settings {"provider", "language", "offers"}
//   POST /dev/live           {"on": true | false}: speech-to-text sessions at the fake service
//   POST /dev/live-peer      {"mode": "close" | "drop" | "error" | "refuse" | "ok", "code"}:
//                            how the live speech-to-text peer treats the app's connections
//   POST /dev/outage         {"mode": "fail" | "stall" | "drop" | "off", "seconds", "status",
//                             "prefix"}: REST calls fail or hang for a while
//   GET  /dev/sent           results, other device messages and what reached each meeting
//   GET  /dev/               the connection and the switches above
//
// Only loopback Host names are served, and a POST must carry a JSON body: a web page elsewhere
// can neither reach these routes through a rebound name nor send them a form.
#pragma once

#include <optional>
#include <string>

namespace brisko::fake {

class FakeService;
class FakeStt;
struct SttScript;

// The development service's live peer when it behaves, as the real service answers: final words
// with times on the connection's audio clock while speech goes on and at each finalize (then
// "<fin>"), and "finished" at the end of the audio.
SttScript dev_live_script();
// Tells the live peer how to treat connections from now on: "close" ends each with 1011 (a fault
// of its own) a few seconds into its audio, "drop" cuts it there without a word, "error" answers
// there with the error `code` (after the words so far) and closes, "refuse" turns every upgrade
// away with 401, "ok" answers again. Every connection open at the change meets it at once (a
// refusal closes them), so the app meets the new behaviour on its next try. False for a mode it
// does not know.
bool set_live_peer(FakeStt& stt, const std::string& mode, unsigned code = 503);

struct DevControlOptions {
    // The live speech-to-text service that sessions point at; none leaves live notes off.
    std::optional<std::string> stt_url{};
    std::string stt_api_key{};
    bool live = false;  // hand out sessions from the start (needs stt_url)
    // The live speech-to-text peer that /dev/live-peer tells how to behave; none: no route.
    FakeStt* live_peer = nullptr;
    // Where the ChatGPT stand-in sends the browser back (the app's fixed loopback port).
    std::string chatgpt_callback = "http://127.0.0.1:1455/auth/callback";
};

// Adds the routes to the service; they stay for its life.
void add_dev_control(FakeService& service, DevControlOptions options = {});

}  // namespace brisko::fake
