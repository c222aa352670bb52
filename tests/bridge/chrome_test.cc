// The DevTools session against a stand-in browser: a script that relays its DevTools pipe
// (descriptors 3 and 4) to a socket of the test, whose server answers the way the test says, with
// malformed and unexpected messages in between.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridge/chrome.h"
#include "testkit/testkit.h"

namespace velmora::bridge {
namespace {
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The test's side of the browser. Runs one connection on its own thread; everything it receives is
// recorded, and `respond` decides what goes back (called on the server thread).
class FakeBrowser {
 public:
  using Respond = std::function<void(FakeBrowser&, const json& message)>;

  // `relay` false: the stand-in ends at once, without ever speaking.
  explicit FakeBrowser(Respond respond, bool relay = true) : respond_(std::move(respond)) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port. It is read back below, because the script needs the
    // real number.
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Accepting must not block, or Serve could not notice a stop request when the script never
    // connects.
    acceptor_.non_blocking(true);
    const int port = acceptor_.local_endpoint().port();
    script_ = dir_ / "fake-browser";
    // Descriptor 5 is the socket. A background cat copies the session's commands from 3 to it, and
    // the foreground cat copies the answers to 4. When the socket closes, the foreground cat ends
    // and the script kills the other one.
    std::string relay_lines = relay ? "exec 5<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                          "\ncat <&3 >&5 &\ncat <&5 >&4\nkill $!\n"
                                          // The connection is gone; the browser lives on.
                                          "exec 3<&- 4>&- 5<&-\nexec sleep 60\n"
                                    : "exit 0\n";
    // The pid is written before anything else. The later "exec sleep" keeps the same process, so
    // the number stays right after the connection is gone.
    testkit::WriteFile(script_, "#!/bin/bash\necho $$ > " + (dir_ / "pid").string() +
                                    "\necho 'starting up' >&2\n" + relay_lines);
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script_, fs::perms::owner_all);
    // Started last, when the acceptor is listening and the script is written.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeBrowser() {
    // The stop token only ends the wait for a connection. After that Serve sits in a blocking
    // read, so the join returns once the socket is closed. Tests therefore declare the FakeBrowser
    // before its Chrome, so that the Chrome is destroyed first.
    thread_.request_stop();
    thread_.join();
  }

  const fs::path& script() const { return script_; }
  // Usable only once the script has run far enough to write its pid; std::stoi throws on an empty
  // file.
  int ScriptPid() const { return std::stoi(testkit::ReadFile(dir_ / "pid")); }

  // Server thread only.
  void PushText(std::string text) {
    // Messages on the DevTools pipe are separated by a zero byte, in both directions.
    text.push_back('\0');
    boost::system::error_code ec;
    // The error is dropped on purpose of the overload: the browser side may already be gone, and
    // an exception leaving the server thread would end the test program.
    net::write(*socket_, net::buffer(text), ec);
  }
  void Push(const json& message) { PushText(message.dump()); }
  // A page message inside "Target.receivedMessageFromTarget" of `session`.
  void PushPage(const json& inner, const std::string& session = "S-1") {
    // The inner message is dumped to a string first, because a page message travels as JSON text
    // inside the outer JSON.
    Push(json{{"method", "Target.receivedMessageFromTarget"},
              {"params", {{"sessionId", session}, {"message", inner.dump()}, {"targetId", "PAGE-1"}}}});
  }
  void Drop() {
    boost::system::error_code ec;
    // The next read in Serve then fails, which ends the server thread.
    socket_->close(ec);
  }

