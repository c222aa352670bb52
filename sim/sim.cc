#include "sim/sim.h"

#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace velmora::sim {

struct Sim::Running {
  const ServiceDef* def = nullptr;
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

Sim::Sim(SimOptions options) : options_(options) {}

Sim::~Sim() { Stop(); }

std::string Sim::Url(const std::string& service) const {
  for (const auto& r : running_)
    if (r->def->name == service) return fmt::format("http://127.0.0.1:{}", r->port);
  return "";
}

bool Sim::Start(std::string* error) {
  const auto& defs = Services();
  for (size_t i = 0; i < defs.size(); ++i) {
    auto r = std::make_unique<Running>();
    r->def = &defs[i];
    r->server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers go out as headers and body in separate writes; with Nagle's wait on top of the
    // client's delayed acknowledgement each small answer would take 40 ms on loopback.
    r->server.set_tcp_nodelay(true);
    int port = options_.port_base == 0 ? r->server.bind_to_any_port("127.0.0.1")
                                       : (r->server.bind_to_port("127.0.0.1", options_.port_base + int(i))
                                              ? options_.port_base + int(i)
                                              : -1);
    if (port < 0) {
      *error = fmt::format("service {}: cannot listen on 127.0.0.1:{}", defs[i].name, options_.port_base + int(i));
      Stop();
      return false;
    }
    r->port = port;
    running_.push_back(std::move(r));
  }
  // Settings first, so that routes can read every service's address.
  for (const auto& r : running_)
    if (!r->def->settings_member.empty()) {
      auto patched = ParseSettings(nlohmann::json{{r->def->settings_member, Url(r->def->name)}}.dump(), settings_);
      if (patched) settings_ = *patched;
    }
  // Browsers refuse their sandbox as root, which is how tests and the demo run. Headless, the
  // tests and the demo act as the person at the window, through a DevTools port they ask for here
  // (the window's profile folder names it in DevToolsActivePort); a person's headed window has none.
  settings_.browser_args = options_.headed
                               ? std::vector<std::string>{"--no-sandbox"}
                               : std::vector<std::string>{"--headless", "--no-sandbox", "--remote-debugging-port=0"};
  for (auto& r : running_) {
    r->server.Get("/__sim/state", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(State().dump(1), "application/json");
    });
    if (r->def->install) r->def->install(*this, r->server);
    r->thread = std::thread([srv = &r->server] { srv->listen_after_bind(); });
    while (!r->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Sim::Stop() {
  for (auto& r : running_) {
    if (r->thread.joinable()) {
      r->server.stop();
      r->thread.join();
    }
  }
  running_.clear();
}

nlohmann::json Sim::State() const {
  nlohmann::json state = nlohmann::json::object();
  state["seed"] = options_.seed;
  nlohmann::json services = nlohmann::json::object();
  for (const auto& r : running_) services[r->def->name] = Url(r->def->name);
  state["services"] = services;
  // The providers run without our lock: they take their services' locks, and a service may note a
  // secret (our lock) while holding its own.
  std::vector<std::pair<std::string, std::function<nlohmann::json()>>> providers;
  {
    std::lock_guard lock(mu_);
    providers = state_providers_;
  }
  for (const auto& [key, provider] : providers) state[key] = provider();
  return state;
}

void Sim::AddStateProvider(std::string key, std::function<nlohmann::json()> provider) {
  std::lock_guard lock(mu_);
  state_providers_.emplace_back(std::move(key), std::move(provider));
}

void Sim::NoteSecret(std::string value) {
  std::lock_guard lock(mu_);
  secrets_.push_back(std::move(value));
}

std::vector<std::string> Sim::NotedSecrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

}  // namespace velmora::sim
