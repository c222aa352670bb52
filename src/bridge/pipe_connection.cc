#include "bridge/pipe_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::bridge {
namespace {

constexpr const char* kClosed = "browser connection closed";

}  // namespace

PipeConnection::PipeConnection(int fd) : fd_(fd) {}

PipeConnection::~PipeConnection() {
  if (fd_ >= 0) close(fd_);
}

std::expected<void, std::string> PipeConnection::Send(std::string text) {
  text.push_back('\0');
  std::lock_guard lock(send_mu_);
  if (!open_.load()) return std::unexpected(kClosed);
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL: a browser that has gone is an error here, not a SIGPIPE for the process.
    ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A browser that has gone is the same end whether the write or the read notices it first.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      open_.store(false);
      return std::unexpected(kClosed);
    }
    if (n <= 0) return std::unexpected(std::string("write to browser: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, std::string> PipeConnection::Receive() {
  char buf[65536];
  while (true) {
    if (size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    if (!open_.load()) return std::unexpected(kClosed);
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open_.store(false);
      return std::unexpected(kClosed);
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, std::string> PipeConnection::Close() {
  open_.store(false);
  // shutdown, not close: it wakes a Receive blocked in recv, and the descriptor number stays ours
  // until the destructor, so no other file can take it while a thread still uses it.
  if (shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
    return std::unexpected(std::string("close browser connection: ") + std::strerror(errno));
  return {};
}

}  // namespace velmora::bridge