  std::vector<json> Received() const {
    // Returns a copy, so callers can walk the list while the server thread goes on appending.
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until a received page message satisfies `pred`.
  std::optional<json> WaitForPageMessage(const std::function<bool(const json&)>& pred) const {
    // 500 rounds of 10 ms, so about five seconds before giving up. Each round scans from the first
    // message, so an old match is returned before a newer one; `pred` has to be narrow enough to
    // tell them apart.
    for (int i = 0; i < 500; ++i) {
      for (const auto& m : Received()) {
        // Commands sent to the browser itself carry no inner message to parse.
        if (m.value("method", "") != "Target.sendMessageToTarget") continue;
        json inner = json::parse(m["params"]["message"].get<std::string>());
        if (pred(inner)) return inner;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  void Serve(std::stop_token stop) {
    tcp::socket socket(io_);
    while (!stop.stop_requested()) {
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec) break;
      std::this_thread::sleep_for(5ms);
    }
    // Stopped before any connection was served; this is how the thread ends for a script that
    // exits at once.
    if (stop.stop_requested()) return;
    // From here on plain blocking reads and writes are wanted, unlike for the acceptor.
    socket.non_blocking(false);
    socket.set_option(tcp::no_delay(true));
    // Must be set before the first respond_ call, since PushText dereferences it without a check.
    socket_.emplace(std::move(socket));
    net::streambuf in;
    while (true) {
      boost::system::error_code ec;
      size_t n = net::read_until(*socket_, in, '\0', ec);
      if (ec) return;
      // read_until counts the zero byte in n, so the text is the first n - 1 bytes.
      std::string text(net::buffers_begin(in.data()), net::buffers_begin(in.data()) + static_cast<long>(n) - 1);
      // Only n bytes are removed: the buffer may already hold the start of the next message.
      in.consume(n);
      json m = json::parse(text);
      {
        // Recorded before the answer goes out, so a test whose Send has returned finds that
        // command in Received(). The lock ends before respond_ runs; a responder that called
        // Received() would otherwise deadlock.
        std::lock_guard lock(mu_);
        received_.push_back(m);
      }
      respond_(*this, m);
    }
  }

  testkit::TempDir dir_;
  fs::path script_;
  Respond respond_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<tcp::socket> socket_;  // server thread only
  mutable std::mutex mu_;
  std::vector<json> received_;  // guarded by mu_
  std::jthread thread_;
};

// A well-behaved browser with noise around every answer. Page commands named "Test.*" steer it.
void Browserish(FakeBrowser& b, const json& m) {
  const std::string method = m.value("method", "");
  if (method == "Target.setDiscoverTargets") {
    // The page target comes last, after text that is not JSON, JSON that is not an object, and two
    // targets of other types. The session has to skip all of these and attach to PAGE-1.
    b.Push(json{{"id", 0}, {"result", json::object()}});
    b.PushText("this is { not json");
    b.PushText("[1, 2, 3]");
    b.Push(json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "B-0"}, {"type", "browser"}}}}}});
    b.Push(json{{"method", "Target.targetCreated"},
                {"params", {{"targetInfo", {{"targetId", "SW-0"}, {"type", "service_worker"}}}}}});
    b.Push(json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "PAGE-1"}, {"type", "page"}}}}}});
    return;
  }
  if (method == "Target.attachToTarget") {
    // An answer with an id nobody used comes first. Taking its session id would break every later
    // command, as page replies come from S-1.
    b.Push(json{{"id", 7}, {"result", {{"sessionId", "WRONG"}}}});
    b.Push(json{{"id", 1}, {"result", {{"sessionId", "S-1"}}}});
    return;
  }
  if (method != "Target.sendMessageToTarget") return;
  // The outer and inner messages share one id. The acknowledgement and the page's real reply thus
  // carry the same number, and only the wrapping tells them apart.
  const int id = m["id"];
  json inner = json::parse(m["params"]["message"].get<std::string>());
  b.Push(json{{"id", id}, {"result", json::object()}});  // the outer acknowledgement
  const std::string page_method = inner.value("method", "");
  const json& params = inner["params"];
  if (page_method == "Test.reply") {
    // Noise first: a reply for this id from another session, broken page messages, a reply
    // nobody waits for, another target's end, an event with no parameters.
    b.PushPage(json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", "from elsewhere"}}}}}}, "S-OTHER");
    b.Push(json{{"method", "Target.receivedMessageFromTarget"}, {"params", {{"sessionId", "S-1"}, {"message", "{oops"}}}});
    b.Push(json{{"method", "Target.receivedMessageFromTarget"}, {"params", {{"sessionId", "S-1"}, {"message", 12}}}});
    b.Push(json{{"method", "Target.receivedMessageFromTarget"}});
    b.Push(json{{"method", "Target.receivedMessageFromTarget"}, {"params", "string params"}});
    b.PushPage(json{{"id", 99999}, {"result", json::object()}});
    b.PushPage(json{{"id", "not a number"}, {"result", json::object()}});
    b.PushPage(json{{"method", "Page.frameNavigated"}, {"params", {{"frame", json::object()}}}});
    b.Push(json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "SW-0"}}}});
    b.Push(json{{"method", "Some.unknownEvent"}, {"params", nullptr}});
    // The test supplies the reply without an id, as it cannot know which one Send will pick; it is
    // filled in here.
    json reply = params["reply"];
    reply["id"] = id;
    b.PushPage(reply);
  } else if (page_method == "Test.raw") {
    // The text is passed on unparsed, so a test can send page messages that this JSON library
    // would refuse to build. The command itself is then answered separately.
    b.Push(json{{"method", "Target.receivedMessageFromTarget"},
                {"params", {{"sessionId", "S-1"}, {"message", params["text"].get<std::string>()}}}});
    b.PushPage(json{{"id", id}, {"result", json::object()}});
  } else if (page_method == "Test.silence") {
  } else if (page_method == "Test.drop") {
    // No reply follows, so the caller of Send can only be released by the end of the connection.
    b.Drop();
  } else if (page_method == "Test.destroy") {
    // Also left without a reply: the session must give up the call when it learns that its page is
    // gone.
    b.Push(json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "PAGE-1"}}}});
  } else if (page_method == "Test.console") {
    b.PushPage(json{{"method", "Runtime.consoleAPICalled"}, {"params", {{"type", "log"}, {"args", {{{"type", "string"}, {"value", "hello from the page"}}}}}}});
    b.PushPage(json{{"id", 5}, {"method", "Runtime.consoleAPICalled"}, {"params", json::object()}});
    b.PushPage(json{{"id", 5}, {"method", "Runtime.exceptionThrown"}, {"params", {{"exceptionDetails", {{"text", "Uncaught boom"}}}}}});
    // The reply goes after the events. The test stops capturing standard error when Send returns,
    // so the events have to be ahead of it on the pipe.
    b.PushPage(json{{"id", id}, {"result", json::object()}});
  } else if (page_method == "Test.callBinding") {
    // The context id 77 is what the session must hand back as contextId when it answers the call.
    b.PushPage(json{{"method", "Runtime.bindingCalled"},
                    {"params", {{"name", params["name"]}, {"payload", params["payload"]}, {"executionContextId", 77}}}});
    b.PushPage(json{{"id", id}, {"result", json::object()}});
  } else if (page_method == "Browser.getWindowForTarget") {
    // Only windowId matters to the tests, which expect 4242 from WindowId().
    json reply = json::parse(R"({"result":{"windowId":4242,"bounds":{"left":1,"top":2,"width":3,"height":4}}})");
    reply["id"] = id;
    b.PushPage(reply);
  } else if (page_method == "Runtime.evaluate") {
    b.PushPage(json{{"id", id}, {"result", {{"result", {{"type", "undefined"}}}}}});
  } else {
    // Everything else, the enable commands included, succeeds with an empty result.
    b.PushPage(json{{"id", id}, {"result", json::object()}});
  }
}

