// ChatGPT answers that arrive on the device session reach the flow waiting for them, through the
// handlers the app gives the session.
#include "chatgpt/chatgpt.h"
#include "chatgpt/state.h"
#include "core/oneshot.h"
#include "request_env.h"

namespace brisko::test {
namespace {

using fake::type_is;

TEST(ChatGptSession, AnswersGoToTheWaiter) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    // Nobody waits: dropped. The request after it shows that the session has handled it.
    ASSERT_TRUE(env.send(json{{"type", "chatgpt.done"}, {"ok", true}}));
    ASSERT_TRUE(env.send(request("sync", "laptop.files.list", json::object(), "List", "never")));
    ASSERT_TRUE(env.svc.wait_message(type_is("result"), 10s));
    auto [tx, rx] = make_oneshot<json>(env.runtime->executor());
    chatgpt_state(*env.core).waiter.set(std::move(tx));
    ASSERT_TRUE(env.send(json{{"type", "chatgpt.authorize"}, {"url", "https://x"}}));
    auto got = env.run(rx.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (json{{"type", "chatgpt.authorize"}, {"url", "https://x"}}));
    EXPECT_FALSE(chatgpt_state(*env.core).waiter.lock()->has_value());
    env.svc.device_close(4402);
    ASSERT_EQ(env.session.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(env.session.get(), BridgeOutcome::dropped_after_ready);
}

}  // namespace
}  // namespace brisko::test
