// The only translation unit that compiles Boost.Beast: everything else sees websocket.h.
#include "bridge/websocket.h"

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Large enough for any cookie list or evaluation result a window hands back.
constexpr std::uint64_t kMaxMessage = 256ull << 20;

struct Url {
  std::string host, port, target;
};

std::expected<Url, std::string> ParseWsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected("websocket: unsupported address " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  // The last colon separates the port, since an IPv6 host has colons of its own. A closing bracket
  // at the end, as in "[::1]", means that colon belongs to the address and no port was given.
  if (colon == std::string_view::npos || authority.empty() || authority.back() == ']') {
    out.host = authority;
    out.port = "80";
  } else {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty() || out.port.empty()) return std::unexpected("websocket: bad address " + std::string(url));
  return out;
}

}  // namespace

// The connection's state, worked on by one I/O thread once Connect has started it. Other threads
// post work to `io` instead of touching the stream or the queue, so neither needs a lock; `open`
// is atomic because callers also read it directly.
struct WebSocketClient::Impl {
  // Held by shared_ptr, so the text outlives the asynchronous write that points into it. `done`
  // must be set exactly once: it is what the waiting Send blocks on.
  struct Write {
    std::string text;
    std::promise<std::expected<void, std::string>> done;
  };

  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // Keeps io.run() from returning while no operation is outstanding.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::jthread thread;
  std::atomic<bool> open{true};

  // Touched on the I/O thread only.
  std::deque<std::shared_ptr<Write>> writes;
  beast::flat_buffer read_buffer;

  // Needs a non-empty queue. Beast allows one write at a time on a stream, so the front entry is
  // the one in flight and its handler starts the next.
  void StartNextWrite() {
    auto w = writes.front();
    ws.async_write(net::buffer(w->text), [this, w](beast::error_code ec, std::size_t) {
      // Popped first, so that on an error FailQueued settles only the entries behind this one and
      // never sets its promise a second time.
      writes.pop_front();
      if (ec) {
        const std::string why = "websocket: write: " + ec.message();
        w->done.set_value(std::unexpected(why));
        FailQueued(why, 0);
        return;
      }
      w->done.set_value({});
      if (!writes.empty()) StartNextWrite();
    });
  }

  // Fails the queued writes behind the first `keep` (a write in flight keeps its entry until its
  // own handler runs).
  void FailQueued(const std::string& why, size_t keep) {
    while (writes.size() > keep) {
      writes.back()->done.set_value(std::unexpected(why));
      writes.pop_back();
    }
  }

  std::expected<void, std::string> CloseOnIoThread() {
    // Two threads can both pass the check in Close; the exchange lets one of them do the work and
    // the other gets success.
    if (!open.exchange(false)) return {};
    beast::error_code ec;
    auto& sock = ws.next_layer();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    // A failed shutdown is dropped, as the peer may already have gone; only the result of close is
    // reported. Closing the socket also cancels a pending read or write, whose handler then runs
    // with an error and releases its caller.
    ec = {};
    sock.close(ec);
    // With three writes queued, the second and third fail here and the first is settled by its own
    // handler.
    FailQueued("websocket: connection closed", 1);
    if (ec) return std::unexpected("websocket: close: " + ec.message());
    return {};
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Resolving, connecting and the handshake block the calling thread. The I/O thread starts only
// after all of them succeed, so an early return has no thread to stop.
std::expected<std::unique_ptr<WebSocketClient>, std::string> WebSocketClient::Connect(std::string_view url,
                                                                                      std::string_view origin) {
  auto parsed = ParseWsUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return std::unexpected("websocket: resolve " + parsed->host + ": " + ec.message());
  net::connect(impl->ws.next_layer(), endpoints, ec);
  if (ec) return std::unexpected("websocket: connect " + std::string(url) + ": " + ec.message());
  // Commands are small and each waits for its reply: no batching delay.
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);
  std::string origin_text(origin);
  impl->ws.set_option(websocket::stream_base::decorator([origin_text](websocket::request_type& req) {
    if (!origin_text.empty()) req.set(beast::http::field::origin, origin_text);
  }));
  impl->ws.read_message_max(kMaxMessage);
  websocket::response_type response;
  impl->ws.handshake(response, parsed->host + ":" + parsed->port, parsed->target, ec);
  if (ec) {
    std::string why = "websocket: handshake: " + ec.message();
    // A server that answers the upgrade with 403, for example, adds " (HTTP 403)" to the error.
    if (response.result_int() != 0 && response.result_int() != 101)
      why += " (HTTP " + std::to_string(response.result_int()) + ")";
    return std::unexpected(why);
  }
  impl->ws.text(true);
  // Must come before the thread starts: with nothing posted yet, run() would return at once and a
  // later Send would wait forever.
  impl->work.emplace(net::make_work_guard(impl->io));
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->io.run(); });
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

// The order matters: Close ends pending operations, dropping the guard lets run() return once
// their handlers are done, and only then can the join finish. Must not run on the I/O thread,
// which would wait for itself.
WebSocketClient::~WebSocketClient() {
  Close();
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Blocks until the write has finished or failed, not until the peer answers.
std::expected<void, std::string> WebSocketClient::Send(std::string text) {
  auto w = std::make_shared<Impl::Write>();
  w->text = std::move(text);
  auto done = w->done.get_future();
  net::post(impl_->io, [impl = impl_.get(), w] {
    if (!impl->open) {
      w->done.set_value(std::unexpected("websocket: connection closed"));
      return;
    }
    impl->writes.push_back(w);
    // A size of one means nothing was in flight; otherwise the running write's handler reaches
    // this entry in turn.
    if (impl->writes.size() == 1) impl->StartNextWrite();
  });
  return done.get();
}

// One call at a time: Beast allows a single outstanding read, and all reads share `read_buffer`.
// The handlers may refer to the local promise because this function does not return before it is
// set.
std::expected<std::string, std::string> WebSocketClient::Receive() {
  std::promise<std::expected<std::string, std::string>> promise;
  auto received = promise.get_future();
  net::post(impl_->io, [impl = impl_.get(), &promise] {
    if (!impl->open) {
      promise.set_value(std::unexpected("websocket: connection closed"));
      return;
    }
    impl->ws.async_read(impl->read_buffer, [impl, &promise](beast::error_code ec, std::size_t) {
      if (ec) {
        promise.set_value(std::unexpected("websocket: read: " + ec.message()));
        return;
      }
      promise.set_value(beast::buffers_to_string(impl->read_buffer.data()));
      // Without this the next message would be appended to this one. Doing it after set_value is
      // in time, because a new read has to be posted to this same thread and runs after this
      // handler.
      impl->read_buffer.consume(impl->read_buffer.size());
    });
  });
  return received.get();
}

std::expected<void, std::string> WebSocketClient::Close() {
  if (!impl_->open) return {};
  std::promise<std::expected<void, std::string>> promise;
  auto closed = promise.get_future();
  // Posted because the socket may not be used from two threads at once; the wait keeps the
  // referenced promise alive.
  net::post(impl_->io, [impl = impl_.get(), &promise] { promise.set_value(impl->CloseOnIoThread()); });
  return closed.get();
}

bool WebSocketClient::IsOpen() const { return impl_->open; }

}  // namespace velmora::bridge
