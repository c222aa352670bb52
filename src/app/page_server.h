// The loopback HTTP server of the embedded page: serves a FileTree and nothing of the disk.
// A folder is answered with its "index.html"; a folder path without its final "/" is redirected to
// the same path with "/" so the page's relative addresses resolve. Thread-safe; one serving thread
// plus one per connection, all joined by Stop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/file_tree.h"

namespace velmora {

class PageServer {
 public:
  // `tree` must outlive the server.
  explicit PageServer(const FileTree& tree);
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