std::unique_ptr<Chrome> StartFake(const FakeBrowser& b, std::vector<std::string> args = {}) {
  auto c = Chrome::Start(b.script().string(), args);
  // Records the failure with its reason and returns null, so callers check the pointer before they
  // use it.
  if (!c) ADD_FAILURE() << c.error();
  return c ? std::move(*c) : nullptr;
}

TEST(DevToolsSessionTest, AttachesToThePageAndSendsTheEnableCommands) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TargetId(), "PAGE-1");
  EXPECT_EQ(c->WindowId(), 4242);

  auto received = browser.Received();
  // Two commands to the browser and eight to the page.
  ASSERT_GE(received.size(), 10u);
  EXPECT_EQ(received[0], json::parse(R"({"id":0,"method":"Target.setDiscoverTargets","params":{"discover":true}})"));
  EXPECT_EQ(received[1], json::parse(R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"PAGE-1"}})"));
  std::vector<std::string> methods;
  for (size_t i = 2; i < received.size(); ++i) {
    const json& outer = received[i];
    EXPECT_EQ(outer["method"], "Target.sendMessageToTarget");
    EXPECT_EQ(outer["params"]["sessionId"], "S-1");
    json inner = json::parse(outer["params"]["message"].get<std::string>());
    // The outer message reuses the inner id; ids start at 3.
    EXPECT_EQ(inner["id"], outer["id"]);
    // Received in the order of their ids: index 2 holds id 3, index 3 holds id 4, and so on.
    EXPECT_EQ(inner["id"], static_cast<int>(i + 1));
    methods.push_back(inner["method"]);
    if (inner["method"] == "Target.setAutoAttach") {
      EXPECT_EQ(inner["params"], json::parse(R"({"autoAttach":true,"waitForDebuggerOnStart":false})"));
    } else if (inner["method"] == "Browser.getWindowForTarget") {
      EXPECT_EQ(inner["params"], json::parse(R"({"targetId":"PAGE-1"})"));
    } else {
      // Looking up a missing key in a non-const json object inserts null, so absent parameters
      // pass here as well as an explicit null.
      EXPECT_TRUE(inner["params"].is_null()) << inner;
    }
  }
  // Sorted because the test fixes which commands are sent, not their order.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"Browser.getWindowForTarget", "Log.enable", "Network.enable",
                                               "Page.enable", "Performance.enable", "Runtime.enable",
                                               "Security.enable", "Target.setAutoAttach"}));

  // With "--headless" the window is not asked for.
  FakeBrowser headless(Browserish);
  auto h = StartFake(headless, {"--headless"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->WindowId(), 0);
  for (const auto& m : headless.Received()) {
    if (m.value("method", "") == "Target.sendMessageToTarget") {
      EXPECT_EQ(m["params"]["message"].get<std::string>().find("getWindowForTarget"), std::string::npos);
    }
  }
}

