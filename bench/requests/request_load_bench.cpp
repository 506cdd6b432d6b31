// Agent requests allowed by a durable grant, sent at once over a real device session, each
// holding its notice for the real 1.2 s: how long until every result is back, and the process's
// peak memory (the in-process fake service included). Targets: 100 requests within 3 s; 1,000
// all answered. Usage: request_load_bench [count ...] (default: 100 1000).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "request_env.h"

using namespace brisko;
using namespace brisko::test;

namespace {

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One run with a fresh session; false when not every request was answered.
bool run(std::size_t count) {
    RequestEnv env({.speed = 1});
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    TempDir::write(env.project() / "a.txt", "a");
    if (!env.connect()) {
        std::fprintf(stderr, "the device session did not open\n");
        return false;
    }
    const long rss_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        env.send(request("load-" + std::to_string(i), "laptop.files.list", json::object(),
                         "Looking around", "always"));
    }
    std::size_t answered = 0;
    const bool all = eventually(
        [&] {
            std::set<std::string> ids;
            for (const auto& m : env.svc.device_messages())
                if (m.json.is_object() && m.json.value("type", "") == "result")
                    ids.insert(m.json.value("request_id", ""));
            answered = ids.size();
            return answered == count;
        },
        std::chrono::seconds(120));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%zu requests at once: %zu answered in %.2f s; peak memory %.1f MiB (%.1f MiB "
        "when the session opened)\n",
        count, answered, secs, peak_rss_kib() / 1024.0, rss_before / 1024.0);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {100, 1000};
    bool ok = true;
    for (auto n : counts) ok = run(n) && ok;
    return ok ? 0 : 1;
}
