// A test's own HTTP server on a free loopback port, served from a thread of its own. The
// destructor stops and joins it, so a test that ends early on a failed assertion never waits on a
// server that nobody stops.
#pragma once

#include <chrono>
#include <thread>

#include <httplib.h>

namespace velmora::testkit {

class Serving {
 public:
  explicit Serving(httplib::Server& server)
      : server_(server), port_(server.bind_to_any_port("127.0.0.1")), thread_([this] { server_.listen_after_bind(); }) {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Serving() { Stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  int port() const { return port_; }

  // Ends serving before the end of the scope; once stopped, the server does not start again.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server& server_;
  int port_;
  std::thread thread_;
};

}  // namespace velmora::testkit
