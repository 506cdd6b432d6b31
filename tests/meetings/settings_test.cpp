// The person's meeting settings: reading the service's answer, the update behind the two page
// commands, and the loader's cadence.
#include "meetings/settings.h"

#include <gtest/gtest.h>

#include "auth/session.h"
#include "auth/sign_in_state.h"
#include "manual_timers.h"
#include "meetings/tasks.h"
#include "meetings_env.h"
#include "testing/log_capture.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;

const std::string kSettingsPath =
    "/v1/orgs/" + std::string(FakeService::kOrgId) + "/settings/meetings";

const json kConsent = {{"country", "DE"},    {"country_name", "Germany"},
                       {"rule", "required"}, {"reminder", "r"},
                       {"notice", "n"},      {"why", "w"}};
const Consent kRead{"DE", "Germany", "required", "r", "n", "w"};

TEST(ReadMeetingSettings, EachMemberFallsBackAloneAndConsentWhole) {
    struct Case {
        std::string name;
        json answer;
        MeetingSettings expected;
    };
    auto with = [](auto change) {
        MeetingSettings s = default_meeting_settings();
        change(s);
        return s;
    };
    json consent_extra = kConsent;
    consent_extra["more"] = 1;
    json consent_short = kConsent;
    consent_short.erase("why");
    json consent_number = kConsent;
    consent_number["rule"] = 1;
    const std::vector<Case> cases = {
        {"empty object", json::object(), default_meeting_settings()},
        {"not an object", json::array({1, 2}), default_meeting_settings()},
        {"null", nullptr, default_meeting_settings()},
        {"all members",
         {{"person", {{"auto_offer", false}, {"language", "de"}}},
          {"org", {{"provider", "soniox"}}},
          {"consent", kConsent},
          {"remind_attendees", false}},
         with([](MeetingSettings& s) {
             s.auto_offer = false;
             s.language = "de";
             s.provider = "soniox";
             s.consent = kRead;
         })},
        {"auto_offer as a string",
         {{"person", {{"auto_offer", "false"}}}},
         default_meeting_settings()},
        {"empty language", {{"person", {{"language", ""}}}}, default_meeting_settings()},
        {"language a number", {{"person", {{"language", 7}}}}, default_meeting_settings()},
        {"empty provider", {{"org", {{"provider", ""}}}}, with([](MeetingSettings& s) {
             s.provider = "";
         })},
        {"provider null", {{"org", {{"provider", nullptr}}}}, default_meeting_settings()},
        {"person not an object",
         {{"person", "x"}, {"org", {{"provider", "p"}}}},
         with([](MeetingSettings& s) { s.provider = "p"; })},
        {"consent with an extra key", {{"consent", consent_extra}}, with([](MeetingSettings& s) {
             s.consent = kRead;
         })},
        {"consent as six strings",
         {{"consent", json::array({"DE", "Germany", "required", "r", "n", "w"})}},
         with([](MeetingSettings& s) { s.consent = kRead; })},
        {"consent lacking why", {{"consent", consent_short}}, default_meeting_settings()},
        {"consent with a number", {{"consent", consent_number}}, default_meeting_settings()},
        {"consent as five strings",
         {{"consent", json::array({"DE", "Germany", "required", "r", "n"})}},
         default_meeting_settings()},
        {"consent as seven strings",
         {{"consent", json::array({"DE", "Germany", "required", "r", "n", "w", "x"})}},
         default_meeting_settings()},
        {"consent as a string", {{"consent", "DE"}}, default_meeting_settings()},
        {"consent null", {{"consent", nullptr}}, default_meeting_settings()},
    };
    for (const auto& c : cases) EXPECT_EQ(read_meeting_settings(c.answer), c.expected) << c.name;
    const auto d = default_meeting_settings();
    EXPECT_TRUE(d.auto_offer);
    EXPECT_TRUE(d.remind_attendees);
    EXPECT_EQ(d.provider, "openrouter");
    EXPECT_EQ(d.consent.rule, "recommended");
    EXPECT_EQ(d.consent.reminder, "Let everyone know you're taking notes.");
}

