// Agent requests under load and over a device connection that keeps dropping, with the real
// request tasks and tools behind the real connection loop: a result goes out only on the session
// that delivered its request, at most once there, and a request the service sends again on the
// next session gets exactly one result.
#include <map>
#include <set>
#include <utility>

#include "request_env.h"

namespace brisko::test {
namespace {

// Requests allowed by a durable grant, so each runs the tool and holds its notice without a
// prompt: they are in flight for the notice's scaled 1.2 s at least.
void grant_reading(RequestEnv& env) {
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    TempDir::write(env.project() / "a.txt", "a");
}

json listing(const std::string& id) {
    return request(id, "laptop.files.list", json::object(), "Looking around", "always");
}

// Every result sent so far, as (request id, session it went out on).
std::vector<std::pair<std::string, std::size_t>> results(const RequestEnv& env) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& m : env.svc.device_messages())
        if (m.json.is_object() && m.json.value("type", "") == "result")
            out.emplace_back(m.json.value("request_id", ""), m.session);
    return out;
}

TEST(RequestReliability, DropsWithRequestsInFlightNeitherLoseNorRepeatAResult) {
    constexpr std::size_t kDrops = 200;
    constexpr std::size_t kNewPerSession = 3;
    RequestEnv env;
    grant_reading(env);
    env.sign_in("rt-1");
    env.runtime->spawn(bridge_loop(env.core, incoming_handlers()), "bridge_loop");

    std::set<std::pair<std::string, std::size_t>> delivered;  // (request id, session)
    std::set<std::string> answered;
    std::vector<std::string> open;  // sent, without a result yet: the service sends them again
    std::size_t next_id = 0;
    const auto take_answered = [&] {
        for (const auto& [id, session] : results(env)) answered.insert(id);
        std::erase_if(open, [&](const std::string& id) { return answered.contains(id); });
    };
    // Sends the open requests and some new ones on session `n`, once it is ready.
    const auto deliver = [&](std::size_t n) {
        ASSERT_TRUE(eventually([&] {
            return env.svc.device_connections() == n && env.core->bridge_tx.get().has_value();
        })) << "session "
            << n << " never became ready";
        // The session before is over, so what it answered is all it ever will.
        take_answered();
        for (std::size_t i = 0; i < kNewPerSession; ++i)
            open.push_back("drop-" + std::to_string(next_id++));
        for (const auto& id : open) {
            ASSERT_TRUE(env.send(listing(id))) << id;
            delivered.emplace(id, n);
        }
    };

    for (std::size_t n = 1; n <= kDrops; ++n) {
        deliver(n);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(env.svc.device_drop()) << "session " << n;
    }
    // The last session stays up until everything is answered.
    deliver(kDrops + 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        take_answered();
        return open.empty();
    })) << open.size()
        << " requests never answered, the first " << open.front();
    ASSERT_TRUE(eventually([&] { return env.core->busy.load() == 0; }));

    // Each result went out on a session that delivered that request, once there, and every
    // request has exactly one result in all.
    std::set<std::pair<std::string, std::size_t>> seen;
    std::map<std::string, std::size_t> per_request;
    for (const auto& r : results(env)) {
        EXPECT_TRUE(delivered.contains(r)) << r.first << " answered on session " << r.second;
        EXPECT_TRUE(seen.insert(r).second) << r.first << " answered twice on session " << r.second;
        ++per_request[r.first];
    }
    EXPECT_EQ(per_request.size(), next_id);
    for (const auto& [id, count] : per_request) EXPECT_EQ(count, 1u) << id;
    EXPECT_EQ(env.svc.device_max_concurrent(), 1u);
    // Some requests really were in flight when their session dropped.
    EXPECT_GT(delivered.size(), next_id);
}

TEST(RequestReliability, AThousandGrantedRequestsAtOnceAreEachAnsweredOnce) {
    constexpr std::size_t kRequests = 1000;
    RequestEnv env;
    grant_reading(env);
    ASSERT_TRUE(env.connect());
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(env.send(listing("load-" + std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return results(env).size() >= kRequests; }, 120s))
        << results(env).size() << " answered";
    ASSERT_TRUE(eventually([&] { return env.core->busy.load() == 0; }));

    std::map<std::string, std::size_t> per_request;
    for (const auto& [id, session] : results(env)) ++per_request[id];
    ASSERT_EQ(per_request.size(), kRequests);
    for (const auto& [id, count] : per_request) EXPECT_EQ(count, 1u) << id;
    for (const auto& m : env.svc.device_messages()) {
        if (m.json.is_object() && m.json.value("type", "") == "result") {
            EXPECT_EQ(m.json.value("ok", false), true) << m.text;
        }
    }
}

}  // namespace
}  // namespace brisko::test
