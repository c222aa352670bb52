// The loopback HTTP server of the embedded page: serves a FileTree and nothing of the disk.
// A folder is answered with its "index.html"; a folder path without its final "/" is redirected to
// the same path with "/" so the page's relative addresses resolve. Thread-safe; one serving thread
// plus one per connection, all joined by Stop.
//
// Only the page's own browser should reach it: a request whose Host header does not name the
// listener (its address or "localhost", with its port) gets 421, a body over the cap 413 (one of
// unknown length 411), and each connection serves one request within a deadline, so no client
// holds a serving thread longer than that.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "app/file_tree.h"

namespace velmora {

struct PageServerLimits {
  size_t max_body = 16 * 1024;  // the page sends no bodies; this leaves room for a stray form
  std::chrono::milliseconds request_deadline = std::chrono::seconds(20);  // from accept to the last byte sent
};

class PageServer {
 public:
  // `tree` must outlive the server.
  explicit PageServer(const FileTree& tree, PageServerLimits limits = {});
  ~PageServer();  // Stop()
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving in the background.
  // The error reads like "listen tcp 127.0.0.1:7216: bind: address already in use".
  std::expected<void, std::string> Listen(const std::string& host, int port);
  // "host:port" of the bound listener.
  std::string Address() const;
  int Port() const;
  // Stops serving and joins every thread; safe to call twice.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path cleaned as a URL path: "." and ".." elements resolved (never above the root), repeated
// "/" collapsed, a leading "/" kept. "/www/../a//b/" -> "/a/b".
std::string CleanUrlPath(const std::string& path);

}  // namespace velmora
