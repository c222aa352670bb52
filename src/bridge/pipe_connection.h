// The DevTools pipe of a browser we started: JSON messages, each ended by a NUL byte, over a
// stream socket whose other end is the browser's descriptors 3 and 4. Nothing else on the machine
// can reach it, unlike a DevTools port.
//
// Thread-safe: any thread may Send or Close at any time; one thread at a time receives. Each Send
// goes out whole; sends from several threads never interleave.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <string>

namespace velmora::bridge {

class PipeConnection {
 public:
  // Takes ownership of `fd`, a connected stream socket.
  explicit PipeConnection(int fd);
  ~PipeConnection();  // no call may still be running in another thread
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Writes one message and its terminator.
  std::expected<void, std::string> Send(std::string text);
  // Waits for the next message; an error once the connection is closed or broken.
  std::expected<std::string, std::string> Receive();
  // Shuts the connection down at once: a waiting Receive and later sends fail.
  std::expected<void, std::string> Close();
  // False after Close or once the browser's end has gone.
  bool IsOpen() const { return open_.load(); }

 private:
  const int fd_;
  std::atomic<bool> open_{true};
  std::mutex send_mu_;   // one whole message at a time
  std::string pending_;  // received bytes not yet handed out; the receiving thread's alone
};

}  // namespace velmora::bridge
