// The benchmarks' memory figure: this process's peak resident set, from the kernel's own count.
#pragma once

#include <fstream>
#include <string>

namespace velmora::bench {

// Peak resident memory of this process in MiB (VmHWM); 0 where the kernel does not say.
inline double PeakRssMib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace velmora::bench
