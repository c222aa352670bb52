// Velmora's entry point: start-up in a fixed order (each piece is built after everything it uses),
// then wait for the main window to close.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "account/hv_account.h"
#include "account/page_bindings.h"
#include "account/sign_in.h"
#include "app/file_tree.h"
#include "app/flags.h"
#include "app/page_server.h"
#include "baidu/config.h"
#include "bridge/window.h"
#include "engine/command.h"
#include "engine/page_bindings.h"
#include "hovana/drive_api.h"
#include "hovana/startup.h"
#include "net/cache.h"
#include "platform/interrupt.h"
#include "plugin/page_bindings.h"
#include "plugin/plugin.h"
#include "store/credential_storage.h"
#include "store/file_log.h"
#include "store/store.h"
#include "util/log.h"
#include "util/page_api.h"
#include "util/settings.h"

namespace {

constexpr const char* kListenHost = "127.0.0.1";
constexpr int kListenPort = 7216;
constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 680;

// The process ends here without unwinding: background workers are not stopped, the way a
// desktop tool that is being closed does not wait for them. The first caller ends it; another one
// racing it (an interrupt as the window closes) waits for that end.
[[noreturn]] void EndProcess(int status) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  VLOG_INFO("exiting...");
  velmora::ShutdownConsoleLog();
  std::fflush(stdout);
  std::_Exit(status);
}

