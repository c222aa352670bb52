// velmora-sim: runs every simulated outside service on 127.0.0.1 and writes Velmora's settings.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "sim/sim.h"

namespace {

constexpr const char* kUsage =
    "Usage: velmora-sim [options]\n"
    "Simulates the outside services Velmora talks to, each on its own port of 127.0.0.1.\n"
    "\n"
    "  --settings FILE     write Velmora's settings (every service member pointing here) to FILE\n"
    "  --port-base N       listen on N, N+1, ... (default: free ports)\n"
    "  --seed N            seed of the simulated world (default 1)\n"
    "  --max-seconds N     end by itself after N seconds (default: run until SIGTERM or SIGINT)\n"
    "  --headed            let Velmora show its browser windows (default: headless)\n"
    "  --help              this text\n"
    "\n"
    "Prints one line \"velmora-sim ready <control url>\" once every service listens.\n"
    "GET /__sim/state on any service describes the world.\n";

// Accepts a whole decimal number within min and max, and leaves out untouched on failure. errno is
// cleared first because strtoll reports overflow through it; end catches empty text and trailing
// characters, as in "12x".
bool ParseNumber(const char* text, long long min, long long max, long long& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::sim;
  // The mask is set before Sim can start threads, since new threads inherit it. Otherwise a
  // SIGTERM could be delivered to one of them and end the process before sim.Stop() runs.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  SimOptions options;
  std::string settings_path;
  long long max_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the option's value, so the loop does not read it as an option. A missing value
    // ends the program with status 2, as the other argument errors do; failures after parsing
    // return 1.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "velmora-sim: %s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    long long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--headed") {
      options.headed = true;
    } else if (a == "--settings") {
      settings_path = value("--settings");
    } else if (a == "--port-base") {
      if (!ParseNumber(value("--port-base"), 1, 65000, n)) {
        std::fprintf(stderr, "velmora-sim: --port-base takes a port from 1 to 65000\n");
        return 2;
      }
      options.port_base = int(n);
    } else if (a == "--seed") {
      if (!ParseNumber(value("--seed"), 0, (1LL << 62), n)) {
        std::fprintf(stderr, "velmora-sim: --seed takes a non-negative number\n");
        return 2;
      }
      options.seed = uint64_t(n);
    } else if (a == "--max-seconds") {
      if (!ParseNumber(value("--max-seconds"), 1, 7 * 24 * 3600, n)) {
        std::fprintf(stderr, "velmora-sim: --max-seconds takes a number of seconds from 1\n");
        return 2;
      }
      max_seconds = n;
    } else {
      std::fprintf(stderr, "velmora-sim: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  Sim sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "velmora-sim: %s\n", error.c_str());
    return 1;
  }
  if (!settings_path.empty()) {
    // The text goes to a neighbouring file that is then renamed, so a reader polling for the
    // settings does not meet a half-written one. The inner block closes the stream, flushing it,
    // before the rename.
    std::string tmp = settings_path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << sim.VelmoraSettings().ToJsonText();
      if (!out) {
        std::fprintf(stderr, "velmora-sim: cannot write %s\n", settings_path.c_str());
        return 1;
      }
    }
    std::rename(tmp.c_str(), settings_path.c_str());
  }
  std::printf("velmora-sim ready %s\n", sim.Url("control").c_str());
  // Standard output to a pipe is block-buffered, so without the flush a parent process waiting for
  // the ready line would not receive it.
  std::fflush(stdout);

  // sigtimedwait returns -1 after 200 ms without a signal, so the deadline is looked at about five
  // times a second. A deadline of 0 means none.
  timespec tick{0, 200'000'000};
  std::time_t deadline = max_seconds > 0 ? std::time(nullptr) + max_seconds : 0;
  while (true) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (deadline != 0 && std::time(nullptr) >= deadline) break;
  }
  sim.Stop();
  return 0;
}
