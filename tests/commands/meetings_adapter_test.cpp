// The meeting commands on the real meetings controller: what the dispatcher's fake stands in for
// holds for the controller too.
#include "commands/meetings_adapter.h"

#include <gtest/gtest.h>

#include "commands_env.h"
#include "meetings/meetings.h"
#include "meetings_env.h"

namespace brisko::test {
namespace {

struct ControllerCommandsEnv : MeetingsEnv {
    ControllerCommandsEnv() {
        state->manage_core(core);
        state->manage_meetings(meeting_commands(m));
    }
    CallResult call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return CommandsEnv::call_on(*state, command, std::move(args));
    }
    static nlohmann::json body(const CallResult& r) {
        if (!r.reply || !*r.reply) return "<error>";
        return nlohmann::json::parse(**r.reply);
    }
    std::shared_ptr<CommandState> state = std::make_shared<CommandState>(nullptr);
};

TEST(MeetingCommandsOnTheController, AnswerFromTheControllersState) {
    ControllerCommandsEnv env;
    env.sign_in();
    env.m->data.lock()->interrupted_note = "The notes for the call that was interrupted …";

    auto state = env.body(env.call("meeting_state"));
    EXPECT_EQ(state["state"], "idle");
    EXPECT_EQ(state["platform"], "linux");
    EXPECT_EQ(state["interrupted_note"], "The notes for the call that was interrupted …");

    auto dismissed = env.body(env.call("meeting_dismiss_note"));
    EXPECT_TRUE(dismissed["interrupted_note"].is_null());
    EXPECT_FALSE(env.m->data.lock()->interrupted_note.has_value());
}

TEST(MeetingCommandsOnTheController, DecliningAnOfferDismissesItsAppAndAcceptingStartsNotes) {
    ControllerCommandsEnv env;
    env.sign_in();
    env.core->prefs.lock()->meeting_explainer_seen = true;

    env.m->data.lock()->offer = CallApp{"zoom", "zoom", "Zoom"};
    auto declined = env.call("meeting_offer_answer", {{"accept", false}});
    ASSERT_TRUE(declined.reply && *declined.reply);
    EXPECT_EQ(**declined.reply, "null");
    EXPECT_FALSE(env.m->data.lock()->offer.has_value());
    EXPECT_TRUE(env.m->data.lock()->dismissed.contains("zoom"));
    EXPECT_TRUE(env.runner->starts().empty());

    env.m->data.lock()->offer = CallApp{"teams", "teams", "Microsoft Teams"};
    env.call("meeting_offer_answer", {{"accept", true}});
    ASSERT_EQ(env.runner->starts().size(), 1u);
    ASSERT_TRUE(env.runner->starts()[0].has_value());
    EXPECT_EQ(env.runner->starts()[0]->key, "teams");
    EXPECT_FALSE(env.m->data.lock()->dismissed.contains("teams"));
}

// The tray's notes item follows the session's phase: it stops notes being taken; once they are
// finishing it starts new ones, which wait only for the finishing session to hand its uploads
// over and go.
TEST(MeetingCommandsOnTheController, TheTrayNotesItemStartsNewNotesWhileTheLastFinish) {
    ControllerCommandsEnv env;
    env.sign_in_for_meetings();
    MeetingSession s;
    s.app = CallApp{"zoom", "zoom", "Zoom"};
    s.phase = SessionPhase::recording;
    const auto hand_off = s.hand_off;
    env.m->data.lock()->session = s;

    on_tray_menu_event(*env.state, "stop-notes");  // recording: a stop, which turns the call down
    EXPECT_TRUE(env.m->data.lock()->dismissed.contains("zoom"));
    EXPECT_FALSE(env.m->data.lock()->start_after_finish.has_value());

    {
        auto d = env.m->data.lock();
        d->session->phase = SessionPhase::finishing;
        d->error = "Notes may be incomplete: down";
    }
    // A stop clicked as the session turned to finishing starts nothing.
    on_tray_menu_event(*env.state, "stop-notes");
    EXPECT_FALSE(env.m->data.lock()->start_after_finish.has_value());
    on_tray_menu_event(*env.state, "take-notes");  // finishing: a start by hand
    {
        auto d = env.m->data.lock();
        ASSERT_TRUE(d->start_after_finish.has_value());
        EXPECT_FALSE(d->start_after_finish->has_value()) << "started by hand";
        EXPECT_EQ(d->error, std::nullopt);
    }
    EXPECT_TRUE(env.runner->starts().empty()) << "not while the last session is still there";
    // The finishing session was told to hand over now: the word waits for it.
    auto told = env.start(hand_off->wait());
    EXPECT_EQ(told.wait_for(10s), std::future_status::ready);

    // Once that session has gone, the start goes ahead.
    env.m->data.lock()->session.reset();
    start_after_finish(env.m);
    ASSERT_EQ(env.runner->starts().size(), 1u);
    EXPECT_FALSE(env.runner->starts()[0].has_value());
    EXPECT_FALSE(env.m->data.lock()->start_after_finish.has_value());
}

}  // namespace
}  // namespace brisko::test