// The answer's text: a key given twice spoils only the member it names, and text that is no
// JSON object, or is nested past the limit of any JSON read, reads as the defaults.
TEST(ReadSettingsAnswer, AKeyGivenTwiceFallsBackAloneTheRestIsRead) {
    struct Case {
        std::string name;
        std::string body;
        MeetingSettings expected;
    };
    auto with = [](auto change) {
        MeetingSettings s = default_meeting_settings();
        change(s);
        return s;
    };
    const std::string consent = kConsent.dump();
    const std::vector<Case> cases = {
        {"language twice",
         R"({"person":{"auto_offer":false,"language":"de","language":"fr"},)"
         R"("org":{"provider":"soniox"}})",
         with([](MeetingSettings& s) {
             s.auto_offer = false;
             s.provider = "soniox";
         })},
        {"person twice",
         R"({"person":{"auto_offer":false},"person":{"language":"de"},)"
         R"("org":{"provider":"soniox"}})",
         with([](MeetingSettings& s) { s.provider = "soniox"; })},
        {"a consent key twice",
         R"({"consent":{"country":"DE","country":"FR","country_name":"Germany","rule":"required",)"
         R"("reminder":"r","notice":"n","why":"w"},"person":{"language":"de"}})",
         with([](MeetingSettings& s) { s.language = "de"; })},
        {"a key twice deep inside an ignored member",
         R"({"extra":{"a":{"b":1,"b":2}},"person":{"language":"de"},"consent":)" + consent + "}",
         with([](MeetingSettings& s) {
             s.language = "de";
             s.consent = kRead;
         })},
        {"twice inside an array member", R"({"list":[{"a":1,"a":2}],"org":{"provider":"p"}})",
         with([](MeetingSettings& s) { s.provider = "p"; })},
        // Past the depth of any JSON read: the whole answer is refused, not just the member.
        {"nested too deeply",
         R"({"org":{"provider":"p"},"extra":)" + std::string(100'000, '[') +
             std::string(100'000, ']') + "}",
         default_meeting_settings()},
        {"an array", "[1,2]", default_meeting_settings()},
        {"a string", R"("ok")", default_meeting_settings()},
        {"not JSON", "ok", default_meeting_settings()},
        {"empty", "", default_meeting_settings()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_meeting_settings(read_settings_answer(c.body)), c.expected) << c.name;
}

TEST(MeetingSetLanguage, SendsThePatchAndKeepsTheServicesAnswer) {
    struct Case {
        std::optional<std::string> language;
        json sent;
    };
    const std::vector<Case> cases = {
        {"de", "de"},      {std::nullopt, nullptr}, {"", nullptr},
        {"  \t", nullptr}, {"\u2003", nullptr},     {" de", " de"},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        env.sign_in();
        // The service answers more than the patch; its answer is what is kept.
        json stored = env.svc.meeting_settings();
        stored["org"]["provider"] = "soniox";
        env.svc.set_meeting_settings(stored);
        auto r = env.run(env.m->meeting_set_language(c.language));
        ASSERT_TRUE(r.has_value()) << r.error();
        const auto puts = env.svc.requests("PUT", kSettingsPath);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].json(), json({{"person", {{"language", c.sent}}}}));
        EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
        EXPECT_EQ(r->settings.language,
                  c.sent.is_null() ? std::nullopt : std::optional<std::string>(c.sent));
        EXPECT_EQ(r->settings.provider, "soniox");
        EXPECT_EQ(env.m->data.lock()->settings.provider, "soniox");
        // Published before the reply.
        EXPECT_EQ(env.last_meeting_event()["settings"]["provider"], "soniox");
    }
}

TEST(MeetingSetAutoOffer, SendsOnlyThatKey) {
    MeetingsEnv env;
    env.sign_in();
    auto r = env.run(env.m->meeting_set_auto_offer(false));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(env.svc.requests("PUT", kSettingsPath).at(0).json(),
              json({{"person", {{"auto_offer", false}}}}));
    EXPECT_FALSE(r->settings.auto_offer);
    EXPECT_FALSE(env.m->data.lock()->settings.auto_offer);
}

TEST(UpdateMeetingSettings, FailuresGiveTheirTextAndChangeNothing) {
    struct Case {
        std::string name;
        bool signed_in = true;
        std::optional<Reply> me;
        std::optional<Reply> put;
        std::string text;  // a part of it
        std::size_t puts = 1;
    };
    const std::vector<Case> cases = {
        {"signed out", false, {}, {}, "not signed in", 0},
        {"no organisation",
         true,
         Reply::json(200, {{"organisation", nullptr}}),
         {},
         "no organisation",
         0},
        {"organisation id not a UUID",
         true,
         Reply::json(200, {{"organisation", {{"id", "x"}}}}),
         {},
         "no organisation",
         0},
        {"refused sign-in",
         true,
         {},
         Reply::json(401, {{"detail", "nope"}}),
         "the sign-in expired"},
        {"service refuses",
         true,
         {},
         Reply::json(422, {{"detail", "bad language"}}),
         "bad language"},
        {"service down", true, {}, Reply::text(502, "<html>"), "HTTP 502"},
        {"2 MiB answer",
         true,
         {},
         Reply::text(200, std::string(2 * 1024 * 1024, ' ')),
         "larger than"},
        {"stalled", true, {}, Reply::stalled(), ""},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        if (c.signed_in) env.sign_in();
        if (c.me) env.svc.on("GET", "/v1/me", *c.me);
        if (c.put) env.svc.on("PUT", kSettingsPath, *c.put);
        MeetingSettings before = default_meeting_settings();
        before.provider = "kept";
        env.m->data.lock()->settings = before;
        auto r = env.run(env.m->meeting_set_language(std::string("de")));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().find(c.text), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(env.m->data.lock()->settings, before) << c.name;
        EXPECT_TRUE(env.shell.events("meeting-changed").empty()) << c.name;
        EXPECT_EQ(env.svc.count("PUT", kSettingsPath), c.puts) << c.name;
    }
}

// "Never an error": an answer that is no object, or gives a key twice, is read member by member
// like any other; the command succeeds with what could be read.
TEST(UpdateMeetingSettings, AMalformedAnswerIsReadMemberByMember) {
    struct Case {
        std::string name;
        Reply put;
        MeetingSettings expected;
    };
    MeetingSettings soniox = default_meeting_settings();
    soniox.provider = "soniox";
    const std::vector<Case> cases = {
        {"answer not JSON", Reply::text(200, "ok"), default_meeting_settings()},
        {"answer an array", Reply::json(200, json::array({1})), default_meeting_settings()},
        {"language twice",
         Reply::text(200,
                     R"({"person":{"language":"de","language":"de"},"org":{"provider":"soniox"}})",
                     "application/json"),
         soniox},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        env.sign_in();
        env.svc.on("PUT", kSettingsPath, c.put);
        MeetingSettings before = default_meeting_settings();
        before.provider = "kept";
        env.m->data.lock()->settings = before;
        auto r = env.run(env.m->meeting_set_language(std::string("de")));
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->settings, c.expected) << c.name;
        EXPECT_EQ(env.m->data.lock()->settings, c.expected) << c.name;
        EXPECT_EQ(env.shell.events("meeting-changed").size(), 1u) << c.name;
    }
}