TEST(DevToolsSessionTest, RepliesByTheFirstRuleThatHoldsPastNoise) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    const char* reply;  // the page reply without its id
    Reply want;
  };
  // Several rows satisfy more than one rule, which pins the order. The thrown string has both a
  // value and exceptionDetails and must come out as a failure; an empty protocol message does not
  // count as an error, so the result is used.
  const Case cases[] = {
      {"protocol error", R"({"error":{"code":-32000,"message":"Cannot navigate"}})", std::unexpected("Cannot navigate")},
      {"empty protocol message falls through", R"({"error":{"message":""},"result":{"frameId":"F"}})",
       R"({"frameId":"F"})"},
      {"thrown string keeps its quotes",
       R"({"result":{"result":{"type":"string","value":"boom"},"exceptionDetails":{"exception":{"type":"string","value":"boom"}}}})",
       std::unexpected("\"boom\"")},
      {"thrown null",
       R"({"result":{"result":{"type":"object","subtype":"null","value":null},"exceptionDetails":{"exception":{"type":"object","value":null}}}})",
       std::unexpected("null")},
      {"error object",
       R"({"result":{"result":{"type":"object","subtype":"error","description":"Error: bad\n    at <anonymous>:1:7"},"exceptionDetails":{"exception":{"type":"object","subtype":"error"}}}})",
       std::unexpected("Error: bad\n    at <anonymous>:1:7")},
      {"thrown undefined is still a failure",
       R"({"result":{"result":{"type":"undefined"},"exceptionDetails":{"text":"Uncaught","exception":{"type":"undefined"}}}})",
       std::unexpected("undefined")},
      {"value", R"({"result":{"result":{"type":"object","value":{"a":[1,"x"]}}}})", R"({"a":[1,"x"]})"},
      {"undefined result", R"({"result":{"result":{"type":"undefined"}}})", ""},
      {"plain command result", R"({"result":{"cookies":[{"name":"n","value":"v"}]}})",
       R"({"cookies":[{"name":"n","value":"v"}]})"},
      {"no result at all", R"({})", ""},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto got = c->Send("Test.reply", json{{"reply", json::parse(c2.reply)}}.dump());
    // Reply holds either a text or an error, and the comparison covers both: an error with the
    // right words does not equal a success.
    EXPECT_EQ(got, c2.want);
  }
  // Parameters that are not JSON fail this one call; the next line checks that the session
  // outlives it.
  EXPECT_FALSE(c->Send("Bad.params", "{not json"));
  EXPECT_FALSE(c->LoopEnded());
}

