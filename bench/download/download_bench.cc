// Driver of the download and md5 benchmarks: one download through Velmora's ranged downloader
// (hashing what it writes with --hash 1, as the download unit does), or the download unit's MD5
// check over a file. Prints "seconds=<s> rss_mib=<peak resident MiB> cpu_s=<user and system
// seconds>", and for a download where the time went: "setup_s" until the workers start (probe,
// state file, preallocation), "last_byte_s" until the last byte was written, "end_s" until the
// run returned.
#include <fcntl.h>
#include <sys/resource.h>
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
#include "bench/common/peak_rss.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmora::bench::PeakRssMib;

// Remembers when the last write happened; the downloader writes under one lock, and the time is
// read after its threads are joined.
struct TimedWriter : velmora::download::WriterAt {
  velmora::download::WriterAt& inner;
  Clock::time_point last{};
  explicit TimedWriter(velmora::download::WriterAt& w) : inner(w) {}
  std::expected<void, std::string> WriteAt(const char* data, size_t n, int64_t offset) override {
    auto r = inner.WriteAt(data, n, offset);
    last = Clock::now();
    return r;
  }
  int Fd() const override { return inner.Fd(); }
};

double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string url, out, md5_path;
  int parallel = 5, cache = 65536;
  bool hash = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--url") url = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--parallel") parallel = std::atoi(argv[i + 1]);
    else if (a == "--cache") cache = std::atoi(argv[i + 1]);
    else if (a == "--md5") md5_path = argv[i + 1];
    else if (a == "--hash") hash = std::atoi(argv[i + 1]) != 0;
  }
  auto start = Clock::now();
  Clock::time_point started = start, last_byte = start, ended = start;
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
    download::FdWriterAt file(fd);
    TimedWriter writer(file);
    download::Config config;
    config.MaxParallel = parallel;
    config.CacheSize = cache;
    config.InstanceStatePath = out + ".Velmora-downloading";
    download::BufferPool buffers;
    download::Downloader d(url, &writer, buffers, config);
    d.SetClient(&client);
    d.SetDURLCheckFunc(download::BaiduPCSURLCheckFunc);
    d.SetHashing(hash);
    d.OnExecute([&] { started = Clock::now(); });
    auto r = d.Execute();
    ended = Clock::now();
    last_byte = writer.last;
    ::close(fd);
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
      return 1;
    }
  }
  auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  double seconds = at(Clock::now());
  if (md5_path.empty())
    std::printf("seconds=%.3f rss_mib=%.1f cpu_s=%.3f setup_s=%.3f last_byte_s=%.3f end_s=%.3f\n", seconds,
                PeakRssMib(), CpuSeconds(), at(started), at(last_byte), at(ended));
  else
    std::printf("seconds=%.3f rss_mib=%.1f cpu_s=%.3f\n", seconds, PeakRssMib(), CpuSeconds());
  return 0;
}
