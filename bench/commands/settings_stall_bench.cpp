// How long a settings change holds the calling thread (the windows' thread in the app) while the
// disk stalls on every write of prefs.json. The old road wrote under the preferences lock on the
// caller's thread; the command now returns with the change in force and the write follows on the
// blocking pool. Prints the median of several runs of each, in milliseconds:
//   build/ci/bench/commands/settings_stall_bench [stall ms, default 250] [runs, default 7]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "commands/dispatcher.h"
#include "config/prefs.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/runtime.h"

namespace {

using namespace brisko;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const auto stall = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 250);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("settings-stall-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    Runtime runtime(2, 2);
    auto core = std::make_shared<Core>();
    core->runtime = &runtime;
    core->data_dir = dir;
    // A disk whose every flush stalls: the wait a slow or busy device puts on the write.
    core->prefs_writer = [stall](const Prefs& prefs, const std::filesystem::path& data_dir) {
        std::this_thread::sleep_for(stall);
        return save_prefs(prefs, data_dir);
    };
    CommandState state(&runtime);
    state.manage_core(core);

    std::vector<double> old_road, returned, answered;
    for (int i = 0; i < runs; ++i) {
        const bool on = i % 2 == 0;
        // The old road: change and write under the lock on the caller's thread, then the rest.
        auto start = std::chrono::steady_clock::now();
        std::expected<void, std::string> saved;
        {
            auto prefs = core->prefs.lock();
            prefs->allow_shell = on;
            saved = core->prefs_writer(*prefs, core->data_dir);
        }
        note_prefs_saved(*core, saved);
        push_folders(*core);
        emit_state(*core);
        old_road.push_back(Ms(std::chrono::steady_clock::now() - start).count());

        // The command as the settings page calls it.
        auto reply = std::make_shared<std::promise<void>>();
        auto done = reply->get_future();
        Invocation inv{"set_allow_shell", nlohmann::json{{"on", !on}}, "settings",
                       [reply](CommandReply) { reply->set_value(); }};
        start = std::chrono::steady_clock::now();
        invoke_handler(state, inv);
        returned.push_back(Ms(std::chrono::steady_clock::now() - start).count());
        done.wait();
        answered.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("disk stall per write: %lld ms, %d runs (medians)\n",
                static_cast<long long>(stall.count()), runs);
    std::printf("old road, caller's thread held:       %8.3f ms\n", median(old_road));
    std::printf("set_allow_shell, caller's thread held: %8.3f ms\n", median(returned));
    std::printf("set_allow_shell, page answered after:  %8.3f ms\n", median(answered));
    std::filesystem::remove_all(dir);
    return 0;
}