TEST(DevToolsSessionTest, LoneSurrogatesInAReplyDoNotLoseIt) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  // This Send gets no answer of its own, so it waits on another thread while the main thread
  // crafts the reply for it.
  std::jthread waiter([&] {
    Reply r = c->Send("Test.silence", "null");
    ASSERT_TRUE(r) << r.error();
    // The half surrogate becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because
    // the "b" would otherwise be read as a further hex digit of \xBD. The outer quotes belong to
    // the value, which comes back as JSON text.
    EXPECT_EQ(*r, "\"a\xEF\xBF\xBD" "b\"");
  });
  // The hand-made reply needs the id that the session gave to the waiting call.
  auto silent = browser.WaitForPageMessage([](const json& m) { return m["method"] == "Test.silence"; });
  ASSERT_TRUE(silent);
  std::string text = R"({"id":)" + std::to_string((*silent)["id"].get<int>()) +
                     R"(,"result":{"result":{"type":"string","value":"a\ud800b"}}})";
  ASSERT_TRUE(c->Send("Test.raw", json{{"text", text}}.dump()));
}

TEST(DevToolsSessionTest, BindingCallsRunOnTheirOwnAndAnswerInTheirContext) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(c->Bind("probe", [&](const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
    // The lock guards `got` between the handler and the checks further down.
    std::lock_guard lock(mu);
    got = args;
    return R"({"ok":true})";
  }));
  ASSERT_TRUE(c->Bind("failing", [&](const std::vector<std::string>&) -> std::expected<std::string, std::string> {
    // Holds non-ASCII text, quotes and a closing script tag, each of which needs care inside a
    // script expression.
    return std::unexpected("它 \"failed\" </script>");
  }));
  // Counts the page commands whose text contains `method`, over everything received so far.
  auto sent = [&](const char* method) {
    int n = 0;
    for (const auto& m : browser.Received())
      if (m.value("method", "") == "Target.sendMessageToTarget" &&
          m["params"]["message"].get<std::string>().find(method) != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_EQ(sent("Runtime.addBinding"), 2);
  // Binding a name again sends nothing.
  ASSERT_TRUE(c->Bind("probe", [&](const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
    std::lock_guard lock(mu);
    got = args;
    // The marker shows which handler ran: binding the name again must replace the first one,
    // though the browser is told nothing.
    got.push_back("second");
    return R"({"ok":true})";
  }));
  EXPECT_EQ(sent("Runtime.addBinding"), 2);
  EXPECT_EQ(sent("Page.addScriptToEvaluateOnNewDocument"), 2);

  // Each argument reaches the handler as its own JSON text, so "two" keeps its quotes and the
  // object arrives as {"x":null}.
  ASSERT_TRUE(c->Send("Test.callBinding",
                      json{{"name", "probe"}, {"payload", R"({"name":"probe","seq":5,"args":[1,"two",{"x":null}]})"}}.dump()));
  auto reply = browser.WaitForPageMessage([](const json& m) {
    // The context id sets the answer to a binding call apart from an evaluate sent without one.
    return m["method"] == "Runtime.evaluate" && m["params"].contains("contextId");
  });
  ASSERT_TRUE(reply);
  // The expression is compared with itself, so this checks that expression and contextId are the
  // only keys and that the context is 77. The text is examined below.
  EXPECT_EQ((*reply)["params"], (json{{"expression", (*reply)["params"]["expression"]}, {"contextId", 77}}));
  const std::string expr = (*reply)["params"]["expression"];
  EXPECT_NE(expr.find("window['probe']"), std::string::npos) << expr;
  EXPECT_NE(expr.find("if (\"\")"), std::string::npos) << expr;
  // The number 5 is the seq of the payload, which picks the call to settle; the handler's JSON is
  // placed in the script as it stands.
  EXPECT_NE(expr.find("get(5)({\"ok\":true})"), std::string::npos) << expr;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"1", "\"two\"", R"({"x":null})", "second"}));
  }

  // An error travels as a JSON string literal that script can hold.
  ASSERT_TRUE(c->Send("Test.callBinding",
                      json{{"name", "failing"}, {"payload", R"({"name":"failing","seq":2,"args":[]})"}}.dump()));
  auto failure = browser.WaitForPageMessage([](const json& m) {
    // The earlier answer for "probe" is still in the list and also has a context id, so the name
    // must be part of the condition.
    return m["method"] == "Runtime.evaluate" && m["params"].contains("contextId") &&
           m["params"].value("expression", "").find("'failing'") != std::string::npos;
  });
  ASSERT_TRUE(failure);
  const std::string fexpr = (*failure)["params"]["expression"];
  EXPECT_NE(fexpr.find(R"(get(2)("它 \"failed\" \u003c/script\u003e"))"), std::string::npos) << fexpr;

  // A call of a name nobody bound is ignored.
  size_t before = browser.Received().size();
  ASSERT_TRUE(c->Send("Test.callBinding", json{{"name", "nobody"}, {"payload", R"({"name":"nobody","seq":1,"args":[]})"}}.dump()));
  // Gives a wrongly sent answer time to arrive. The one message added to the count is the
  // Test.callBinding command itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(browser.Received().size(), before + 1);
}

