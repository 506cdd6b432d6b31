// The meetings tests' live road: the service hands out sessions of the fake speech-to-text
// service, and the program trusts its certificate.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_stt.h"
#include "meetings_env.h"

namespace brisko::test {

// The service's answer to a stt-session call: a session of `stt` that takes `api_key`.
inline nlohmann::json stt_session_answer(const fake::FakeStt& stt,
                                         std::string api_key = "stt-test-key") {
    return {{"provider", "soniox"},
            {"ws_url", stt.url()},
            {"api_key", std::move(api_key)},
            {"model", "stt-rt-v3"}};
}

// Live notes through `stt`: the organisation's provider, the session the service gives for each
// stream, and the fake's CA among the trusted ones.
inline void use_live_notes(MeetingsEnv& env, const fake::FakeStt& stt) {
    env.m->data.lock()->settings.provider = "soniox";
    env.core->extra_ca_pem = stt.ca_pem();
    env.svc.set_stt_session(stt_session_answer(stt));
}

// What a failed test says of the timers: each wait in milliseconds.
inline std::string describe_waits(const std::vector<std::chrono::nanoseconds>& waits) {
    std::string out;
    for (auto w : waits)
        out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(w).count()) +
               "ms ";
    return out;
}

// Each connection as the fake service saw it: accepted, frames, and whether it ended.
inline std::string describe_connections(const std::vector<fake::SttConnection>& conns) {
    std::string out;
    for (const auto& c : conns)
        out += "#" + std::to_string(c.number) + (c.accepted ? " accepted" : " refused") + " " +
               std::to_string(c.audio_frames) + " frames" + (c.ended ? " ended" : "") +
               (c.peer_closed ? " closed" : "") + "; ";
    return out;
}

}  // namespace brisko::test
