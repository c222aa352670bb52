// Driver of bench/walk: one recursive walk of a Baidu folder through Velmora's PCS client.
// Prints "seconds=<s> entries=<n> listings=<n>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "baidu/listing.h"
#include "baidu/pcs.h"
#include "net/cache.h"
#include "net/requester.h"
#include "util/settings.h"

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
  auto start = std::chrono::steady_clock::now();
  baidu::FilesDirectoriesRecurseList(*pcs, path, nullptr,
                                     [&](int depth, const std::string&, const baidu::FileDirectoryPtr& fd, const baidu::ErrorPtr& err) {
                                       if (err) ++errors;
                                       if (fd && depth > 0) {
                                         ++entries;
                                         if (fd->Isdir) ++folders;
                                       }
                                       return true;
                                     });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.4f entries=%lld listings=%lld errors=%lld\n", seconds, (long long)entries.load(),
              (long long)folders.load() + 1, (long long)errors.load());
  return errors.load() == 0 ? 0 : 1;
}
