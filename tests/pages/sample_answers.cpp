/*
 * Builds fixed nlohmann::json sample answers from free functions that share no state, each
 * returning a fresh object the caller can edit. meeting_state nests a default consent() block and
 * embeds whatever session and offer objects it is given, such as one built by recording() with a
 * start time from now_ms().
 */
#include "sample_answers.h"

#include <chrono>

namespace brisko::page_test {

using nlohmann::json;

// duration_cast truncates the system clock's time since the epoch to whole milliseconds.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The single folder entry has missing set to false, while grants and activity are empty arrays
// rather than null.
json signed_in_state() {
    return {{"status", "connected"},
            {"status_text", "Connected · Ada's laptop"},
            {"signed_in", true},
            {"identity",
             {{"person_id", "p-1"},
              {"name", "Ada Byron King"},
              {"email", "ada@example.com"},
              {"organisation", "Example Co"},
              {"laptop_enabled", true},
              {"device_name", "Ada's laptop"}}},
            {"device_id", "d-1"},
            {"folders", json::array({{{"path", "/home/ada/Documents/Finance"},
                                      {"display", "~/Documents/Finance"},
                                      {"name", "Finance"},
                                      {"missing", false}}})},
            {"allow_shell", true},
            {"autostart", false},
            {"grants", json::array()},
            {"activity", json::array()},
            {"busy", false},
            {"app_version", "0.1.0"},
            {"server", "api.example"},
            {"platform", "linux"},
            {"sign_in_error", nullptr}};
}

// Only the four arguments vary; the reminder and notice texts are the same for every rule and
// country.
json consent(const std::string& rule, const std::string& why, const std::string& country,
             const std::string& country_name) {
    return {{"country", country},
            {"country_name", country_name},
            {"rule", rule},
            {"reminder", "Let everyone know you're taking notes."},
            {"notice", "Heads up: I'm using Brisko to take notes on this call."},
            {"why", why}};
}

json meeting_state(json session, json offer, const std::string& platform) {
    // A session wins over an offer: passing both gives "recording", passing only an offer gives
    // "offer", and passing neither gives "idle".
    const char* state = !session.is_null() ? "recording" : !offer.is_null() ? "offer" : "idle";
    // Settings always embed consent() with its defaults ("recommended", empty why, DE, Germany),
    // and every level starts at zero and not speaking.
    return {{"state", state},
            {"signed_in", true},
            {"settings",
             {{"auto_offer", true},
              {"language", nullptr},
              {"remind_attendees", true},
              {"provider", "brisko"},
              {"consent", consent()}}},
            {"offer", std::move(offer)},
            {"session", std::move(session)},
            {"last", nullptr},
            {"warning", nullptr},
            {"error", nullptr},
            {"levels", {{"me", 0}, {"them", 0}, {"me_speaking", false}, {"them_speaking", false}}},
            {"explainer_seen", false},
            {"platform", platform},
            {"detection", true},
            {"interrupted_note", nullptr}};
}

// Platform comes only from whether label is empty: "" gives "other" and any other label, even
// "Teams", gives "zoom"; meeting_id, sent and elapsed_secs stay fixed whatever started_at is.
json recording(long long started_at, int pending, bool mic_only, const std::string& label) {
    return {{"meeting_id", "6f1c2d9e-0000-4000-8000-000000000001"},
            {"platform", label.empty() ? "other" : "zoom"},
            {"label", label},
            {"started_at", started_at},
            {"elapsed_secs", 0},
            {"mode", "chunks"},
            {"pending", pending},
            {"sent", 4},
            {"phase", "recording"},
            {"mic_only", mic_only}};
}

// The two action_turns pieces together spell the start of action, and the ids stay fixed at "r1"
// and "a1".
json file_request() {
    return {{"request_id", "r1"},
            {"agent_id", "a1"},
            {"agent_name", "Scout"},
            {"avatar_seed", "pebble-spruce-dots-antenna"},
            {"tool", "laptop.files.read"},
            {"action", "read Q3.xlsx in ~/Documents/Finance"},
            {"action_turns", json::array({"read ", "Q3.xlsx"})},
            {"detail", "/home/ada/Documents/Finance/Q3.xlsx"},
            {"warning", nullptr},
            {"folder", "~/Documents/Finance"},
            {"kind", "read"},
            {"can_task", true},
            {"always_label", "Always allow Scout to read in ~/Documents/Finance"}};
}

}  // namespace brisko::page_test
