// A value behind its own mutex: `field.lock()` returns a handle that holds the lock while it lives.
#pragma once

#include <mutex>
#include <utility>

namespace brisko {

template <typename T>
class Guarded {
  public:
    class Handle {
      public:
        Handle(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }
        T& get() { return *value_; }

      private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    Handle lock() { return Handle(mutex_, value_); }
    // A copy taken under the lock.
    T get() {
        std::lock_guard g(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard g(mutex_);
        value_ = std::move(v);
    }

  private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace brisko
