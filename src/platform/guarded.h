// A value reachable only under its mutex.
#pragma once

#include <mutex>
#include <optional>

namespace kel {

template <typename T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Access(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Access lock() { return Access(std::unique_lock(mutex_), &value_); }

  // Takes the lock only when it is free at once (the exit path must never wait).
  std::optional<Access> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Access(std::move(lock), &value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace kel
