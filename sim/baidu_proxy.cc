/*
 * Runs a small proxy on a loopback port that takes SOCKS5, HTTP CONNECT and plain HTTP requests on
 * the same socket, and counts each kind. One thread accepts connections and gives each its own
 * worker, which peeks at the first byte to pick the protocol, records the target, dials it and
 * copies bytes until a side closes. Dialling is limited to loopback targets, and the rest are
 * recorded and refused. Blocking waits are cut into short polls so that Stop can end the threads,
 * and a mutex guards the target and worker lists.
 */
#include "sim/baidu_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace velmora::sim {
namespace {

// The longest single poll, and so roughly how soon a waiting thread notices a stop request.
constexpr int kPollMs = 50;
// Idle time is added up in poll steps, not read from a clock: 10000 / 50 makes 200 quiet polls
// before giving up.
constexpr int kIdleLimitMs = 10000;

// Waits for `fd` to be readable; false on stop, time-out or error.
bool WaitReadable(std::stop_token& stop, int fd) {
  for (int waited = 0; waited < kIdleLimitMs; waited += kPollMs) {
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, kPollMs);
    // Also true when the peer has hung up or the socket failed; the caller's recv then reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// Loops because TCP may deliver a field in pieces. The idle limit starts afresh for each piece,
// and a close before n bytes counts as failure. With n = 0 it succeeds without reading.
bool ReadExact(std::stop_token& stop, int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(stop, fd)) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would by default end the process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Compares text and resolves nothing. "127.example" passes here, but inet_pton in Dial rejects it.
bool IsLoopbackTarget(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Connects to a loopback host:port; -1 otherwise.
int Dial(const std::string& host, int port) {
  if (!IsLoopbackTarget(host)) return -1;
  std::string ip = host == "localhost" ? "127.0.0.1" : host;
  int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Stays -1 when inet_pton refuses the text, so that case closes the socket just as a failed
  // connect does. On success the caller owns the descriptor.
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1) rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) == 1) rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side closes.
void Pipe(std::stop_token& stop, int a, int b, const std::string& first_to_b = "") {
  if (!first_to_b.empty() && !SendAll(b, first_to_b.data(), first_to_b.size())) return;
  char buf[16384];
  // Measures the quiet time since the last traffic in either direction, so one busy side keeps
  // both open.
  int idle = 0;
  while (!stop.stop_requested() && idle < kIdleLimitMs) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int rc = poll(p, 2, kPollMs);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) {
      idle += kPollMs;
      continue;
    }
    idle = 0;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is read as well: recv hands over what is still queued, then returns 0
      // or less and ends the copying.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!SendAll(i == 0 ? b : a, buf, size_t(n))) return;
    }
  }
}

bool SplitHostPort(const std::string& hp, std::string* host, int* port) {
  // The last colon, so that "[::1]:8080" splits into "[::1]" and 8080; the brackets are removed
  // below.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  *port = std::atoi(hp.c_str() + colon + 1);
  // atoi gives 0 for text that is not a number, which fails here, though the outputs have been
  // written by then.
  return *port > 0;
}

}  // namespace

CountingProxy::CountingProxy() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, which lets the system choose a free one; getsockname then reads it back
  // for port_.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(listen_fd_, 64);
  // Started last, because Accept uses the listening socket at once.
  acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
}

CountingProxy::~CountingProxy() { Stop(); }

// The acceptor is joined first, so no worker can be added after the list is taken. A second call
// finds nothing left to do.
void CountingProxy::Stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the joins happen without mu_; a worker waiting for it in AddTarget could
    // otherwise never finish.
    workers.swap(workers_);
  }
  // Every worker is told to stop before the first join, so they wind down together and not one
  // after another.
  for (auto& w : workers) w.request_stop();
  workers.clear();  // joins
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::vector<std::string> CountingProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void CountingProxy::AddTarget(const std::string& t) {
  std::lock_guard lock(mu_);
  targets_.push_back(t);
}

