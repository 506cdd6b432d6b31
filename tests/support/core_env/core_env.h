// The one Core harness of the tests: a Core with a temporary data folder, a recording shell, a
// runtime of its own, the test clock, the fake service, the file token store and an HTTP client
// that trusts the fake's CA. Test folders extend it with what only they need.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/runtime.h"
#include "fake_service.h"
#include "recording_shell.h"
#include "test_clock.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace brisko::test {

using namespace std::chrono_literals;

struct CoreEnvOptions {
    // Fast enough for hundreds of sessions, slow enough that a loaded machine still answers
    // within the scaled 15 s limits.
    double speed = 40;
    TestClock::Overrides overrides{};
    fake::FakeServiceOptions service{};
    // The CA the app trusts besides the system store; by default the service's own.
    std::optional<std::string> trusted_ca{};
    unsigned workers = 4;
    unsigned blocking = 2;
};

// Keeps the blocking pool's one thread (CoreEnvOptions::blocking = 1) busy for as long as it lives,
// and stops the pool as it lets the thread go: work queued on the pool meanwhile never runs, as
// when the runtime stops before a slow disk has come to a write.
class BusyBlockingPool {
  public:
    explicit BusyBlockingPool(Runtime& runtime) {
        boost::asio::post(runtime.blocking_pool(), [go = go_, &runtime] {
            go->wait();
            runtime.blocking_pool().stop();
        });
    }
    ~BusyBlockingPool() { go_->count_down(); }
    BusyBlockingPool(const BusyBlockingPool&) = delete;
    BusyBlockingPool& operator=(const BusyBlockingPool&) = delete;

  private:
    std::shared_ptr<std::latch> go_ = std::make_shared<std::latch>(1);
};

class CoreEnv {
  public:
    explicit CoreEnv(CoreEnvOptions o = {});
    ~CoreEnv();
    CoreEnv(const CoreEnv&) = delete;
    CoreEnv& operator=(const CoreEnv&) = delete;

    // A kept sign-in whose cached access token stays fresh for the whole test.
    void sign_in(std::string refresh = "rt-1");

    // Runs a coroutine on the runtime and waits for it (a real-time hang guard only).
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds guard = 60s) {
        auto f = start(std::move(task));
        if (f.wait_for(guard) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            std::abort();
        }
        return f.get();
    }
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    }

    Status status() const;
    // Waits until the newest state event shows this status (set_status stores before it emits).
    bool published(std::string_view status) const;
    // Status names in the order the state events published them.
    std::vector<std::string> published_statuses() const;

    TempDir dir;  // outlives everything that writes into it
    fake::FakeService svc;
    RecordingShell shell;
    std::shared_ptr<TestClock> clock;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<Core> core;
};

}  // namespace brisko::test
