// A requester and a loopback server that records what it received, with routes that echo a body
// ("/echo"), return the raw body whatever its type ("/raw") and answer "hello" ("/hello").
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include "net/requester.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"

namespace velmora::net::testing {

class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClearProxyEnvironment();
    server_.server().set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) { server_.Record(req); });
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // The raw body, whatever its type (multipart bodies included).
    server_.server().Post("/raw", [](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      std::string body;
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      res.set_content(body, "text/plain");
    });
    server_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
  }

  testkit::LoopbackServer server_;
  CacheOpMap caches_;
  Requester requester_{caches_};
};

}  // namespace velmora::net::testing
