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

}  // namespace
}  // namespace brisko::test
