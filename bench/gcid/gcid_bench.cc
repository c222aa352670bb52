// Driver of bench/gcid: the drive content hash of one file. Prints "seconds=<s> gcid=<hex>".
#include <chrono>
#include <cstdio>

#include "hovana/gcid.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-gcid-bench FILE\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto gcid = velmora::hovana::CalcFileGcid(argv[1]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!gcid) {
    std::fprintf(stderr, "%s\n", gcid.error().c_str());
    return 1;
  }
  std::printf("seconds=%.4f gcid=%s\n", seconds, gcid->gcid.c_str());
  return 0;
}
