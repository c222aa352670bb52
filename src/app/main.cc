// Velmora's entry point: start-up in a fixed order, then wait for the end.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/bindings.h"
#include "app/file_tree.h"
#include "app/flags.h"
#include "app/page_server.h"
#include "baidu/config.h"
#include "bridge/bind.h"
#include "bridge/window.h"
#include "platform/interrupt.h"
#include "store/file_log.h"
#include "util/log.h"
#include "util/page_api.h"
#include "util/settings.h"

namespace {

constexpr const char* kListenHost = "127.0.0.1";
constexpr int kListenPort = 7216;
constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 680;

// The process ends here without unwinding: background workers are not stopped, the way a
// desktop tool that is being closed does not wait for them.
[[noreturn]] void EndProcess(int status) {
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

// A page binding's name as a template argument, so its table entry is checked at compile time.
template <size_t N>
struct BindingName {
  char text[N];
  constexpr BindingName(const char (&in)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = in[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class T>
constexpr bool ParamIs(velmora::ParamType type) {
  using velmora::ParamType;
  if constexpr (std::is_same_v<T, std::string>) return type == ParamType::kText;
  else if constexpr (std::is_same_v<T, bool>) return type == ParamType::kBool;
  else if constexpr (std::is_same_v<T, int>) return type == ParamType::kInt;
  else if constexpr (std::is_same_v<T, int64_t>) return type == ParamType::kInt64;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return type == ParamType::kTextArray;
  else return std::is_class_v<T> && type == ParamType::kObject;
}

template <class R>
constexpr bool ResultIs(velmora::ResultKind kind) {
  using velmora::ApiResp;
  using velmora::ResultKind;
  switch (kind) {
    case ResultKind::kNone: return std::is_void_v<R>;
    case ResultKind::kEnvelope: return std::is_same_v<R, ApiResp>;
    case ResultKind::kEnvelopeOrError: return std::is_same_v<R, std::expected<ApiResp, std::string>>;
    case ResultKind::kTextArray: return !std::is_void_v<R> && !std::is_same_v<R, ApiResp>;
  }
  return false;
}

// Whether a callable of type F fits the table's entry for kName: parameter types in order and result.
template <BindingName kName, class F>
consteval bool FitsPageBinding() {
  constexpr const velmora::BindingSpec* spec = velmora::FindBinding(kName.view());
  if (spec == nullptr) return false;
  using Sig = velmora::bridge::bind_detail::Signature<F>;
  using Args = typename Sig::Args;
  if (std::tuple_size_v<Args> != spec->param_count) return false;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (ParamIs<std::tuple_element_t<I, Args>>(spec->param_storage[I]) && ... && true);
  }(std::make_index_sequence<std::tuple_size_v<Args>>{}) && ResultIs<typename Sig::Result>(spec->result);
}
static_assert(FitsPageBinding<"goListTasks", velmora::ApiResp (*)(int, int, int)>());
static_assert(!FitsPageBinding<"goListTasks", velmora::ApiResp (*)(int, int)>());
static_assert(!FitsPageBinding<"goBdLogout", velmora::ApiResp (*)()>());

// Binds one page operation of the table (in the table's order, one line per operation):
//   BindPage<"goHvWho">(ui, [&] { return HvWho(ctx); });
// A failed registration is not fatal; the page then sees the call fail.
template <BindingName kName, class F>
void BindPage(velmora::bridge::UI& ui, F fn) {
  static_assert(FitsPageBinding<kName, F>(), "the operation does not fit the page binding table entry");
  if (auto bound = velmora::bridge::Bind(ui, std::string(kName.view()), std::move(fn)); !bound)
    VLOG_DEBUG("bind {}: {}", kName.view(), bound.error());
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

  // Step 0: the Baidu client's configuration, with the requester's process-wide state (its
  // host-name cache is shared with every HTTP client built later). All of it lives until the end.
  baidu::CacheOpMap global_cache_op_map;
  baidu::Requester requester(global_cache_op_map);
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

  StartupUnwind unwind;
  // Step 2: a start-up that stops closes the Baidu configuration last.
  unwind.Add([&pcs_config] { (void)pcs_config.Close(); });

  // Step 11: the main window; the settings' browser arguments go to every window.
  bridge::WindowOptions window_options;
  window_options.width = kWindowWidth;
  window_options.height = kWindowHeight;
  window_options.args = settings->browser_args;
  auto main_window = bridge::NewUI(window_options);
  if (!main_window) {
    VLOG_ERROR("{}", main_window.error());
    unwind.Fail(2);
  }
  bridge::UI& ui = **main_window;
  // Step 12: a start-up that stops from here on closes the window (and removes its temporary profile).
  unwind.Add([&ui] { ui.Close(); });

  // Step 14: the page's operations, in the order of kPageBindings, one BindPage line each as they land.

  // Steps 15 and 16: the loopback listener serving the embedded page.
  PageServer page_server(EmbeddedWww());
  if (auto listening = page_server.Listen(kListenHost, kListenPort); !listening) {
    VLOG_ERROR("{}", listening.error());
    unwind.Fail(2);
  }
  file_log.Info("page server listening", {{"addr", page_server.Address()}});

  // Step 17: the page, from the development server with -debug.
  const std::string page_url = debug ? settings->dev_page_url : "http://" + page_server.Address() + "/www/dist";
  if (auto loaded = ui.Load(page_url); !loaded) VLOG_WARN("load {}: {}", page_url, loaded.error());

  // Step 18: the first of the window's end and an interrupt.
  if (platform::WaitForInterrupt(ui.Done())) {
    VLOG_ERROR("interrupt");
    EndProcess(1);
  }
  VLOG_INFO("ui.done");
  EndProcess(0);
}
