// A small forward proxy on 127.0.0.1 for proxy tests: HTTP absolute-form requests, CONNECT
// tunnels and SOCKS5 (no authentication, CONNECT only). It reaches loopback targets only and
// counts what it carried. Thread-safe; Stop (or the destructor) ends and joins every thread.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim {

class CountingProxy {
 public:
  CountingProxy();  // listens on a free port of 127.0.0.1
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int port() const { return port_; }
  int http_requests() const { return http_; }
  int connect_tunnels() const { return connect_; }
  int socks_connects() const { return socks_; }
  int total() const { return http_ + connect_ + socks_; }
  // The target of every request carried, in order ("127.0.0.1:8080" or "host:port").
  std::vector<std::string> targets() const;
  void Stop();

 private:
  void Accept(std::stop_token stop);
  void Serve(std::stop_token stop, int fd);
  void AddTarget(const std::string& t);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> http_{0}, connect_{0}, socks_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;   // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace velmora::sim
