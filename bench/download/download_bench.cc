// Driver of the download and md5 benchmarks: one download through Velmora's ranged downloader, or
// the download unit's MD5 check over a file. Prints "seconds=<s> rss_mib=<peak resident MiB>".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "download/checksum.h"
#include "download/downloader.h"
#include "download/pcs_url_check.h"
#include "net/cache.h"
#include "net/requester.h"

namespace {

double PeakRssMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string url, out, md5_path;
  int parallel = 5, cache = 65536;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--url") url = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--parallel") parallel = std::atoi(argv[i + 1]);
    else if (a == "--cache") cache = std::atoi(argv[i + 1]);
    else if (a == "--md5") md5_path = argv[i + 1];
  }
  auto start = std::chrono::steady_clock::now();
  if (!md5_path.empty()) {
    download::LocalFileChecksum sum(md5_path, 262144, 262144);
    if (!sum.OpenPath() || !sum.Sum(download::kCHECKSUM_MD5)) {
      std::fprintf(stderr, "md5 failed\n");
      return 1;
    }
    std::fprintf(stderr, "%s\n", download::HexOf(sum.meta.MD5).c_str());
  } else {
    net::CacheOpMap caches;
    net::Requester requester(caches);
    net::HTTPClient client(requester);
    client.SetTimeout(std::chrono::seconds(3600));
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    download::FdWriterAt writer(fd);
    download::Config config;
    config.MaxParallel = parallel;
    config.CacheSize = cache;
    config.InstanceStatePath = out + ".Velmora-downloading";
    download::BufferPool buffers;
    download::Downloader d(url, &writer, buffers, config);
    d.SetClient(&client);
    d.SetDURLCheckFunc(download::BaiduPCSURLCheckFunc);
    auto r = d.Execute();
    ::close(fd);
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.3f rss_mib=%.1f\n", seconds, PeakRssMib());
  return 0;
}
