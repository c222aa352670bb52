// Driver of bench/walk: one recursive walk of a Baidu folder through Velmora's PCS client.
// Prints "seconds=<s> entries=<n> listings=<n> errors=<n> cpu_user_s=<s> cpu_sys_s=<s> wait_s=<s>":
// the CPU time of this whole process during the walk, and how long the walking threads were
// ready to run but waited for a CPU (the machine is shared).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "baidu/listing.h"
#include "baidu/pcs.h"
#include "net/cache.h"
#include "net/requester.h"
#include "util/settings.h"

namespace {

// The calling thread's time spent runnable without a CPU, in seconds (0 when not available).
double RunQueueSeconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long on_cpu = 0, waiting = 0;
  in >> on_cpu >> waiting;
  return in ? waiting / 1e9 : 0;
}

std::atomic<double> waited{0};

// Adds a thread's run-queue time to `waited` when the thread ends.
struct WaitCount {
  double from;
  ~WaitCount() { waited += RunQueueSeconds() - from; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string settings_path, bduss, path = "/";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--settings") settings_path = argv[i + 1];
    else if (a == "--bduss") bduss = argv[i + 1];
    else if (a == "--path") path = argv[i + 1];
  }
  std::ifstream in(settings_path);
  std::stringstream text;
  text << in.rdbuf();
  auto settings = ParseSettings(text.str());
  if (!settings || bduss.empty()) {
    std::fprintf(stderr, "usage: velmora-walk-bench --settings FILE --bduss BDUSS [--path P]\n");
    return 2;
  }
  net::CacheOpMap caches;
  net::Requester requester(caches);
  auto pcs = baidu::BaiduPCS::NewPCS(requester, *settings, 266719, bduss);
  pcs->SetHTTPS(false);
  std::atomic<int64_t> entries{0}, folders{0}, errors{0};
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return std::pair{s(u.ru_utime), s(u.ru_stime)};
  };
  auto cpu_start = cpu();
  const auto main_thread = std::this_thread::get_id();
  std::optional<WaitCount> main_wait(std::in_place, RunQueueSeconds());
  auto start = std::chrono::steady_clock::now();
  baidu::FilesDirectoriesRecurseList(*pcs, path, nullptr,
                                     [&](int depth, const std::string&, const baidu::FileDirectoryPtr& fd, const baidu::ErrorPtr& err) {
                                       if (std::this_thread::get_id() != main_thread) {
                                         // Walking threads are new: all their waiting counts.
                                         thread_local WaitCount count{0};
                                       }
                                       if (err) ++errors;
                                       if (fd && depth > 0) {
                                         ++entries;
                                         if (fd->Isdir) ++folders;
                                       }
                                       return true;
                                     });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto cpu_end = cpu();
  main_wait.reset();
  std::printf("seconds=%.4f entries=%lld listings=%lld errors=%lld cpu_user_s=%.3f cpu_sys_s=%.3f wait_s=%.3f\n",
              seconds, (long long)entries.load(), (long long)folders.load() + 1, (long long)errors.load(),
              cpu_end.first - cpu_start.first, cpu_end.second - cpu_start.second, waited.load());
  return errors.load() == 0 ? 0 : 1;
}