std::vector<std::chrono::nanoseconds> in_ns(const std::vector<std::chrono::seconds>& waits) {
    return {waits.begin(), waits.end()};
}

// The loader's wait of `wait` runs out, and exactly then: a millisecond before, it has asked the
// service nothing more and armed no other wait; at the end of it, it goes on.
void wait_runs_out(MeetingsEnv& env, ManualTimers& timers, std::chrono::seconds wait) {
    ASSERT_TRUE(eventually([&] { return timers.due_in(wait); })) << wait.count() << " s";
    // The loader waits, so every call so far has been answered.
    const auto calls = env.svc.requests().size();
    const auto armed = timers.waits().size();
    timers.move(wait - 1ms);
    EXPECT_EQ(env.svc.requests().size(), calls);
    EXPECT_EQ(timers.waits().size(), armed);
    timers.move(1ms);
}

// The loader's waits end only when the test moves the time; the calls' limits keep their real
// length.
TEST(LoadMeetingSettings, ChecksEveryFiveSecondsSignedOutAndReadsEveryTenMinutes) {
    ManualTimers timers;
    MeetingsEnv env(CoreEnvOptions{.speed = 1});
    json stored = env.svc.meeting_settings();
    stored["person"]["auto_offer"] = false;
    env.svc.set_meeting_settings(stored);
    env.runtime->spawn(load_meeting_settings(env.m), "load_meeting_settings");

    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, timers, 5s));
    EXPECT_TRUE(env.svc.requests().empty());

    // Signed in during the fourth wait: the settings are read at its end.
    ASSERT_TRUE(eventually([&] { return timers.due_in(5s); }));
    env.sign_in();
    ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, timers, 5s));
    ASSERT_TRUE(eventually([&] { return !env.m->data.lock()->settings.auto_offer; }));
    EXPECT_EQ(env.svc.count("GET", kSettingsPath), 1u);
    // Published right after it is stored.
    EXPECT_TRUE(eventually([&] {
        const auto event = env.last_meeting_event();
        return event.is_object() && event["settings"]["auto_offer"] == false;
    }));

    // Read again at the end of ten minutes, and again ten minutes after that.
    ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, timers, 600s));
    ASSERT_TRUE(env.svc.wait_for([&] { return env.svc.count("GET", kSettingsPath) == 2; }, 20s));
    ASSERT_TRUE(eventually([&] { return timers.due_in(600s); }));
    EXPECT_EQ(timers.waits(), in_ns({5s, 5s, 5s, 5s, 600s, 600s}));
}

