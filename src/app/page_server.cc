#include "app/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "util/ascii.h"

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

using Clock = std::chrono::steady_clock;

// The library's own wait for one read or write; the request's deadline bounds the sum of them.
constexpr auto kIdleWait = std::chrono::seconds(5);

void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  int r = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One connection's socket under one deadline for the whole exchange: a client that trickles its
// request (or reads the answer slowly) loses the connection once the deadline passes, however
// often it sends a byte.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::time_point deadline) : sock_(sock), deadline_(deadline) {}

  bool is_readable() const override { return Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    if (!Wait(POLLIN)) return -1;
    ssize_t n;
    do n = recv(sock_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT)) return -1;
    ssize_t n;
    do n = send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Ready for `events` before the deadline (and within one idle wait).
  bool Wait(short events) const {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline_) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(deadline_ - now, kIdleWait));
      pollfd p{sock_, events, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

 private:
  int sock_;
  Clock::time_point deadline_;
};

// The library's server with one request per connection, each under its own deadline.
class DeadlineServer : public httplib::Server {
 public:
  std::chrono::milliseconds deadline{};

 private:
  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock, Clock::now() + deadline);
    bool closed = false;
    bool ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
    // Closing with unread request bytes would reset the connection and could destroy the answer
    // (a refused body) before the client reads it: stop sending, then drain a little.
    shutdown(sock, SHUT_WR);
    char sink[4096];
    for (size_t drained = 0; drained < 64 * 1024 && stream.Wait(POLLIN);) {
      ssize_t n = recv(sock, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    close(sock);
    return ok;
  }
};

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
  Impl(const FileTree& t, const PageServerLimits& l) : tree(t), limits(l) { server.deadline = l.request_deadline; }

  // Answers a request the page server must refuse; false lets it through.
  bool Refused(const httplib::Request& req, httplib::Response& res) const {
    // A foreign name for this address is how another site's page (DNS rebinding) would reach it.
    if (!allowed_hosts.contains(Lower(req.get_header_value("Host")))) {
      res.status = 421;
      res.set_content("421 misdirected request\n", "text/plain; charset=utf-8");
      return true;
    }
    if (req.has_header("Transfer-Encoding")) {
      res.status = 411;
      res.set_content("411 length required\n", "text/plain; charset=utf-8");
      return true;
    }
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      size_t length = 0;
      bool number = !text.empty() && text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (number) length = std::stoull(text);
      if (!number || length > limits.max_body) {
        res.status = 413;
        res.set_content("413 request entity too large\n", "text/plain; charset=utf-8");
        return true;
      }
    }
    return false;
  }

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
  const PageServerLimits limits;
  DeadlineServer server;
  std::thread thread;
  std::string host;
  int port = 0;
  std::set<std::string> allowed_hosts;  // written by Listen before serving starts, then read-only
};

PageServer::PageServer(const FileTree& tree, PageServerLimits limits)
    : impl_(std::make_unique<Impl>(tree, limits)) {
  // The library's default adds SO_REUSEPORT, which would let a second instance share the port
  // and steal half the page's requests; an address in use must be an error instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->server.set_payload_max_length(limits.max_body);
  impl_->server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return impl_->Refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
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
  for (const std::string& name : {Lower(host), std::string("localhost")}) {
    impl_->allowed_hosts.insert(fmt::format("{}:{}", name, bound));
    if (bound == 80) impl_->allowed_hosts.insert(name);  // the port a Host header may leave out
  }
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