TEST(DevToolsSessionTest, PageConsoleAndExceptionsGoToStandardError) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  // Capturing begins once the session is up, to keep start-up output out of the text.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c->Send("Test.console", "null"));
  std::string err = testing::internal::GetCapturedStderr();
  std::istringstream lines(err);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) {
    // Lines begin with a time such as "2000/01/02 03:04:05 ": ten characters of date, a space,
    // eight of time and a space make 20, and the JSON follows.
    ASSERT_GT(line.size(), 20u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '/' && line[7] == '/' &&
                line[10] == ' ' && line[13] == ':' && line[16] == ':' && line[19] == ' ')
        << line;
    got.push_back(line.substr(20));
  }
  // The console call with an id is not a console event; the exception goes out whatever its id.
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(json::parse(got[0])["method"], "Runtime.consoleAPICalled");
  EXPECT_NE(got[0].find("hello from the page"), std::string::npos);
  EXPECT_EQ(json::parse(got[1])["method"], "Runtime.exceptionThrown");
}

TEST(DevToolsSessionTest, ThePageTargetEndingStopsTheBrowserAndWakesWaitingCalls) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  std::jthread waiter([&] {
    Reply r = c->Send("Test.silence", "null");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "browser connection closed");
  });
  // Without this wait the target could end before the other thread's Send is under way, and no
  // pending call would be tested.
  ASSERT_TRUE(browser.WaitForPageMessage([](const json& m) { return m["method"] == "Test.silence"; }));
  // The command that ends the page gets no reply either, so it must fail instead of hanging.
  EXPECT_FALSE(c->Send("Test.destroy", "null"));
  waiter.join();
  EXPECT_TRUE(c->LoopEnded());
  std::stop_source never;
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 128 + 9
  // = 137. It shows that the browser was killed and did not exit by itself.
  EXPECT_EQ(c->Process().Wait(never.get_token()), std::optional<int>(128 + SIGKILL));
  // Once the loop has ended, new calls fail at once instead of waiting for a reply.
  EXPECT_FALSE(c->Eval("1"));
}

