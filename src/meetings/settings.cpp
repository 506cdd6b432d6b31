#include "meetings/settings.h"

#include <array>
#include <set>
#include <vector>

#include "base/json.h"

namespace brisko {

namespace {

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

// Builds the answer like the default parser, and notes each member of the answer, or of an object
// directly inside it, whose key came twice: such a member counts as missing, so it falls back on
// its own and the rest of the answer still counts. Deeper members are never read as values, so
// their repeats change nothing.
class AnswerBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    explicit AnswerBuilder(nlohmann::json& root) : Base(root, false) {}

    bool start_object(std::size_t n) {
        frames_.push_back(Frame{});
        return Base::start_object(n);
    }
    bool end_object() {
        frames_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        Frame f;
        f.array = true;
        frames_.push_back(std::move(f));
        return Base::start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return Base::end_array();
    }
    bool key(string_t& k) {
        Frame& top = frames_.back();
        top.key = k;
        if (!top.keys.insert(k).second && frames_.size() <= 2) {
            std::vector<std::string> path;
            for (const Frame& f : frames_) {
                if (f.array) return Base::key(k);
                path.push_back(f.key);
            }
            repeated_.push_back(std::move(path));
        }
        return Base::key(k);
    }
    const std::vector<std::vector<std::string>>& repeated() const { return repeated_; }

  private:
    struct Frame {
        bool array = false;
        std::set<std::string> keys;
        std::string key;  // the member being read
    };
    std::vector<Frame> frames_;
    std::vector<std::vector<std::string>> repeated_;
};

}  // namespace

nlohmann::json read_settings_answer(std::string_view body) {
    nlohmann::json root;
    AnswerBuilder builder(root);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok || builder.is_errored()) return nullptr;
    for (const auto& path : builder.repeated()) {
        nlohmann::json* parent = &root;
        for (std::size_t i = 0; i + 1 < path.size() && parent; ++i) {
            auto it = parent->find(path[i]);
            parent = it != parent->end() && it->is_object() ? &*it : nullptr;
        }
        if (parent && parent->is_object()) parent->erase(path.back());
    }
    return root;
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
    if (auto language = string_member(person, "language"); language && !language->empty()) {
        s.language = std::move(*language);
    }
    if (auto provider = string_member(json_member(answer, "org"), "provider")) {
        s.provider = std::move(*provider);
    }
    if (auto consent = read_consent(json_member(answer, "consent")))
        s.consent = std::move(*consent);
    s.remind_attendees = true;
    return s;
}

}  // namespace brisko