// A failed read keeps the settings (through the tries that follow it soon); an answer that is no
// object is no failure: it reads as the defaults, member by member.
TEST(LoadMeetingSettings, AFailedReadKeepsTheSettings) {
    struct Case {
        Reply reply;
        bool kept;
        std::size_t reads;                        // before the ten minutes' wait
        std::vector<std::chrono::seconds> waits;  // before those reads after the first
    };
    for (const auto& [reply, kept, reads, waits] :
         {Case{Reply::json(500, {{"title", "down"}}), true, 5, {5s, 15s, 30s, 60s}},
          Case{Reply::text(200, "[1]"), false, 1, {}}}) {
        ManualTimers timers;
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in();
        env.svc.on("GET", kSettingsPath, reply);
        MeetingSettings before = default_meeting_settings();
        before.auto_offer = false;
        env.m->data.lock()->settings = before;
        env.runtime->spawn(load_meeting_settings(env.m), "load_meeting_settings");
        for (const auto wait : waits) ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, timers, wait));
        ASSERT_TRUE(eventually([&] { return timers.due_in(600s); }));
        auto all = waits;
        all.push_back(600s);
        EXPECT_EQ(timers.waits(), in_ns(all));
        EXPECT_EQ(env.svc.count("GET", kSettingsPath), reads);
        EXPECT_EQ(env.m->data.lock()->settings, kept ? before : default_meeting_settings());
        EXPECT_EQ(env.shell.events("meeting-changed").empty(), kept);
    }
}

