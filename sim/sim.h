// velmora-sim: our stand-in for every outside service Velmora talks to, each on its own port of
// 127.0.0.1. A service is a set of routes installed on its own HTTP server; every server also
// answers the control API under "/__sim/".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/settings.h"

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

// One simulated service: its name, the settings member that points at it, and its routes.
struct ServiceDef {
  std::string name;
  std::string settings_member;  // empty when no settings member names it
  std::function<void(Sim&, httplib::Server&)> install;
};

// Every service the simulator runs, in port order (service i listens on port_base + i).
const std::vector<ServiceDef>& Services();

struct SimOptions {
  int port_base = 0;  // 0: free ports
  uint64_t seed = 1;
  bool headed = false;  // the written settings show Velmora's windows instead of running them headless
};

class Sim {
 public:
  explicit Sim(SimOptions options);
  ~Sim();  // Stop()

  // Binds every service and starts serving. Error text names the service and the address.
  bool Start(std::string* error);
  void Stop();

  // Settings for Velmora with every service member pointing at this simulator.
  const Settings& VelmoraSettings() const { return settings_; }
  std::string Url(const std::string& service) const;
  uint64_t Seed() const { return options_.seed; }

  // The control API's view of the world; services add their parts through AddStateProvider.
  nlohmann::json State() const;
  void AddStateProvider(std::string key, std::function<nlohmann::json()> provider);

  // Secret values a service handed out that no other record keeps (a check that none of them
  // reached a log lists them through the control API).
  void NoteSecret(std::string value);
  std::vector<std::string> NotedSecrets() const;

 private:
  struct Running;
  SimOptions options_;
  Settings settings_;
  std::vector<std::unique_ptr<Running>> running_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<nlohmann::json()>>> state_providers_;  // guarded by mu_
  std::vector<std::string> secrets_;                                                    // guarded by mu_
};

}  // namespace velmora::sim
