// Opening the local store: where its folder is, and the one-time set-up of the database and the
// credential cache at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "store/credential_cache.h"
#include "store/db.h"

namespace velmora {

inline constexpr const char* kDbFileName = "hv_store.db";

// The configuration folder: VELMORA_CONFIG_DIR when defined (even empty), taken as is when
// absolute and under the executable's folder otherwise; else APPDATA joined with "Velmora"; else
// (systems without APPDATA) the user's configuration folder joined with "Velmora". Empty, with
// the error "Environment APPDATA not set" logged, when none is known. Never looks at files.
std::filesystem::path GetConfigDir();

struct Store {
  std::unique_ptr<CredentialCache> cache;
  std::unique_ptr<Db> db;  // the shared handle every storage object works through
};

// Creates the cache, opens (creating when absent, 0600) config_dir/hv_store.db, sets the pool
// limits (5 idle, then 10 open) and brings the tables up to date (a failure there is logged
// and ignored). The folder must exist. Errors are the texts start-up stops with:
// "init cache failed: ...", "path is emtpy", "Open db failed:...".
std::expected<Store, std::string> InitDb(const std::filesystem::path& config_dir,
                                         CredentialCache::Options cache_options = {});

}  // namespace velmora