// Clean-up for a start-up that stops half-way: the actions run newest first, then the process
// ends. The normal end skips them on purpose (the process simply ends).
class StartupUnwind {
 public:
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  [[noreturn]] void Fail(int status) {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
    EndProcess(status);
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  platform::PrepareProcessSignals();
  // An interrupt ends the program the same way at any point of its life, a slow start-up included
  // (an issuer that does not answer keeps the engine's start waiting for its time-out).
  std::jthread interrupt_watch([](std::stop_token stop) {
    if (!platform::WaitForInterrupt(stop)) return;
    VLOG_ERROR("interrupt");
    EndProcess(1);
  });

  // The file log comes first: everything after it may write to it.
  FileLog file_log(FileLog::Options{});

  auto settings = LoadSettingsFromEnv();
  if (!settings) {
    std::fprintf(stderr, "FATAL ERROR: %s\n", settings.error().c_str());
    return 1;
  }

  // The Baidu configuration comes before the command line: a broken configuration file stops the
  // program whatever the flags say. The requester's process-wide state (its host-name cache is
  // shared with every HTTP client built later) lives until the end.
  net::CacheOpMap global_cache_op_map;
  net::Requester requester(global_cache_op_map);
  baidu::ForumClient forum(requester.DefaultClient(), *settings);
  baidu::PCSConfig pcs_config(baidu::GetConfigDir() / baidu::kConfigFileName, requester, *settings, forum);
  if (auto init = pcs_config.Init(); !init) {
    if (init.error().code == baidu::ConfigErrc::kConfigFileNoPermission ||
        init.error().code == baidu::ConfigErrc::kConfigContentsParseError) {
      std::fprintf(stderr, "FATAL ERROR: config file error: %s\n", init.error().message.c_str());
      return 1;
    }
    std::printf("WARNING: config init error: %s\n", init.error().message.c_str());
  }

  // The command line; -h or a bad flag ends here, before any window or listener exists.
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagParse parsed = ParseFlags(argc > 0 ? argv[0] : "velmora", args);
  if (parsed.exit_status) {
    std::fputs(parsed.output.c_str(), stderr);
    return *parsed.exit_status;
  }
  const bool debug = parsed.flags.debug;

  // The console log, at the level the flags chose.
  InitConsoleLog(debug);
  VLOG_INFO("debug {}", debug);

  StartupUnwind unwind;
  // From here a start-up that stops unwinds what it built; the Baidu configuration closes last.
  unwind.Add([&pcs_config] { (void)pcs_config.Close(); });

  // The database; its error text is the reason start-up stops.
  auto store = InitDb(GetConfigDir());
  if (!store) {
    VLOG_ERROR("{}", store.error());
    unwind.Fail(1);
  }
  // The device identifier every Hovana interface sends.
  const std::string device_id = hovana::DeviceID();
  // The Hovana sign-ins, kept in the database with a cache in front.
  CredentialStorage credential_storage(*store->db, *store->cache);
  // The account client: signs in and refreshes tokens.
  auto account_client = hovana::NewAccountClient(*settings, requester, credential_storage, device_id);
  if (!account_client) {
    VLOG_ERROR("{}", account_client.error());
    std::fprintf(stderr, "%s\n", account_client.error().c_str());
    unwind.Fail(2);
  }
  // The drive client, on the account client, without a user account: each call names its sign-in.
  hovana::DriveClient drive_client(settings->hovana_drive_url, **account_client);
  // The engine: stores, workers and the upload and download stages, running from here on.
  auto command = engine::Init({.db = *store->db,
                               .storage = credential_storage,
                               .requester = requester,
                               .settings = *settings,
                               .config = pcs_config,
                               .drive = drive_client,
                               .file_log = &file_log},
                              debug);
  if (!command) {
    VLOG_ERROR("{}", command.error().Text());
    std::fprintf(stderr, "%s\n", command.error().Text().c_str());
    unwind.Fail(2);
  }
  engine::Command& cmd = **command;

  // The main window; the settings' browser arguments go to every window.
  bridge::WindowOptions window_options;
  window_options.width = kWindowWidth;
  window_options.height = kWindowHeight;
  window_options.args = settings->browser_args;
  // The bindings serve our own page only, never a document another site managed to load.
  window_options.allowed_origins = {
      debug ? bridge::OriginOf(settings->dev_page_url) : fmt::format("http://{}:{}", kListenHost, kListenPort)};
  auto main_window = bridge::NewUI(window_options);
  if (!main_window) {
    VLOG_ERROR("{}", main_window.error());
    unwind.Fail(2);
  }
  bridge::UI& ui = **main_window;
  // A start-up that stops from here on closes the window (and removes its temporary profile).
  unwind.Add([&ui] { ui.Close(); });
  // Live speeds go to the page through the main window.
  engine::InitSpeedWorker(cmd, [&ui](const std::string& script) { (void)ui.Eval(script); });

  // The sign-in windows; the flows end (and are joined) before anything they use goes.
  account::SignIn sign_in({.config = pcs_config,
                           .settings = *settings,
                           .debug = debug,
                           .hv_login =
                               [&cmd](const account::WebCredentials& cred, const std::string& captcha,
                                      const std::string& device) {
                                 return account::HvLogin(*cmd.authClient, cmd.storage, cred, captcha, device);
                               },
                           .file_log = &file_log});
  // The plugin runner and its callback endpoint; its scripts end with the process.
  auto plugin_runner = plugin::Plugin::Start(cmd.storage, drive_client);
  if (!plugin_runner) {
    VLOG_ERROR("{}", plugin_runner.error());
    unwind.Fail(2);
  }
  plugin::Plugin& plugin = **plugin_runner;

  // The page's operations, each subsystem's share in the order of the binding table, all bound
  // before the page loads so that its first calls find them.
  engine::TaskCreator task_creator({cmd.taskStore, cmd.storage, pcs_config, *cmd.taskWorker, cmd.logStore});
  engine::TaskQueries task_queries(
      {cmd.taskStore, cmd.logStore, cmd.finfoStore, cmd.storage, pcs_config, *cmd.taskWorker, cmd.registry, &file_log,
       &cmd.proofStore, cmd.proofs.get()});
  account::RegisterPageBindings(ui, {pcs_config, cmd.storage, drive_client, sign_in});
  engine::RegisterPageBindings(ui, task_creator, task_queries);
  plugin::RegisterPageBindings(ui, plugin);

  // The loopback listener serving the embedded page.
  PageServer page_server(EmbeddedWww());
  if (auto listening = page_server.Listen(kListenHost, kListenPort); !listening) {
    VLOG_ERROR("{}", listening.error());
    unwind.Fail(2);
  }
  file_log.Info("page server listening", {{"addr", page_server.Address()}});

  // The page, from the development server with -debug.
  const std::string page_url = debug ? settings->dev_page_url : "http://" + page_server.Address() + "/www/dist";
  if (auto loaded = ui.Load(page_url); !loaded) VLOG_WARN("load {}: {}", page_url, loaded.error());

  // The program lives as long as the main window (an interrupt is the watcher's, started first thing).
  while (!ui.WaitDone(std::chrono::hours(1))) {
  }
  VLOG_INFO("ui.done");
  EndProcess(0);
}
