/*
 * Keeps encoded sign-ins in memory under a byte bound and a fixed life. entries_ holds the values
 * and order_ the same keys by write time; an entry carries its position in order_, so it can be
 * unlinked without searching the list. Writes, deletes and sweeps must keep entries_, order_ and
 * bytes_ in step under mu_. The credential methods sit on top: they turn records into JSON text
 * and back and go through Set, Get and Delete, which take the lock themselves.
 */
#include "store/credential_cache.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/stop_wait.h"

namespace velmora {

CredentialCache::CredentialCache(Options options) : options_(std::move(options)) {
  sweeper_ = std::jthread([this](std::stop_token stop) { SweepLoop(stop); });
}

CredentialCache::~CredentialCache() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

// The constructor is private, hence the plain new. The options are checked first because the
// sweeper starts with construction and uses the interval at once.
std::expected<std::unique_ptr<CredentialCache>, std::string> CredentialCache::InitCache(Options options) {
  if (options.life <= std::chrono::nanoseconds::zero() || options.sweep_every <= std::chrono::nanoseconds::zero())
    return std::unexpected("new big cache: life and sweep interval must be positive");
  if (options.max_bytes <= 0) return std::unexpected("new big cache: size bound must be positive");
  if (!options.now) return std::unexpected("new big cache: no clock");
  return std::unique_ptr<CredentialCache>(new CredentialCache(std::move(options)));
}

void CredentialCache::SweepLoop(std::stop_token stop) {
  while (PauseFor(stop, options_.sweep_every)) Sweep();
}

std::string CredentialCache::Key(const CredentialKey& key) {
  return fmt::format("cred:{}:{}:{}", key.client_id, key.project_id, key.user_id);
}

std::expected<void, std::string> CredentialCache::Set(std::string_view key, std::string value) {
  int64_t size = static_cast<int64_t>(key.size() + value.size());
  if (size > options_.max_bytes) return std::unexpected(std::string("entry is bigger than the cache"));
  std::lock_guard lock(mu_);
  std::string k(key);
  // The key's old entry goes before room is made, so its bytes do not push out others. With a
  // bound of 100, 90 bytes in use and 30 of them the old entry, a new one of 40 fits exactly: 90 -
  // 30 + 40 = 100.
  if (auto it = entries_.find(k); it != entries_.end()) {
    bytes_ -= static_cast<int64_t>(it->first.size() + it->second.value.size());
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (bytes_ + size > options_.max_bytes && !order_.empty()) {
    auto oldest = entries_.find(order_.front());
    bytes_ -= static_cast<int64_t>(oldest->first.size() + oldest->second.value.size());
    entries_.erase(oldest);
    order_.pop_front();
  }
  auto pos = order_.insert(order_.end(), k);
  entries_.emplace(std::move(k), Entry{std::move(value), options_.now(), pos});
  bytes_ += size;
  return {};
}

// Does not look at the age: an entry past its life is still returned until a sweep removes it.
// Reading does not renew it either.
std::expected<std::string, std::string> CredentialCache::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::unexpected(std::string(kNotFound));
  return it->second.value;
}

void CredentialCache::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  bytes_ -= static_cast<int64_t>(it->first.size() + it->second.value.size());
  order_.erase(it->second.order);
  entries_.erase(it);
}

void CredentialCache::Sweep() {
  std::lock_guard lock(mu_);
  auto now = options_.now();
  // order_ is by write time, so the expired entries are at its front.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // An entry exactly as old as life goes too. The first younger one ends the sweep, as those
    // behind it were written later.
    if (now - it->second.written < options_.life) break;
    bytes_ -= static_cast<int64_t>(it->first.size() + it->second.value.size());
    entries_.erase(it);
    order_.pop_front();
  }
}

size_t CredentialCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::expected<Credentials, std::string> CredentialCache::ReadKey(std::string_view key) {
  auto raw = Get(key);
  if (!raw) return std::unexpected("not found: " + raw.error());
  auto cred = ParseCredentials(*raw);
  if (!cred) return std::unexpected("unmarshal: " + cred.error());
  return cred;
}

std::expected<void, std::string> CredentialCache::SetActivedCred(const Credentials& cred) {
  auto text = CredentialsJson(cred);
  if (!text) {
    VLOG_ERROR("SetActivedCred: {}", text.error());
    return std::unexpected("marshal: " + text.error());
  }
  return Set(kActivedKey, std::move(*text));
}

std::expected<Credentials, std::string> CredentialCache::GetActivedCred() { return ReadKey(kActivedKey); }

std::expected<void, std::string> CredentialCache::UpdateCred(const CredentialKey& key, const Credentials& cred) {
  auto text = CredentialsJson(cred);
  if (!text) return std::unexpected("marshal: " + text.error());
  // Encoding comes first, so a record that cannot be encoded changes neither entry. An inactive
  // record leaves the active entry as it is.
  if (cred.actived) (void)SetActivedCred(cred);
  return Set(Key(key), std::move(*text));
}

std::expected<Credentials, std::string> CredentialCache::ReadCred(const CredentialKey& key) { return ReadKey(Key(key)); }

void CredentialCache::DeleteCred(const CredentialKey& key) {
  Delete(kActivedKey);
  Delete(Key(key));
}

}  // namespace velmora
