// The meeting snapshot and its JSON, written by hand so the members keep their order and the
// levels keep their float precision.
#include "meetings/meetings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace brisko {

namespace {

// Quotes and escapes the text through nlohmann::json; with ensure_ascii off, non-ASCII stays as
// UTF-8, and the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
void add_string(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent value is written as JSON null, never as an empty string.
void add_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        add_string(out, *text);
    } else {
        out += "null";
    }
}

void add_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// The key order is the order of the appends; the closing "}}" ends both the nested consent object
// and the settings object.
void add_settings(std::string& out, const MeetingSettings& s) {
    out += "{\"auto_offer\":";
    add_bool(out, s.auto_offer);
    out += ",\"language\":";
    add_optional(out, s.language);
    out += ",\"remind_attendees\":";
    add_bool(out, s.remind_attendees);
    out += ",\"provider\":";
    add_string(out, s.provider);
    const Consent& c = s.consent;
    out += ",\"consent\":{\"country\":";
    add_string(out, c.country);
    out += ",\"country_name\":";
    add_string(out, c.country_name);
    out += ",\"rule\":";
    add_string(out, c.rule);
    out += ",\"reminder\":";
    add_string(out, c.reminder);
    out += ",\"notice\":";
    add_string(out, c.notice);
    out += ",\"why\":";
    add_string(out, c.why);
    out += "}}";
}

void add_session(std::string& out, const MeetingState::Session& s) {
    out += "{\"meeting_id\":";
    // The id is turned into text only when present, so a session without a meeting id gives
    // "meeting_id":null.
    add_optional(out, s.meeting_id ? std::optional(s.meeting_id->to_string()) : std::nullopt);
    out += ",\"platform\":";
    add_string(out, s.platform);
    out += ",\"label\":";
    add_string(out, s.label);
    out += ",\"started_at\":" + std::to_string(s.started_at);
    out += ",\"elapsed_secs\":" + std::to_string(s.elapsed_secs);
    out += ",\"mode\":";
    add_string(out, s.mode);
    out += ",\"pending\":" + std::to_string(s.pending);
    out += ",\"sent\":" + std::to_string(s.sent);
    out += ",\"phase\":";
    add_string(out, s.phase);
    out += ",\"mic_only\":";
    add_bool(out, s.mic_only);
    out += "}";
}

}  // namespace

// JSON has no NaN or infinity, so those become null. to_chars on a float writes the shortest text
// that reads back as that float, so 0.1f gives "0.1" rather than the double's long expansion.
std::string level_json(float level) {
    if (!std::isfinite(level)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, level);
    // A conversion failure also becomes null rather than a partial number.
    if (ec != std::errc{}) return "null";
    std::string text(buf, end);
    // A whole value such as 1.0f comes out as "1"; appending ".0" gives "1.0" so readers see a
    // float. Text with an exponent, such as "1e-07", is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string meeting_state_json(const MeetingState& s) {
    std::string out;
    // Reserving space up front saves repeated growth while the fixed members are appended.
    out.reserve(1024);
    out += "{\"state\":";
    add_string(out, s.state);
    out += ",\"signed_in\":";
    add_bool(out, s.signed_in);
    out += ",\"settings\":";
    add_settings(out, s.settings);
    out += ",\"offer\":";
    if (s.offer) {
        out += "{\"platform\":";
        add_string(out, s.offer->platform);
        out += ",\"label\":";
        add_string(out, s.offer->label);
        out += "}";
    } else {
        out += "null";
    }
    out += ",\"session\":";
    if (s.session) {
        add_session(out, *s.session);
    } else {
        out += "null";
    }
    out += ",\"last\":";
    if (s.last) {
        out += "{\"id\":";
        add_string(out, s.last->id.to_string());
        out += ",\"label\":";
        add_string(out, s.last->label);
        out += ",\"ended_at\":" + std::to_string(s.last->ended_at) + "}";
    } else {
        out += "null";
    }
    out += ",\"warning\":";
    add_optional(out, s.warning);
    out += ",\"error\":";
    add_optional(out, s.error);
    // The levels object is opened here and closed by the "}," at the start of the explainer_seen
    // append.
    out += ",\"levels\":{\"me\":" + level_json(s.levels.me) +
           ",\"them\":" + level_json(s.levels.them) + ",\"me_speaking\":";
    add_bool(out, s.levels.me_speaking);
    out += ",\"them_speaking\":";
    add_bool(out, s.levels.them_speaking);
    out += "},\"explainer_seen\":";
    add_bool(out, s.explainer_seen);
    out += ",\"platform\":";
    add_string(out, s.platform);
    out += ",\"detection\":";
    add_bool(out, s.detection);
    out += ",\"interrupted_note\":";
    add_optional(out, s.interrupted_note);
    out += "}";
    return out;
}

