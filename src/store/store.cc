/*
 * Finds the configuration folder and builds the Store from it: first the credential cache, then
 * the database handle with its pool limits, then the table migrations. An early failure returns
 * only its text, and the unique_ptr members release whatever was already built.
 */
#include "store/store.h"

#include <cstdlib>

#include "platform/paths.h"
#include "store/schema.h"
#include "util/log.h"

namespace velmora {

std::filesystem::path GetConfigDir() {
  if (const char* dir = std::getenv("VELMORA_CONFIG_DIR")) {
    std::filesystem::path p(dir);
    if (p.is_absolute()) return p;
    auto exe_dir = platform::ExecutableDir();
    // Joining an empty path would leave a trailing separator, so the executable's folder is
    // returned unchanged. Otherwise "../conf" under /opt/app/bin becomes /opt/app/conf.
    if (p.empty()) return exe_dir;
    return (exe_dir / p).lexically_normal();
  }
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata) / "Velmora";
  // Not on Windows: the per-user configuration folder plays APPDATA's part.
  if (auto user = platform::UserConfigDir(); !user.empty()) return user / "Velmora";
  VLOG_ERROR("Environment APPDATA not set");
  return {};
}

std::expected<Store, std::string> InitDb(const std::filesystem::path& config_dir,
                                         CredentialCache::Options cache_options) {
  Store store;
  auto cache = CredentialCache::InitCache(std::move(cache_options));
  if (!cache) return std::unexpected("init cache failed: " + cache.error());
  store.cache = std::move(*cache);
  if (config_dir.empty()) return std::unexpected(std::string("path is emtpy"));
  auto db = Db::Open(Db::Options{.file = config_dir / kDbFileName});
  if (!db) return std::unexpected("Open db failed:" + db.error());
  store.db = std::move(*db);
  store.db->SetMaxIdleConns(5);
  store.db->SetMaxOpenConns(10);
  // A failed table does not stop the loop, so the later tables are still migrated.
  for (const auto* table : kAllTables) {
    if (auto r = records::Migrate(*store.db, *table); !r)
      VLOG_WARN("store: bringing table {} up to date failed: {}", table->name, r.error().message);
  }
  return store;
}

}  // namespace velmora
