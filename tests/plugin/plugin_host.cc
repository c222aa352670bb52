// A stand-in for Velmora in the runner's tests: builds the runner the way start-up does, starts
// a script that starts a process of its own and never ends, says "running <that process's id>"
// once it runs, and ends like Velmora: at an interrupt, at once and without unwinding (status 1).
//
//   plugin_host <folder>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hovana/drive_api.h"
#include "hovana/startup.h"
#include "net/cache.h"
#include "net/requester.h"
#include "platform/interrupt.h"
#include "plugin/plugin.h"
#include "store/credential_storage.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace velmora;
  platform::PrepareProcessSignals();
  if (argc != 2) {
    std::fprintf(stderr, "usage: plugin_host <folder>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto store = InitDb(dir);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 2;
  }
  CredentialStorage storage(*store->db, *store->cache);
  Settings settings;
  net::CacheOpMap caches;
  net::Requester requester(caches);
  auto account = hovana::NewAccountClient(settings, requester, storage, "00112233445566778899aabbccddeeff");
  if (!account) {
    std::fprintf(stderr, "%s\n", account.error().c_str());
    return 2;
  }
  hovana::DriveClient drive(settings.hovana_drive_url, **account);
  auto plugin = plugin::Plugin::Start(storage, drive, {.temp_root = dir});
  if (!plugin) {
    std::fprintf(stderr, "%s\n", plugin.error().c_str());
    return 2;
  }
  (*plugin)->RunCode(R"go(package main

import (
	"os"
	"time"

	"drive/drive"
)

func main() {
	p, err := os.StartProcess("/bin/sleep", []string{"sleep", "600"}, &os.ProcAttr{Files: []*os.File{nil, nil, os.Stderr}})
	if err != nil {
		panic(err)
	}
	drive.Logf("started %d", p.Pid)
	for {
		time.Sleep(time.Second)
	}
}
)go");
  for (int i = 0; i < 6000; ++i) {
    auto lines = (*plugin)->GetLogs();
    if (auto at = lines.empty() ? std::string::npos : lines.front().find(" started "); at != std::string::npos) {
      std::printf("running %s\n", lines.front().c_str() + at + 9);
      std::fflush(stdout);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform::WaitForInterrupt({});
  std::fflush(stdout);
  std::_Exit(1);
}
