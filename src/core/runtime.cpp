/*
 * Runs the shared io_context on named worker threads, which a work guard keeps alive while idle,
 * and runs blocking work on a separate thread pool. Teardown stops the workers before the pool.
 * Any exception that escapes a spawned task is logged with the task's name.
 */
#include "core/runtime.h"

#include <pthread.h>

#include "core/log.h"

namespace brisko {
namespace {

constexpr const char* kRuntimeLog = "brisko_desktop_lib::runtime";

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking) : work_(io_.get_executor()), pool_(blocking) {
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i] {
            std::string name = "brisko-rt-" + std::to_string(i);
            // Thread names are limited to 15 characters, so longer names are cut here;
            // "brisko-rt-3" is 11 and passes whole.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            io_.run();
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // Dropping the guard lets run() return once work runs out, and io_.stop() ends it even with
    // work still queued, so the joins below cannot hang. A second stop() finds threads_ empty and
    // joins nothing.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    pool_.stop();
    pool_.join();
}

Runtime& Runtime::global() {
    // Never destroyed: tasks run until the process ends.
    static Runtime* rt = new Runtime();
    return *rt;
}

void log_task_failure(std::string_view name, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
        log::warn(kRuntimeLog, "a task ended with an error",
                  {{"task", name}, {"error", std::string(ex.what())}});
    } catch (...) {
        log::warn(kRuntimeLog, "a task ended with an error", {{"task", name}});
    }
}

void Runtime::spawn(boost::asio::awaitable<void> task, std::string name) {
    boost::asio::co_spawn(io_, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) log_task_failure(name, e);
    });
}

}  // namespace brisko
