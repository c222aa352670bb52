// The engine context: what every engine operation works with, built once at start-up by Init
// and handed down by reference (there is no process-wide instance to reach for).
//
// Thread-safe: the members are fixed once Init returns and each is thread-safe itself. Its
// destruction stops and joins the workers first (they are declared last).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "baidu/forum.h"
#include "baidu/requester.h"
#include "engine/task_registry.h"
#include "engine/task_worker.h"
#include "hovana/id_token.h"
#include "store/bd_file_info_storage.h"
#include "store/credential_storage.h"
#include "store/db.h"
#include "store/file_log.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/settings.h"

namespace velmora::engine {

struct Command {
  std::unique_ptr<baidu::BaiduClient> bc;             // the passport client; built, not used by the engine
  CredentialStorage& storage;                         // Hovana sign-ins
  std::unique_ptr<hovana::AuthClient> authClient;     // the ID-token checker
  TaskStore taskStore;
  BdFileInfoStore finfoStore;
  TansferLogStore logStore;
  TaskRegistry registry;                   // which tasks are active
  std::unique_ptr<TaskWorker> taskWorker;  // the task queue and its worker; started by Init
};

// What Init builds on; all of it must outlive the context.
struct EngineDeps {
  Db& db;                       // the shared database handle
  CredentialStorage& storage;
  baidu::Requester& requester;  // the process-wide requester (host-name cache shared)
  const Settings& settings;
  FileLog* file_log = nullptr;  // may be null
};

// Builds the context: the ID-token checker (issuer: the account service, the development one
// with `debug`; the settings' project as the only allowed one), the passport client and the
// storage objects. The checker's discovery failure is the error; start-up stops with it.
// Then the task queue and the task worker, started.
std::expected<std::unique_ptr<Command>, std::string> Init(const EngineDeps& deps, bool debug);

}  // namespace velmora::engine
