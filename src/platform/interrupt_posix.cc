#include <signal.h>

#include <cerrno>
#include <ctime>

#include "platform/interrupt.h"

namespace velmora::platform {

void PrepareProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool WaitForInterrupt(std::stop_token stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // A short timeout keeps the wait stoppable without a second signal path.
  const timespec tick{0, 100'000'000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT) return true;
  }
  return false;
}

}  // namespace velmora::platform
