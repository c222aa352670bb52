// Velmora's entry point: start-up in a fixed order, then wait for the end.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/file_tree.h"
#include "app/flags.h"
#include "app/page_server.h"
#include "platform/interrupt.h"
#include "store/file_log.h"
#include "util/log.h"
#include "util/settings.h"

namespace {

constexpr const char* kListenHost = "127.0.0.1";
constexpr int kListenPort = 7216;

// The process ends here without unwinding: background workers are not stopped, the way a
// desktop tool that is being closed does not wait for them.
[[noreturn]] void EndProcess(int status) {
  VLOG_INFO("exiting...");
  velmora::ShutdownConsoleLog();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  platform::PrepareProcessSignals();

  // The file log comes first: everything after it may write to it.
  FileLog file_log(FileLog::Options{});

  auto settings = LoadSettingsFromEnv();
  if (!settings) {
    std::fprintf(stderr, "FATAL ERROR: %s\n", settings.error().c_str());
    return 1;
  }

  // Step 1: the command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagParse parsed = ParseFlags(argc > 0 ? argv[0] : "velmora", args);
  if (parsed.exit_status) {
    std::fputs(parsed.output.c_str(), stderr);
    return *parsed.exit_status;
  }
  const bool debug = parsed.flags.debug;

  // Step 3: console log; step 4.
  InitConsoleLog(debug);
  VLOG_INFO("debug {}", debug);

  // Steps 15 and 16: the loopback listener serving the embedded page.
  PageServer page_server(EmbeddedWww());
  if (auto listening = page_server.Listen(kListenHost, kListenPort); !listening) {
    VLOG_ERROR("{}", listening.error());
    EndProcess(2);
  }
  file_log.Info("page server listening", {{"addr", page_server.Address()}});

  // Step 18: the first of the window's end and an interrupt.
  std::stop_source window_done;
  if (platform::WaitForInterrupt(window_done.get_token())) {
    VLOG_ERROR("interrupt");
    EndProcess(1);
  }
  VLOG_INFO("ui.done");
  EndProcess(0);
}
