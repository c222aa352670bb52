#include "app/page_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace velmora {
namespace {

std::string ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace

std::string CleanUrlPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

struct PageServer::Impl {
  explicit Impl(const FileTree& t) : tree(t) {}

  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::string clean = CleanUrlPath(req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path);
    std::string name = clean.substr(1);
    if (tree.IsDir(name)) {
      if (!req.path.ends_with("/")) {
        std::string location = clean == "/" ? "/" : clean + "/";
        auto q = req.target.find('?');
        if (q != std::string::npos) location += req.target.substr(q);
        res.status = 301;
        res.set_header("Location", location);
        return;
      }
      name = name.empty() ? "index.html" : name + "/index.html";
    }
    auto data = tree.Find(name);
    if (!data) return NotFound(res);
    res.status = 200;
    res.set_content(data->data(), data->size(), ContentType(name).c_str());
  }

  const FileTree& tree;
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
};

PageServer::PageServer(const FileTree& tree) : impl_(std::make_unique<Impl>(tree)) {
  // The library's default adds SO_REUSEPORT, which would let a second instance share the port
  // and steal half the page's requests; an address in use must be an error instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); });
}

PageServer::~PageServer() { Stop(); }

std::expected<void, std::string> PageServer::Listen(const std::string& host, int port) {
  errno = 0;
  int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    return std::unexpected(fmt::format("listen tcp {}:{}: bind: {}", host, port,
                                       err ? std::strerror(err) : "cannot bind the address"));
  }
  impl_->host = host;
  impl_->port = bound;
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // A stop before the loop runs would be lost, so Listen returns only once it runs.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

std::string PageServer::Address() const { return fmt::format("{}:{}", impl_->host, impl_->port); }
int PageServer::Port() const { return impl_->port; }

void PageServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace velmora
