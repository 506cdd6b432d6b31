// Shared set-up for the sign-in tests: a Core with a runtime, a scaled clock, a recording shell,
// the shared HTTP client and the file token store in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "auth/session.h"
#include "auth/token_store.h"
#include "core/clock.h"
#include "core/core.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "recording_shell.h"

namespace brisko::test {

// A clock that stands still unless moved; fixed times run 100 times faster.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(std::int64_t now_ms, double speed = 100) : now_(now_ms), speed_(speed) {}
    std::int64_t now_ms() const override { return now_.load(); }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override {
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(d.count()) / speed_));
    }
    void advance(std::chrono::seconds s) { now_ += s.count() * 1000; }

  private:
    std::atomic<std::int64_t> now_;
    double speed_;
};

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("brisko-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A token store that counts writes and removals, passing them on to a real store.
class CountingStore final : public TokenStore {
  public:
    explicit CountingStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> read() override { return inner_->read(); }
    std::expected<void, std::string> write(const std::string& t) override {
        ++writes;
        return inner_->write(t);
    }
    std::expected<void, std::string> remove() override {
        ++removals;
        return inner_->remove();
    }
    std::atomic<int> writes{0}, removals{0};

  private:
    std::shared_ptr<TokenStore> inner_;
};

struct AuthHarness {
    Runtime runtime{2, 2};
    RecordingShell shell;
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(1'750'000'000'000);
    std::filesystem::path dir = make_temp_dir("auth");
    std::shared_ptr<CountingStore> store =
        std::make_shared<CountingStore>(make_file_token_store(dir / "session.json"));
    std::shared_ptr<Core> core = std::make_shared<Core>();

    explicit AuthHarness(std::string issuer = "http://127.0.0.1:9/realms/brisko") {
        core->shell = &shell;
        core->runtime = &runtime;
        core->clock = clock;
        core->config = {"http://127.0.0.1:9", "http://127.0.0.1:9", std::move(issuer),
                        "brisko-desktop"};
        core->data_dir = dir;
        core->token_file = dir / "session.json";
        core->token_store = store;
        core->http = std::make_shared<net::HttpClient>();
    }
    ~AuthHarness() {
        runtime.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs one task on the runtime and waits for its result (real time only as a hang guard).
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds guard = std::chrono::seconds(30)) {
        auto fut =
            boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
        if (fut.wait_for(guard) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not finish in time";
            std::abort();
        }
        return fut.get();
    }
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    }

    void sign_in_with(std::string refresh_token) {
        (void)store->write(refresh_token);
        core->refresh_token.set(std::move(refresh_token));
    }
    std::string stored() { return store->read().value_or(""); }
};

}  // namespace brisko::test
