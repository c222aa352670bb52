// A test's own HTTP server on a free loopback port, served from a thread of its own. The
// destructor stops and joins it, so a test that ends early on a failed assertion never waits on a
// server that nobody stops.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A server on 127.0.0.1 that records what it received, for tests of what a client sends. Routes
// call Record (or the test sets it as the post-routing handler).
class LoopbackServer {
 public:
  struct Seen {
    std::string method, path, body, remote_addr;
    int remote_port = 0;
    httplib::Headers headers;
  };

  LoopbackServer() {
    server_.set_keep_alive_max_count(1000);
    serving_.emplace(server_);
  }
  httplib::Server& server() { return server_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return serving_->port(); }

  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.path, req.body, req.remote_addr, req.remote_port, req.headers});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  httplib::Server server_;
  std::optional<Serving> serving_;  // declared last: stops serving before the rest goes
};

}  // namespace velmora::testkit
