// The interrupt signal (Ctrl-C), delivered to one waiting thread instead of a handler.
// POSIX: SIGINT is blocked in every thread and collected with sigtimedwait.
#pragma once

#include <stop_token>

namespace velmora::platform {

// Blocks the interrupt for the calling thread and the threads it starts afterwards, and ignores
// broken-pipe signals. Call first thing in main, before any thread exists.
void PrepareProcessSignals();

// Waits until an interrupt arrives (true) or `stop` is requested (false).
bool WaitForInterrupt(std::stop_token stop);

}  // namespace velmora::platform
