// 100 agent requests allowed by a durable grant, sent at once over a real device session, each
// holding its notice for the real 1.2 s: how long until every result is back (target: 3 s).
#include <cstdio>

#include "request_env.h"

using namespace brisko;
using namespace brisko::test;

int main() {
    RequestEnv env({.speed = 1});
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    TempDir::write(env.project() / "a.txt", "a");
    if (!env.connect()) {
        std::fprintf(stderr, "the device session did not open\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        env.send(request("load-" + std::to_string(i), "laptop.files.list", json::object(),
                         "Looking around", "always"));
    }
    std::size_t answered = 0;
    const bool all = eventually(
        [&] {
            answered = 0;
            for (const auto& m : env.svc.device_messages())
                if (m.json.is_object() && m.json.value("type", "") == "result") ++answered;
            return answered == 100;
        },
        std::chrono::seconds(60));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("100 requests at once: %zu answered in %.2f s (target: all within 3 s)\n", answered,
                secs);
    return all ? 0 : 1;
}
