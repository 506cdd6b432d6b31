// The async runtime: one io_context run by a few worker threads, and a pool for blocking work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace brisko {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 4, unsigned blocking = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use.
    static Runtime& global();

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking_pool() { return pool_; }

    // Starts a task that nobody awaits. An exception that escapes it is logged, never lost
    // silently.
    void spawn(boost::asio::awaitable<void> task, std::string name = "task");

    // Stops the workers (tests); pending tasks are dropped.
    void stop();

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

// Logs a task's failure at warn, with the task's name and the exception's text.
void log_task_failure(std::string_view name, std::exception_ptr failure);

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// The result type must be default-constructible or void.
// Not a coroutine itself, so the lambda takes `fn` from a plain function and owns it
// (g++ 12 rule, README).
template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    return boost::asio::co_spawn(
        pool.get_executor(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace brisko
