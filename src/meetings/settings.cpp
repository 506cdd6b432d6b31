/*
 * Turns the service's meeting settings answer into MeetingSettings by starting from built-in
 * defaults and overriding each field the answer carries. The consent block comes either as an
 * object keyed by the six names or as an array of six strings in the same order. In both forms it
 * is taken only when all six are strings; otherwise the default consent stays.
 */
#include "meetings/settings.h"

#include <array>

#include "base/json.h"

namespace brisko {

namespace {

// The Consent at the end of read_consent is built positionally from this order, so reordering
// these keys would swap the fields they fill.
constexpr std::array<const char*, 6> kConsentKeys = {"country",  "country_name", "rule",
                                                     "reminder", "notice",       "why"};

std::optional<Consent> read_consent(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    std::array<std::string, 6> fields;
    if (value->is_object()) {
        for (std::size_t i = 0; i < kConsentKeys.size(); ++i) {
            auto text = string_member(value, kConsentKeys[i]);
            if (!text) return std::nullopt;
            fields[i] = std::move(*text);
        }
    } else if (value->is_array() && value->size() == kConsentKeys.size()) {
        for (std::size_t i = 0; i < kConsentKeys.size(); ++i) {
            if (!(*value)[i].is_string()) return std::nullopt;
            fields[i] = (*value)[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    return Consent{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

}  // namespace

nlohmann::json read_settings_answer(std::string_view body) {
    // Within the limits of every answer read; past them, or not JSON, it reads as null.
    return read_json(body, {.refuse_duplicate_keys = false, .leave_out_duplicate_keys = true})
        .value_or(nullptr);
}

Consent default_consent() {
    return Consent{
        .country = "",
        .country_name = "",
        .rule = "recommended",
        .reminder = "Let everyone know you're taking notes.",
        .notice =
            "Heads up: I'm using Brisko to take notes on this call. The audio isn't recorded or "
            "kept.",
        .why = "",
    };
}

MeetingSettings default_meeting_settings() {
    return MeetingSettings{.auto_offer = true,
                           .language = std::nullopt,
                           .remind_attendees = true,
                           .provider = "openrouter",
                           .consent = default_consent()};
}

MeetingSettings read_meeting_settings(const nlohmann::json& answer) {
    MeetingSettings s = default_meeting_settings();
    const nlohmann::json* person = json_member(answer, "person");
    if (auto on = bool_member(person, "auto_offer")) s.auto_offer = *on;
    // An empty string counts as no language, so language stays nullopt rather than becoming "".
    if (auto language = string_member(person, "language"); language && !language->empty()) {
        s.language = std::move(*language);
    }
    if (auto provider = string_member(json_member(answer, "org"), "provider")) {
        s.provider = std::move(*provider);
    }
    if (auto consent = read_consent(json_member(answer, "consent")))
        s.consent = std::move(*consent);
    // remind_attendees is not read from the answer: it comes out true whatever the service sent.
    s.remind_attendees = true;
    return s;
}

}  // namespace brisko