TEST(DevToolsSessionTest, TheConnectionClosingAloneEndsTheLoopButNotTheBrowser) {
  FakeBrowser browser(Browserish);
  auto c = StartFake(browser);
  ASSERT_TRUE(c);
  std::jthread waiter([&] { EXPECT_FALSE(c->Send("Test.silence", "null")); });
  ASSERT_TRUE(browser.WaitForPageMessage([](const json& m) { return m["method"] == "Test.silence"; }));
  // Closing the socket makes the script close its pipe ends and turn into a sleep, so the session
  // sees the end of the connection while the process lives on.
  EXPECT_FALSE(c->Send("Test.drop", "null"));
  waiter.join();
  EXPECT_TRUE(c->LoopEnded());
  std::stop_source stop;
  // The process is still running, so Wait can only return through the stop token, and then without
  // an exit status.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(c->Process().Wait(stop.get_token()), std::nullopt);
  // Signal 0 delivers nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(c->Process().Pid(), 0), 0);
  ASSERT_TRUE(c->Kill());
  std::stop_source never;
  EXPECT_EQ(c->Process().Wait(never.get_token()), std::optional<int>(128 + SIGKILL));
}

TEST(DevToolsSessionTest, StartFailuresStopTheBrowser) {
  // Attach refused.
  FakeBrowser refusing([](FakeBrowser& b, const json& m) {
    if (m["method"] == "Target.attachToTarget") {
      b.Push(json::parse(R"({"id":1,"error":{"code":-32602,"message":"No target with given id found"}})"));
      return;
    }
    Browserish(b, m);
  });
  auto r = Chrome::Start(refusing.script().string(), {});
  ASSERT_FALSE(r);
  // A refused attach reports the whole error object, whereas a refused page command, checked
  // further down, reports only its message.
  EXPECT_EQ(r.error(), R"(Target error: {"code":-32602,"message":"No target with given id found"})");
  // A process that has died but not been waited for still accepts signal 0, so this also shows
  // that Start reaped the browser before it returned.
  EXPECT_NE(::kill(refusing.ScriptPid(), 0), 0);

  // An enable command refused.
  FakeBrowser no_log([](FakeBrowser& b, const json& m) {
    if (m["method"] == "Target.sendMessageToTarget" &&
        m["params"]["message"].get<std::string>().find("Log.enable") != std::string::npos) {
      json inner = json::parse(m["params"]["message"].get<std::string>());
      // The refusal carries the command's own id and arrives as a page message, the way a normal
      // reply would.
      b.PushPage(json{{"id", inner["id"]}, {"error", {{"code", -32601}, {"message", "'Log.enable' wasn't found"}}}});
      return;
    }
    Browserish(b, m);
  });
  r = Chrome::Start(no_log.script().string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "'Log.enable' wasn't found");
  EXPECT_NE(::kill(no_log.ScriptPid(), 0), 0);

  // The browser ends without ever speaking on its pipe.
  FakeBrowser silent(Browserish, /*relay=*/false);
  // The script exits with status 0, so the failure has to come from the closed pipe and not from
  // the exit status.
  r = Chrome::Start(silent.script().string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "browser connection closed");

  r = Chrome::Start("/nonexistent/browser", {});
  ASSERT_FALSE(r);
  // Only the path is looked for, as the rest of the message is not fixed by this test.
  EXPECT_NE(r.error().find("/nonexistent/browser"), std::string::npos);
}

}  // namespace
}  // namespace velmora::bridge