void CountingProxy::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The worker closes the client socket whichever way Serve returns, so Serve can simply return
    // and must not close it itself.
    workers_.emplace_back([this, fd](std::stop_token s) {
      Serve(s, fd);
      close(fd);
    });
  }
}

void CountingProxy::Serve(std::stop_token stop, int fd) {
  char first = 0;
  // MSG_PEEK leaves the byte queued, so either protocol branch reads its input from the start.
  if (!WaitReadable(stop, fd) || recv(fd, &first, 1, MSG_PEEK) != 1) return;
  if (first == 0x05) {
    // SOCKS5: greeting, then CONNECT to a name or an address.
    char hello[2];
    if (!ReadExact(stop, fd, hello, 2)) return;
    // The count goes through unsigned char because a plain char may be negative from 128 up. The
    // offered methods are read and ignored; the answer is "no authentication".
    std::string methods(size_t(static_cast<unsigned char>(hello[1])), '\0');
    if (!ReadExact(stop, fd, methods.data(), methods.size())) return;
    if (!SendAll(fd, "\x05\x00", 2)) return;
    char head[4];
    if (!ReadExact(stop, fd, head, 4) || head[1] != 0x01) return;
    std::string host;
    if (head[3] == 0x01) {
      unsigned char ip[4];
      if (!ReadExact(stop, fd, reinterpret_cast<char*>(ip), 4)) return;
      host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
    } else if (head[3] == 0x03) {
      unsigned char n = 0;
      if (!ReadExact(stop, fd, reinterpret_cast<char*>(&n), 1)) return;
      host.resize(n);
      if (!ReadExact(stop, fd, host.data(), n)) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!ReadExact(stop, fd, reinterpret_cast<char*>(pb), 2)) return;
    // The port is in network byte order: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    int port = pb[0] << 8 | pb[1];
    // Counted and recorded before dialling, so a refused target appears as well.
    ++socks_;
    AddTarget(host + ":" + std::to_string(port));
    int up = Dial(host, port);
    const char ok[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const char refused[] = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (up < 0) {
      SendAll(fd, refused, sizeof refused);
      return;
    }
    if (SendAll(fd, ok, sizeof ok)) Pipe(stop, fd, up);
    close(up);
    return;
  }
  // HTTP: read the request head.
  std::string head;
  char c;
  // Reads byte by byte so that nothing past the blank line is consumed; a request body or
  // tunnelled data stays in the socket for Pipe.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!WaitReadable(stop, fd) || recv(fd, &c, 1, 0) != 1) return;
    head.push_back(c);
  }
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The target lies between the first and the last space; with a single space both positions are
  // equal and the request is dropped.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (!SplitHostPort(target, &host, &port)) return;
    ++connect_;
    AddTarget(host + ":" + std::to_string(port));
    int up = Dial(host, port);
    if (up < 0) {
      SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 46);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (SendAll(fd, ok.data(), ok.size())) Pipe(stop, fd, up);
    close(up);
    return;
  }
  // Absolute form "http://host:port/path": forwarded in origin form; one request per connection.
  if (!target.starts_with("http://")) return;
  auto slash = target.find('/', 7);
  std::string hostport = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  if (!SplitHostPort(hostport, &host, &port)) {
    host = hostport;
    port = 80;
  }
  ++http_;
  AddTarget(host + ":" + std::to_string(port));
  int up = Dial(host, port);
  if (up < 0) {
    SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 46);
    return;
  }
  std::string rest = head.substr(line_end + 2);
  std::string headers;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t e = rest.find("\r\n", pos);
    std::string h = rest.substr(pos, e - pos);
    pos = e + 2;
    if (h.empty()) break;
    std::string lower = h;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // The client's connection headers are dropped in favour of the "Connection: close" added
    // below, which asks the target to close after its reply and so lets Pipe end.
    if (lower.starts_with("proxy-connection:") || lower.starts_with("connection:")) continue;
    headers += h + "\r\n";
  }
  std::string forwarded = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  Pipe(stop, fd, up, forwarded);
  close(up);
}

}  // namespace velmora::sim
