// Bounded multi-producer multi-consumer channel, the engine's queue between workers.
// Thread-safe. Send blocks while the channel is full; Recv blocks while it is empty.
// After Close, Send fails at once and Recv drains what is left, then reports the end.
// Every blocking call has a form taking a std::stop_token so an owning thread can be stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace velmora {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel is closed (or the stop was requested); the value is dropped.
  bool Send(T value) { return Send(std::move(value), std::stop_token{}); }
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty and open. Empty optional: closed and drained, or stop requested.
  std::optional<T> Recv() { return Recv(std::stop_token{}); }
  std::optional<T> Recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Waits at most `timeout`; empty optional when nothing arrived.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Never blocks.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // guarded by mu_
  std::condition_variable_any not_full_;   // guarded by mu_
  std::deque<T> items_;                    // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace velmora