// At start-up the organisation lookup may fail for a while (the sign-in or the network not ready
// yet): the loader tries again after 5, 15, 30 and 60 s, then every ten minutes, says why each
// time, and reads the settings as soon as the lookup answers.
TEST(LoadMeetingSettings, AFailedLookupIsTriedAgainSoonAndLogged) {
    struct Case {
        std::string name;
        std::vector<Reply> me;                    // the lookup's answers in turn; the last repeats
        std::vector<std::chrono::seconds> waits;  // after each lookup, each read
        std::string error;                        // in each log line
    };
    const auto down = Reply::json(503, {{"title", "starting"}});
    const std::vector<Case> cases = {
        {"answers after three tries",
         {down, down, down, Reply::passed()},
         {5s, 15s, 30s, 600s},
         "error=\"starting\""},
        {"dropped, then answers", {Reply::dropped(), Reply::passed()}, {5s, 600s}, "error="},
        {"never answers", {down}, {5s, 15s, 30s, 60s, 600s, 600s}, "error=\"starting\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        LogCapture log;
        env.sign_in();
        env.svc.on_sequence("GET", "/v1/me", c.me);
        json stored = env.svc.meeting_settings();
        stored["person"]["auto_offer"] = false;
        env.svc.set_meeting_settings(stored);
        env.runtime->spawn(load_meeting_settings(env.m), "load_meeting_settings");

        // Each wait but the last runs out; the loader then waits the last.
        for (std::size_t i = 0; i + 1 < c.waits.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, timers, c.waits[i]));
        ASSERT_TRUE(eventually([&] { return timers.due_in(c.waits.back()); }));
        EXPECT_EQ(timers.waits(), in_ns(c.waits));
        const bool reads = c.me.back().pass;
        EXPECT_EQ(env.m->data.lock()->settings.auto_offer, !reads);
        EXPECT_EQ(env.svc.count("GET", kSettingsPath), reads ? 1u : 0u);
        EXPECT_EQ(env.svc.count("GET", "/v1/me"), c.waits.size());
        // One line per failure, with its reason and the wait before the next try.
        const auto lines = log.lines_with("couldn't load meeting settings");
        ASSERT_EQ(lines.size(), c.waits.size() - (reads ? 1 : 0));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(c.error), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("retry_in_secs=" + std::to_string(c.waits[i].count())),
                      std::string::npos)
                << lines[i];
        }
    }
}

// A new sign-in loads the settings at once, whatever the loader was waiting for; a sign-out meets
// defaults that stay until then.
TEST(LoadMeetingSettings, EachNewSignInLoadsAtOnce) {
    ManualTimers timers;
    MeetingsEnv env(CoreEnvOptions{.speed = 1});
    env.sign_in();
    json stored = env.svc.meeting_settings();
    stored["person"]["auto_offer"] = false;
    env.svc.set_meeting_settings(stored);
    env.runtime->spawn(load_meeting_settings(env.m), "load_meeting_settings");
    ASSERT_TRUE(eventually([&] { return !env.m->data.lock()->settings.auto_offer; }));
    ASSERT_TRUE(eventually([&] { return timers.due_in(600s); }));

    env.run(perform_sign_out(env.core, Status::signed_out, false));
    EXPECT_EQ(env.m->data.lock()->settings, default_meeting_settings());
    // The loader is still in its ten minutes' wait.
    stored["org"]["provider"] = "soniox";
    env.svc.set_meeting_settings(stored);
    env.sign_in("rt-2");
    // What the browser sign-in does once it has stored the tokens.
    ASSERT_TRUE(eventually([&] { return sign_in_state(*env.core).signed_in.waiting() == 1; }));
    sign_in_state(*env.core).signed_in.notify_waiters();
    ASSERT_TRUE(eventually([&] { return env.m->data.lock()->settings.provider == "soniox"; }));
    EXPECT_EQ(env.svc.count("GET", kSettingsPath), 2u);
    EXPECT_FALSE(env.m->data.lock()->settings.auto_offer);
    // At once: the time never moved, and the loader waits its ten minutes anew.
    ASSERT_TRUE(eventually([&] { return timers.waits().size() == 2; }));
    EXPECT_EQ(timers.waits(), in_ns({600s, 600s}));
}

}  // namespace
}  // namespace brisko::test
