/*
 * Keeps values with an end of validity in named units and produces missing ones under a mutex per
 * key. CacheOperation finds the unit, takes the key's mutex, tries Load, and only then calls the
 * producer and stores its result. Two levels of lock are involved: mu_ guards the maps and is held
 * briefly, while a key's mutex stays held during the whole production. A slow producer therefore
 * holds up callers of its own key but not those of other keys.
 */
#include "net/cache.h"

#include <fmt/format.h>

#include "util/time_text.h"

namespace velmora::net {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string Expires::String() const {
  return fmt::format("expires at: {}, abort: {}", FormatRFC3339Nano(Time::FromSystem(expires_at_)), abort_);
}

// The end itself still counts as valid, because IsExpires tests now > end: with a ttl of 5 s taken
// at 10:00:00, the value is good at exactly 10:00:05 and expired just after.
Expires NewExpires(const Clock& clock, std::chrono::nanoseconds ttl) {
  return Expires(clock() + std::chrono::duration_cast<TimePoint::duration>(ttl), false);
}

DataExpires NewDataExpires(const Clock& clock, std::any data, std::chrono::nanoseconds ttl) {
  return DataExpires{std::move(data), NewExpires(clock, ttl)};
}

std::optional<DataExpires> CacheUnit::Load(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = unit_.find(key);
  if (it == unit_.end()) return std::nullopt;
  if (it->second.expires.IsExpires(clock_())) {
    unit_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<DataExpires> CacheUnit::LoadOrStore(const std::string& key, DataExpires value) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = unit_.try_emplace(key, std::move(value));
  (void)inserted;
  if (it->second.expires.IsExpires(clock_())) {
    unit_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void CacheUnit::Store(const std::string& key, DataExpires value) {
  // Returning here leaves an entry already stored under the key as it was.
  if (value.expires.IsExpires(clock_())) return;
  std::lock_guard lock(mu_);
  unit_.insert_or_assign(key, std::move(value));
}

void CacheUnit::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  unit_.erase(key);
  key_map_.erase(key);
}

// Made on first use. Ownership is shared, so a KeyGuard keeps its mutex alive after Delete has
// dropped it from the map; a later caller then gets a new mutex.
std::shared_ptr<std::mutex> CacheUnit::KeyMutex(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = key_map_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void CacheUnit::LockKey(const std::string& key) { KeyMutex(key)->lock(); }

void CacheUnit::UnlockKey(const std::string& key) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(mu_);
    auto it = key_map_.find(key);
    if (it == key_map_.end()) return;
    m = it->second;
  }
  m->unlock();
}

void CacheUnit::Range(const std::function<bool(const std::string&, const DataExpires&)>& visitor) {
  // The visitor runs without the lock so that it may use the unit itself.
  std::vector<std::pair<std::string, DataExpires>> live;
  {
    std::lock_guard lock(mu_);
    TimePoint now = clock_();
    for (auto it = unit_.begin(); it != unit_.end();) {
      if (it->second.expires.IsExpires(now)) {
        it = unit_.erase(it);
      } else {
        // Copies, so the visitor sees a snapshot and not the changes it makes itself.
        live.emplace_back(it->first, it->second);
        ++it;
      }
    }
  }
  for (const auto& [k, v] : live)
    if (!visitor(k, v)) break;
}

void CacheUnit::ClearInvalidate() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  std::erase_if(unit_, [&](const auto& kv) { return kv.second.expires.IsExpires(now); });
}

std::shared_ptr<CacheUnit> CacheOpMap::LazyInitCachePoolOp(const std::string& op) {
  std::lock_guard lock(mu_);
  auto& u = units_[op];
  if (!u) u = std::make_shared<CacheUnit>(clock_);
  return u;
}

void CacheOpMap::RemoveCachePoolOp(const std::string& op) {
  std::lock_guard lock(mu_);
  units_.erase(op);
}

void CacheOpMap::ClearInvalidate() {
  std::vector<std::shared_ptr<CacheUnit>> units;
  {
    std::lock_guard lock(mu_);
    // The pointers are copied so that the map's lock is free while each unit takes its own.
    for (auto& [name, u] : units_) units.push_back(u);
  }
  for (auto& u : units) u->ClearInvalidate();
}

std::optional<DataExpires> CacheOpMap::CacheOperation(const std::string& op, const std::string& key,
                                                      const Producer& producer) {
  auto unit = LazyInitCachePoolOp(op);
  auto guard = unit->GuardKey(key);
  // Checked under the key's mutex, so a caller that waited finds what the first one stored. The
  // producer must not ask for the same op and key: the mutex is not recursive and would deadlock.
  if (auto v = unit->Load(key)) return v;
  auto produced = producer();
  if (produced) unit->Store(key, *produced);
  return produced;
}

std::expected<std::optional<DataExpires>, std::string> CacheOpMap::CacheOperationWithError(
    const std::string& op, const std::string& key, const ProducerWithError& producer) {
  auto unit = LazyInitCachePoolOp(op);
  auto guard = unit->GuardKey(key);
  if (auto v = unit->Load(key)) return v;
  auto produced = producer();
  // The guard is released with nothing stored, so the next waiting caller runs its own producer.
  if (!produced) return std::unexpected(produced.error());
  if (*produced) unit->Store(key, **produced);
  return produced;
}

}  // namespace velmora::net