namespace {

// A live stream's news, alone (as the HUD's two lines show it) or named for a line of its own.
std::string live_news_text(std::size_t stream, const LiveNews& news, bool alone) {
    // Stream index 0 is the microphone; any other index is named system audio.
    const bool mic = stream == 0;
    if (alone) {
        if (news.kind == LiveNews::Kind::dropped) {
            return std::string("The live transcript of the ") +
                   (mic ? "microphone" : "system audio") + " dropped; keeping the audio…";
        }
        // Said first: the failure's text may be long and is cut where the HUD's lines end.
        return (news.kept ? "Live transcript stopped; audio kept: " : "Live transcript stopped: ") +
               news.error;
    }
    std::string text = mic ? "Microphone: live transcript " : "System audio: live transcript ";
    if (news.kind == LiveNews::Kind::dropped) return text + "dropped; keeping the audio…";
    return text + (news.kept ? "stopped; audio kept: " : "stopped: ") + news.error;
}

}  // namespace

std::optional<std::string> shown_warning(const std::optional<std::string>& warning,
                                         const LiveNewsByStream& live) {
    // Only streams that currently have news are counted.
    const auto count = static_cast<std::size_t>(std::ranges::count_if(
        live, [](const std::optional<LiveNews>& n) { return n.has_value(); }));
    // The short wording is used only when exactly one message shows in total. With no warning and
    // one stream's news, alone is true. With a warning and one news item, the count is 2, so the
    // news is named by its stream and goes on its own line.
    const bool alone = count + (warning ? 1 : 0) == 1;
    std::string out = warning.value_or("");
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (!live[i]) continue;
        if (!out.empty()) out += '\n';
        out += live_news_text(i, *live[i], alone);
    }
    // Null only when there is neither a warning nor any news. A warning that is an empty string
    // still comes back as an empty string.
    if (out.empty() && !warning) return std::nullopt;
    return out;
}

std::string_view phase_name(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::starting:
            return "starting";
        case SessionPhase::recording:
            return "recording";
        case SessionPhase::finishing:
            return "finishing";
    }
    // Reached only for a value outside the enumerators; it falls back to the first phase.
    return "starting";
}

MeetingState meeting_snapshot(Meetings& m) {
    MeetingState s;
    // The meetings lock is held for the whole snapshot, so every field comes from one consistent
    // moment.
    auto d = m.data.lock();
    // Core's locks inside the meetings lock: the documented order.
    s.explainer_seen = m.core().prefs.lock()->meeting_explainer_seen;
    s.signed_in = has_session(m.core());
    // The states are checked in priority order: signed out, then recording, explainer, offer, and
    // idle last.
    if (!s.signed_in) {
        s.state = "unavailable";
    } else if (d->session) {
        s.state = "recording";
    } else if (d->explainer_request) {
        s.state = "explainer";
    } else if (d->offer) {
        s.state = "offer";
    } else {
        s.state = "idle";
    }
    s.settings = d->settings;
    if (d->offer) s.offer = MeetingState::Offer{d->offer->platform, d->offer->label};
    if (d->session) {
        const MeetingSession& ms = *d->session;
        MeetingState::Session v;
        v.meeting_id = ms.meeting_id;
        // A session with no detected app reports platform "other" and an empty label.
        v.platform = ms.app ? ms.app->platform : "other";
        v.label = ms.app ? ms.app->label : "";
        v.started_at = ms.started_at;
        // Whole seconds of the program's time, which tests run scaled.
        const auto second = m.core().scaled(std::chrono::seconds(1));
        const auto elapsed = ProgramClock::now() - ms.started;
        // Duration division truncates to whole scaled seconds; the guards avoid dividing by zero
        // and reporting negative time. For example, a 10 ms scaled second and 25 ms elapsed give
        // 2.
        v.elapsed_secs = second.count() > 0 && elapsed.count() > 0 ? elapsed / second : 0;
        v.mode = ms.realtime ? "realtime" : "chunks";
        // The atomic counters are read once each, so pending and sent are two separate snapshots
        // and may not match each other exactly.
        v.pending = ms.pending->load();
        v.sent = ms.sent->load();
        v.phase = std::string(phase_name(ms.phase));
        v.mic_only = ms.mic_only;
        s.session = std::move(v);
    }
    s.last = d->last;
    // The stored warning is merged with each stream's live news into the single text the HUD
    // shows.
    s.warning = shown_warning(d->warning, d->live_news);
    s.error = d->error;
    s.levels = d->levels;
    s.detection = d->detection;
    s.interrupted_note = d->interrupted_note;
    return s;
}

}  // namespace brisko
