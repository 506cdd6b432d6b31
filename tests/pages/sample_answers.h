// What the program answers the local pages, for the page tests and the idle bench: a signed-in
// person with one granted folder, the meeting state, a recording session, a file request. Each
// test changes only the fields it is about.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brisko::page_test {

// Wall-clock time in Unix milliseconds, as the program stamps a session's start.
long long now_ms();

// `app_state`: Ada signed in and connected, with ~/Documents/Finance granted, the shell tool on,
// no grants, no activity.
nlohmann::json signed_in_state();

// A country's consent rule as the meeting settings carry it.
nlohmann::json consent(const std::string& rule = "recommended", const std::string& why = "",
                       const std::string& country = "DE",
                       const std::string& country_name = "Germany");

// `meeting_state`: signed in, offers on, call detection working, the explainer not yet seen; its
// state "recording" with a session, "offer" with an offer, otherwise "idle".
nlohmann::json meeting_state(nlohmann::json session = nullptr, nlohmann::json offer = nullptr,
                             const std::string& platform = "linux");

// A session recording since `started_at` with `pending` passages waiting to upload; an empty
// label is a session started without a detected call.
nlohmann::json recording(long long started_at, int pending = 0, bool mic_only = false,
                         const std::string& label = "Zoom");

// `prompt_details` of Scout asking to read a spreadsheet in the granted folder.
nlohmann::json file_request();

}  // namespace brisko::page_test
