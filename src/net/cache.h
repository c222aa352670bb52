// Values that expire, and named caches of them. The host-name cache of every outgoing connection
// ("requester/tcp") lives in one of these, shared by all HTTP clients of the process.
#pragma once

#include <any>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::net {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock of a cache; tests inject their own to step over expiry periods.
using Clock = std::function<TimePoint()>;
Clock SystemClock();

// An absolute end of validity. Value type; not synchronised.
class Expires {
 public:
  Expires() = default;
  Expires(TimePoint expires_at, bool abort) : expires_at_(expires_at), abort_(abort) {}
  // Expired when aborted or when `now` is after the end.
  bool IsExpires(TimePoint now) const { return abort_ || now > expires_at_; }
  void Abort() { abort_ = true; }
  TimePoint ExpiresAt() const { return expires_at_; }
  // "expires at: <time>, abort: <true|false>".
  std::string String() const;

 private:
  TimePoint expires_at_{};
  bool abort_ = false;
};

Expires NewExpires(const Clock& clock, std::chrono::nanoseconds ttl);

// One cached value with its validity.
struct DataExpires {
  std::any data;
  Expires expires;

  template <typename T>
  const T* Get() const { return std::any_cast<T>(&data); }
};

DataExpires NewDataExpires(const Clock& clock, std::any data, std::chrono::nanoseconds ttl);

// One named cache: key -> value with expiry, plus a mutex per key for producers. Thread-safe.
class CacheUnit {
 public:
  explicit CacheUnit(Clock clock) : clock_(std::move(clock)) {}

  // The value when present and valid; an expired value is dropped and reported absent.
  std::optional<DataExpires> Load(const std::string& key);
  // Stores `value` when the key is absent; returns the value now stored, or nothing when that
  // value has expired (it is then dropped).
  std::optional<DataExpires> LoadOrStore(const std::string& key, DataExpires value);
  // Replaces any previous value; an already expired value is not stored.
  void Store(const std::string& key, DataExpires value);
  // Drops the value and the key's mutex.
  void Delete(const std::string& key);
  void LockKey(const std::string& key);
  void UnlockKey(const std::string& key);
  // Holds the key's mutex for a scope; safe even when the key is deleted meanwhile.
  class KeyGuard {
   public:
    explicit KeyGuard(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lock_(*m_) {}

   private:
    std::shared_ptr<std::mutex> m_;
    std::unique_lock<std::mutex> lock_;
  };
  KeyGuard GuardKey(const std::string& key) { return KeyGuard(KeyMutex(key)); }
  // Visits the valid entries (expired ones are dropped on the way) until the visitor says false.
  void Range(const std::function<bool(const std::string&, const DataExpires&)>& visitor);
  // Drops every expired value.
  void ClearInvalidate();

  TimePoint Now() const { return clock_(); }

 private:
  std::shared_ptr<std::mutex> KeyMutex(const std::string& key);

  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, DataExpires> unit_;                      // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> key_map_;  // guarded by mu_
};

// Operation name -> cache unit. Thread-safe. The process has one, created at start-up and handed
// to whatever shares its caches (the HTTP requester of both clouds' clients).
class CacheOpMap {
 public:
  explicit CacheOpMap(Clock clock = SystemClock()) : clock_(std::move(clock)) {}

  using Producer = std::function<std::optional<DataExpires>()>;
  using ProducerWithError = std::function<std::expected<std::optional<DataExpires>, std::string>()>;

  // The unit of `op`, created when missing. Units stay usable after RemoveCachePoolOp.
  std::shared_ptr<CacheUnit> LazyInitCachePoolOp(const std::string& op);
  void RemoveCachePoolOp(const std::string& op);
  void ClearInvalidate();

  // The cached value of (op, key) or, when none is valid, the producer's value, stored when it
  // produced one. Concurrent callers of one key wait while one of them produces.
  std::optional<DataExpires> CacheOperation(const std::string& op, const std::string& key, const Producer& producer);
  // As CacheOperation; a failing producer stores nothing and its error is returned.
  std::expected<std::optional<DataExpires>, std::string> CacheOperationWithError(const std::string& op,
                                                                                const std::string& key,
                                                                                const ProducerWithError& producer);

  const Clock& clock() const { return clock_; }

 private:
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CacheUnit>> units_;  // guarded by mu_
};

}  // namespace velmora::net
