// The loopback endpoint scripts call back into: an HTTP server on 127.0.0.1 at a free port that
// serves only the POST routes it was given, and only to callers bearing a token it handed out and
// has not revoked ("Authorization: Bearer <token>"). Anything else is refused before a handler
// runs: 401 without a token or with an unknown or revoked one, 404 for another path.
//
// Thread-safe. Handlers run on the server's own threads, several at once; they must not outlive
// what they use, which the destructor guarantees by stopping and joining the server first.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
class Server;
}

namespace velmora::plugin {

class CallbackServer {
 public:
  // Takes the request's JSON body; answers a JSON value (200) or a text that says what was wrong
  // with the request (400).
  using Handler = std::function<std::expected<nlohmann::ordered_json, std::string>(const nlohmann::json& body)>;

  // Listens on 127.0.0.1 at a free port; the error names what failed.
  static std::expected<std::unique_ptr<CallbackServer>, std::string> Start(std::map<std::string, Handler> routes);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  // A fresh random token (256 bits, hexadecimal) that calls are served with until it is revoked.
  // The token is a secret: never log it.
  std::string Admit();
  void Revoke(const std::string& token);

 private:
  CallbackServer();
  bool Admitted(const std::string& authorization);

  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  std::mutex mu_;
  std::set<std::string> tokens_;  // guarded by mu_
  std::jthread listener_;         // stopped and joined before the rest goes
};

}  // namespace velmora::plugin
