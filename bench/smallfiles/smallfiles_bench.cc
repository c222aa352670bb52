// Driver of the smallfiles benchmark: an in-process velmora-sim holds a Baidu folder of many small
// files; Velmora's download command fetches the folder, then aria2c fetches the same files from
// the same content service, five at a time. Prints
// "velmora_s=<s> aria2c_s=<s> files=<n> ok=<files of the right size>".
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "download/buffer_pool.h"
#include "download/migrate.h"
#include "net/cache.h"
#include "net/requester.h"
#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "store/bd_file_info_storage.h"
#include "store/store.h"

// POSIX leaves this declaration to the program. Passing it on gives the child the current
// environment, with the HOME and proxy changes that main has made by then.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts argv[0], looked up on PATH, and blocks until it ends. Gives the child's exit status, or
// -1 when it could not be started or waited for, or was ended by a signal.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the null entry added after them ends
  // the list for the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts the regular files of exactly `size` bytes below root, so a truncated download lowers the
// result. A missing root sets ec and gives 0.
int CountFiles(const fs::path& root, int64_t size) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file() && static_cast<int64_t>(it->file_size()) == size) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  int files = 1000, jobs = 5;
  int64_t size = 65536;
  std::string work;
  // Options are read as pairs of name and value. An unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--size") size = std::atoll(argv[i + 1]);
    else if (a == "--jobs") jobs = std::atoi(argv[i + 1]);
    else if (a == "--work") work = argv[i + 1];
  }
  if (work.empty()) {
    std::fprintf(stderr, "usage: %s --work DIR [--files N] [--size BYTES] [--jobs N]\n", argv[0]);
    return 2;
  }
  const fs::path dir(work);
  fs::create_directories(dir / "home");
  // Done before the sim and both downloaders start, so that all of them see the new home and none
  // of these proxy settings.
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  sim::Sim sim(sim::SimOptions{});
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 1;
  }
  const auto user = sim::BaiduWorldOf(sim).Users().at(0);
  auto& content = sim::ContentStoreOf(sim);
  std::vector<std::string> urls;
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("small-{:04}.bin", i);
    // A hundred files share a folder: number 250 becomes /small/d02/small-0250.bin.
    const std::string path = fmt::format("/small/d{:02}/{}", i / 100, name);
    content.PutGenerated(name, size);
    content.MapBaiduPath(user.uid, path, name);
    sim::BaiduSimEntry e;
    e.path = path;
    e.size = size;
    // Needs the PutGenerated call above: Md5Of gives an empty string for a name it does not know.
    e.md5 = content.Md5Of(name);
    sim::BaiduWorldOf(sim).AddEntry(user.uid, e);
    urls.push_back(sim.Url("baidu_content") + "/file/" + name);
  }

  Settings settings = sim.VelmoraSettings();
  net::CacheOpMap caches;
  net::Requester requester(caches);
  baidu::ForumClient forum(requester.DefaultClient(), settings);
  baidu::PCSConfig config(dir / "cfg" / baidu::kConfigFileName, requester, settings, forum);
  if (!config.Init()) return 1;
  if (auto u = config.SetupUserByBDUSS(user.bduss, "", "", ""); !u) {
    std::fprintf(stderr, "sign-in: %s\n", u.error().message.c_str());
    return 1;
  }
  config.Update([](baidu::PCSConfigData& d) { d.EnableHTTPS = false; });
  fs::create_directories(dir / "db");
  auto store = InitDb(dir / "db");
  if (!store) return 1;
  BdFileInfoStore infos(*store->db);
  download::BufferPool buffers;
  download::MigrateCommand command({config, requester, buffers, infos, nullptr});
  // SMALLFILES_TRACE=1: the console with the seconds since the start, on standard error.
  const bool trace = std::getenv("SMALLFILES_TRACE") != nullptr;
  auto start = Clock::now();
  command.SetPrint([&](std::string_view s) {
    if (trace) std::fprintf(stderr, "%.3f %.*s", Since(start), static_cast<int>(s.size()), s.data());
  });

  download::DownloadOptions options;
  // aria2c gets the same number below as its -j.
  options.Parallel = jobs;
  options.Load = jobs;
  options.FullPath = true;
  options.SaveTo = (dir / "velmora").string();
  // Restarted so that the setup is not measured. The trace callback holds `start` by reference and
  // counts from the new value too.
  start = Clock::now();
  command.RunDownload({"/small"}, options);
  const double velmora_s = Since(start);
  const int ok = CountFiles(dir / "velmora", size);

  {
    // The block closes the stream, which writes out the whole list before aria2c reads it.
    std::ofstream list(dir / "urls.txt");
    for (const auto& u : urls) list << u << "\n";
  }
  fs::create_directories(dir / "aria2c");
  start = Clock::now();
  // Overwriting without renaming keeps a second run in the same directory from leaving extra
  // copies for CountFiles to count, and no time goes into preallocating files.
  int rc = Run({"aria2c", "-q", "-j", std::to_string(jobs), "--allow-overwrite=true", "--file-allocation=none",
                "--auto-file-renaming=false", "-d", (dir / "aria2c").string(), "-i", (dir / "urls.txt").string()});
  const double aria2c_s = Since(start);
  const int aria2c_ok = CountFiles(dir / "aria2c", size);
  if (rc != 0) std::fprintf(stderr, "aria2c ended with %d\n", rc);
  std::printf("velmora_s=%.3f aria2c_s=%.3f files=%d ok=%d aria2c_ok=%d\n", velmora_s, aria2c_s, files, ok, aria2c_ok);
  // The exit status depends on Velmora's files alone; aria2c's result is just printed.
  return ok == files ? 0 : 1;
}
