/*
 * Runs an HTTP server on its own thread and puts a token check and a JSON parse in front of each
 * handler. Start registers the routes, binds the port, then starts the accept loop and waits until
 * it runs. Admit and Revoke change the token set while server threads read it, so all three users
 * of the set take mu_. Destruction stops the loop before joining its thread.
 */
#include "plugin/callback_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

namespace velmora::plugin {
namespace {

constexpr size_t kMaxBody = 4 << 20;
constexpr const char* kBearer = "Bearer ";

}  // namespace

CallbackServer::CallbackServer() : server_(std::make_unique<httplib::Server>()) {}

std::expected<std::unique_ptr<CallbackServer>, std::string> CallbackServer::Start(std::map<std::string, Handler> routes) {
  std::unique_ptr<CallbackServer> self(new CallbackServer());
  httplib::Server& server = *self->server_;
  server.set_payload_max_length(kMaxBody);
  // The route lambdas hold a plain pointer: the object owns the server that stores them, and its
  // address stays the same when the unique_ptr is handed out.
  CallbackServer* raw = self.get();
  for (auto& [path, handler] : routes) {
    server.Post(path, [raw, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      if (!raw->Admitted(req.get_header_value("Authorization"))) {
        res.status = 401;
        res.set_content("unknown or missing token", "text/plain");
        return;
      }
      // With exceptions turned off, malformed text yields a discarded value instead of a throw.
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded()) {
        res.status = 400;
        res.set_content("the body is not JSON", "text/plain");
        return;
      }
      std::expected<nlohmann::ordered_json, std::string> answer = std::unexpected("no answer");
      try {
        // A handler that throws a std::exception is answered like one that returns an error: 400
        // with its text.
        answer = handler(body);
      } catch (const std::exception& e) {
        answer = std::unexpected(e.what());
      }
      if (!answer) {
        res.status = 400;
        res.set_content(answer.error(), "text/plain");
        return;
      }
      // Invalid UTF-8 is replaced, because the default error handler would throw here, outside the
      // try.
      res.set_content(answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
  }
  // Binding comes before the thread starts, so the chosen port is known for address_.
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("plugin endpoint: cannot listen on 127.0.0.1");
  self->address_ = "http://127.0.0.1:" + std::to_string(port);
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  // listen_after_bind blocks until the server stops, hence the thread; loop_ended keeps the wait
  // below from spinning forever if it returns at once.
  self->listener_ = std::jthread([raw, loop_ended] {
    raw->server_->listen_after_bind();
    *loop_ended = true;
  });
  // A stop before the loop runs would be lost, so the server is handed out only once it runs.
  while (!server.is_running() && !*loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*loop_ended) return std::unexpected("plugin endpoint: the server did not start");
  return self;
}

CallbackServer::~CallbackServer() {
  // Makes listen_after_bind return; without it the join would not end.
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string CallbackServer::Admit() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: no safe token to give
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: 0xa7 becomes "a7", so 32 bytes give 64 characters.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  std::lock_guard lock(mu_);
  tokens_.insert(token);
  return token;
}

// Affects later checks only: a request already admitted still runs its handler to the end.
void CallbackServer::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
}

bool CallbackServer::Admitted(const std::string& authorization) {
  if (!authorization.starts_with(kBearer)) return false;
  std::string_view presented = std::string_view(authorization).substr(std::char_traits<char>::length(kBearer));
  std::lock_guard lock(mu_);
  bool found = false;
  // Compared in constant time, every one of them, so timing tells nothing about a token.
  for (const auto& token : tokens_)
    if (token.size() == presented.size() && CRYPTO_memcmp(token.data(), presented.data(), token.size()) == 0)
      found = true;
  return found;
}

}  // namespace velmora::plugin
