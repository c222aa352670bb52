// The in-memory cache in front of the credential table: text keys to the JSON text of a
// Credentials record, each entry living a fixed time after it was written, removed by a periodic
// sweep, the total size bounded (the oldest writes make room). Thread-safe; the sweeper thread is
// stopped and joined by the destructor. Logs nothing but the encoding failure of
// SetActivedCred, never a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "store/credentials.h"

namespace velmora {

struct CredentialCacheOptions {
  std::chrono::nanoseconds life = std::chrono::hours(5);
  std::chrono::nanoseconds sweep_every = std::chrono::minutes(5);
  int64_t max_bytes = int64_t{256} << 20;  // keys plus values
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = CredentialCacheOptions;

  static constexpr std::string_view kActivedKey = "cred_actived";
  static constexpr std::string_view kNotFound = "Entry not found";

  // Creates the cache and starts its sweeper; an invalid option is "new big cache: " + cause.
  static std::expected<std::unique_ptr<CredentialCache>, std::string> InitCache(Options options = {});
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // "cred:" + client id + ":" + project id + ":" + user id.
  static std::string Key(const CredentialKey& key);

  // Stores cred under the account's key; when it is active, first as the active credential too.
  std::expected<void, std::string> UpdateCred(const CredentialKey& key, const Credentials& cred);
  // The account's entry: "not found: Entry not found" when missing, "unmarshal: ..." when unreadable.
  std::expected<Credentials, std::string> ReadCred(const CredentialKey& key);
  // Removes the active credential (whichever account it is) and then the account's entry.
  void DeleteCred(const CredentialKey& key);
  std::expected<void, std::string> SetActivedCred(const Credentials& cred);
  std::expected<Credentials, std::string> GetActivedCred();

  // The raw byte cache.
  std::expected<void, std::string> Set(std::string_view key, std::string value);
  std::expected<std::string, std::string> Get(std::string_view key);  // error kNotFound when missing
  void Delete(std::string_view key);
  // Removes every entry older than its life; the sweeper calls it, tests may too.
  void Sweep();
  size_t Size();

 private:
  explicit CredentialCache(Options options);
  void SweepLoop(std::stop_token stop);
  std::expected<Credentials, std::string> ReadKey(std::string_view key);

  struct Entry {
    std::string value;
    Clock::time_point written;
    std::list<std::string>::iterator order;  // position in order_
  };

  const Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> order_;                    // guarded by mu_: keys, oldest write first
  int64_t bytes_ = 0;                               // guarded by mu_
  std::jthread sweeper_;                            // last: stops and joins before the rest goes
};

}  // namespace velmora
