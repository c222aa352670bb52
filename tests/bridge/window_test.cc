// Windows against real headless Chromium on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/bind.h"
#include "bridge/websocket.h"
#include "bridge/window.h"
#include "testkit/serving.h"
#include "testkit/testkit.h"
#include "util/page_api.h"

namespace velmora::bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Headless and quiet: the machine has no display and no outside network.
std::vector<std::string> TestArgs(std::vector<std::string> more = {}) {
  // Extra switches go after the common ones, so a caller adds to the list and cannot drop any of
  // it.
  std::vector<std::string> args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-component-update"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool WaitLoaded(UI& ui, const std::string& url_part);

// A new window whose first page has loaded: evaluations and binding calls made while the window's
// first navigation is still under way would land in a document that is about to go.
std::unique_ptr<UI> Open(WindowOptions options = {}) {
  if (options.args.empty()) options.args = TestArgs();
  // Width decides for both: a height given without a width is replaced by 680 too.
  if (options.width == 0) options.width = 1200, options.height = 680;
  // NewUI returns either a window or an error text. The error is recorded as a non-fatal failure
  // and null is returned, so callers must assert on the pointer before using it.
  auto ui = NewUI(options);
  if (!ui) {
    ADD_FAILURE() << ui.error();
    return nullptr;
  }
  // Without a url the start page is expected to be a data: document. On a timeout the failure is
  // recorded but the window is still handed back, so the caller can close it.
  if (!WaitLoaded(**ui, options.url.empty() ? std::string("data:text/html,") : options.url))
    ADD_FAILURE() << "the window's first page did not load";
  return std::move(*ui);
}

// A window with a DevTools port asked for on purpose, as outside tools use it.
WindowOptions WithPort() {
  WindowOptions options;
  // Port 0 lets the browser pick a free port, so windows open side by side cannot collide; the
  // choice is written to DevToolsActivePort in the profile folder.
  options.args = TestArgs({"--remote-debugging-port=0"});
  return options;
}

// The browser's DevTools address, read the way outside tools find it.
std::string DevToolsUrl(const UI& ui) {
  std::string text = testkit::ReadFile(fs::path(ui.ProfileDir()) / "DevToolsActivePort");
  auto nl = text.find('\n');
  return "ws://127.0.0.1:" + text.substr(0, nl) + text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

// A loopback site for the page to visit.
class Site {
 public:
  Site() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>site</body></html>", "text/html");
    });
    // A page holding a frame of `src`, keeping what the frame posts to it in window.posted.
    server_.Get("/framed", [](const httplib::Request& req, httplib::Response& res) {
      // The listener's script stands before the iframe, so it is in place before the frame can
      // post. The src value goes into the markup as it came, so pass plain URLs without quotes.
      res.set_content("<html><body><script>window.addEventListener('message', e => { window.posted = e.data; });"
                      "</script><iframe src=\"" + req.get_param_value("src") + "\"></iframe></body></html>",
                      "text/html");
    });
    // A page that calls the window's binding probeOrigin and posts the outcome to its parent.
    server_.Get("/caller", [](const httplib::Request&, httplib::Response& res) {
      // Both outcomes are posted as text with a prefix, so the test can tell a refusal from an
      // answer. The target is '*' because the framing page may have another origin.
      res.set_content("<html><body><script>probeOrigin().then(v => parent.postMessage('ok:' + v, '*'),"
                      " e => parent.postMessage('err:' + e, '*'));</script></body></html>",
                      "text/html");
    });
    server_.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "velmora_probe=v4lue; Path=/");
      res.set_content("<html><body>cookie</body></html>", "text/html");
    });
    // One request per connection: the browser's idle keep-alive connections would hold up stop().
    server_.set_keep_alive_max_count(1);
    // Serving starts last, once every route and the connection limit are in place.
    serving_.emplace(server_);
  }
  // The port is part of an origin, so two Site objects alive together count as different origins
  // although both are on 127.0.0.1.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(serving_->port()); }
  std::string Url(const std::string& path) const { return Origin() + path; }

 private:
  httplib::Server server_;
  std::optional<testkit::Serving> serving_;  // declared last: stops serving before the server goes
};

// Waits until the page's document is complete after a navigation.
bool WaitLoaded(UI& ui, const std::string& url_part) {
  // 1200 rounds of 25 ms give about 30 seconds, plus the time the evaluations take. The match is a
  // substring of the address, so url_part must not occur in the page being left, or that page may
  // satisfy the wait.
  for (int i = 0; i < 1200; ++i) {
    // An unfinished document yields '' and a failed evaluation has an empty String(), so both just
    // lead to another round.
    Value v = ui.Eval("document.readyState === 'complete' ? location.href : ''");
    if (v.String().find(url_part) != std::string::npos) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The TCP ports in the listening state that a process of group `pgid` holds.
std::set<unsigned long> ListeningSocketsOfGroup(int pgid) {
  // Two sources are joined: the kernel's socket tables say which inodes are listening, and the
  // links under /proc/<pid>/fd say who holds them. The result is a set of inode numbers, not port
  // numbers, which is enough to ask whether there are any.
  std::set<unsigned long> listening;  // socket inodes
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      // The paired columns are joined by a colon and read as one word each, which makes the inode
      // the tenth word.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's hexadecimal code for a listening TCP socket.
      if (state == "0A") listening.insert(inode);
    }
  }
  std::set<unsigned long> held;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    // Only the folders with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // A process name may itself contain spaces and parentheses, so the last ')' is the only sure
    // end of it. From "12 (a) b) S 1 77" the rest is "S 1 77": state S, parent 1, group 77. A
    // process that ended meanwhile leaves empty text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    std::error_code ec;
    // With an error code, opening the folder of a process that has ended or may not be read gives
    // an empty loop instead of an exception.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!target.starts_with("socket:[")) continue;
      // "socket:[" is 8 characters long and stoul stops at the closing bracket, so "socket:[4711]"
      // gives 4711.
      unsigned long inode = std::stoul(target.substr(8));
      if (listening.contains(inode)) held.insert(inode);
    }
  }
  return held;
}

// One browser serves all the cases of this suite, since starting it is slow. The page and the
// bindings therefore carry over from case to case, and each case uses binding names of its own.
class WindowTest : public ::testing::Test {
 protected:
  // Some cases act as an outside tool would, through a DevTools port asked for on purpose.
  static void SetUpTestSuite() { ui_ = Open(WithPort()).release(); }
  static void TearDownTestSuite() {
    // The suite owns the raw pointer. It stays null when Open failed, in which case there is
    // nothing to close.
    if (ui_) ui_->Close();
    delete ui_;
    ui_ = nullptr;
  }
  // A fatal failure here keeps the test body from running with a null window.
  void SetUp() override { ASSERT_NE(ui_, nullptr); }
  static UI* ui_;
};
UI* WindowTest::ui_ = nullptr;

TEST_F(WindowTest, StartsInATemporaryProfileAndEvaluates) {
  fs::path profile = ui_->ProfileDir();
  // With no profile_dir given, the window makes its own folder directly under the system's
  // temporary directory.
  EXPECT_EQ(profile.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(std::regex_match(profile.filename().string(), std::regex("velmora[0-9]+"))) << profile;
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_GT(ui_->BrowserPid(), 0);
  EXPECT_TRUE(WaitLoaded(*ui_, "data:text/html,<html></html>"));
  // Done() is the window's stop token: it is triggered when the window ends, not when a page has
  // finished.
  EXPECT_FALSE(ui_->Done().stop_requested());
}

TEST_F(WindowTest, ValuesOfEvaluations) {
  // Every row is read through all the accessors. One that does not fit the value returns the zero
  // of its type instead of converting: 2.5 read as an integer is 0, not 2, and a number read as a
  // string is empty.
  struct Case {
    const char* script;
    std::optional<std::string> err;  // exact error, or the prefix when it ends in "*"
    std::string raw;
    int64_t as_int;
    float as_float;
    std::string as_string;
    bool as_bool;
  };
  // Promises are awaited, so the value is what they settle to. A thrown or rejected plain value
  // becomes an error holding its JSON text, quotes included, while an Error object gives its
  // description. undefined has empty raw text, unlike null. 9007199254740991 is 2^53 - 1, the
  // largest integer a script number holds without gaps.
  const Case cases[] = {
      {"6 * 7", {}, "42", 42, 42.0f, "", false},
      {"2.5", {}, "2.5", 0, 2.5f, "", false},
      {"'héllo'", {}, "\"héllo\"", 0, 0.0f, "héllo", false},
      {"true", {}, "true", 0, 0.0f, "", true},
      {"null", {}, "null", 0, 0.0f, "", false},
      {"undefined", {}, "", 0, 0.0f, "", false},
      {"9007199254740991", {}, "9007199254740991", 9007199254740991, 9007199254740991.0f, "", false},
      {"new Promise(r => setTimeout(() => r('later'), 20))", {}, "\"later\"", 0, 0.0f, "later", false},
      {"Promise.resolve(7)", {}, "7", 7, 7.0f, "", false},
      {"(() => { throw 'boom' })()", "\"boom\"", "", 0, 0.0f, "", false},
      {"(() => { throw 42 })()", "42", "", 0, 0.0f, "", false},
      {"Promise.reject('nope')", "\"nope\"", "", 0, 0.0f, "", false},
      {"(() => { throw new TypeError('bad thing') })()", "TypeError: bad thing*", "", 0, 0.0f, "", false},
      // Returned by value, an error object is an empty object, not a failure.
      {"new Error('returned, not thrown')", {}, "{}", 0, 0.0f, "", false},
      {"(() => { throw undefined })()", "undefined", "", 0, 0.0f, "", false},
      {"this is not script", "SyntaxError: *", "", 0, 0.0f, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Value v = ui_->Eval(c.script);
    if (c.err) {
      ASSERT_TRUE(v.Err().has_value());
      // The star stands for text that varies, such as the stack that follows an error's message;
      // only the part before it is compared.
      if (c.err->ends_with("*"))
        EXPECT_TRUE(v.Err()->starts_with(c.err->substr(0, c.err->size() - 1))) << *v.Err();
      else
        EXPECT_EQ(*v.Err(), *c.err);
    } else {
      EXPECT_FALSE(v.Err().has_value()) << *v.Err();
    }
    EXPECT_EQ(v.Bytes(), c.raw);
    EXPECT_EQ(v.Int(), c.as_int);
    EXPECT_FLOAT_EQ(v.Float(), c.as_float);
    EXPECT_EQ(v.String(), c.as_string);
    EXPECT_EQ(v.Bool(), c.as_bool);
    // Scalars and failed evaluations split into nothing. Rows whose raw text is an object are left
    // out of this check.
    if (c.raw != "[]" && !c.raw.starts_with("{")) {
      EXPECT_TRUE(v.Array().empty());
      EXPECT_TRUE(v.Object().empty());
    }
  }
}

TEST_F(WindowTest, ArraysAndObjectsSplitIntoValues) {
  // The parentheses make the script an object literal; without them the brace would open a block.
  Value obj = ui_->Eval("({n: 1, s: 'x', nested: {a: [1, 2]}, list: [true, 'y']})");
  ASSERT_FALSE(obj.Err());
  auto members = obj.Object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members["n"].Int(), 1);
  EXPECT_EQ(members["s"].String(), "x");
  // Parts are values of the same kind and can be split further: nested, then a, then index 1 gives
  // 2.
  EXPECT_EQ(members["nested"].Object()["a"].Array().at(1).Int(), 2);
  auto list = members["list"].Array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Bool());
  EXPECT_EQ(list[1].String(), "y");
  EXPECT_FALSE(list[1].Err());
  // Asking an object for its elements or its text yields an empty result, not an error.
  EXPECT_TRUE(obj.Array().empty());
  EXPECT_EQ(obj.String(), "");

  // No value at all is not a zero value.
  EXPECT_FALSE(ValueTo<int>(ui_->Eval("undefined")));
  EXPECT_FALSE(ValueTo<std::string>(Value()));
  // null does count as a value and decodes to the type's zero, unlike undefined just above.
  EXPECT_EQ(ValueTo<int>(ui_->Eval("null")), 0);
  auto typed = ValueTo<std::map<std::string, int>>(ui_->Eval("({a: 1, b: 2})"));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ((*typed)["b"], 2);
  // A value of the wrong kind is an error here, whereas the accessors of Value would quietly
  // return an empty result.
  EXPECT_FALSE(ValueTo<std::vector<int>>(ui_->Eval("'text'")));
}

// The batch at the end adds 0 + 1 + ... + 49 = 1225 to 50 times 1000, hence 51225; a reply given
// to the wrong promise or lost would change the sum or leave it unsettled.
TEST_F(WindowTest, BindingsDecodeTypedArgumentsAndRejectBadCalls) {
  // Atomic because a binding runs on another thread while this one is blocked in Eval. The lambdas
  // refer to this local and the window outlives the test, so later cases must not call these two
  // bindings.
  std::atomic<int> runs{0};
  // The two widths differ on purpose: 2147483648 is one more than a 32-bit int can hold and is
  // refused as the first argument, while the second takes far larger numbers.
  ASSERT_TRUE(Bind(*ui_, "addNumbers", [&](int a, int64_t b) {
    ++runs;
    return a + b;
  }));
  ASSERT_TRUE(Bind(*ui_, "joinTexts", [&](const std::vector<std::string>& parts, std::string sep, bool upper) {
    ++runs;
    std::string out;
    // The separator goes before every part but the first, so ['a', 'b'] with '-' gives "a-b", and
    // "A-B" once upper is applied.
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    if (upper)
      for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }));
  // Settles a call and reports how: "ok:<JSON of the value>" or "err:<reason>".
  auto call = [&](const std::string& expr) {
    // An Error object would show up as "err:Error ...", so the expected texts also prove that the
    // page is rejected with a plain string.
    return ui_
        ->Eval("(" + expr + ").then(v => 'ok:' + JSON.stringify(v), e => 'err:' + (e instanceof Error ? 'Error ' + e.message : e))")
        .String();
  };
  struct Case {
    std::string expr, want;
    // Whether the C++ function may run at all: a call with bad arguments has to be turned away
    // before it.
    bool runs;
  };
  // A null argument leaves its parameter at zero, so addNumbers(null, 5) is 0 + 5 = 5. The count
  // of arguments must match exactly, and 1.5 is refused, not rounded.
  const Case cases[] = {
      {"addNumbers(2, 40)", "ok:42", true},
      {"addNumbers(2, 9007199254740000)", "ok:9007199254740002", true},
      {"addNumbers(1)", "err:function arguments mismatch", false},
      {"addNumbers(1, 2, 3)", "err:function arguments mismatch", false},
      {"addNumbers('x', 2)", "err:type must be number, but is string", false},
      {"addNumbers(1.5, 2)", "err:number 1.5 is not an integer", false},
      {"addNumbers(2147483648, 0)", "err:number 2147483648 overflows the parameter", false},
      {"addNumbers(null, 5)", "ok:5", true},
      {"joinTexts(['a', 'b'], '-', true)", "ok:\"A-B\"", true},
      {"joinTexts(['a', 1], '-', true)", "err:type must be string, but is number", false},
      {"joinTexts(['a'], '-', 'yes')", "err:type must be boolean, but is string", false},
      {"joinTexts(['<&>'], '', false)", "ok:\"<&>\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // The counter is shared by all rows, so only its change during this call is compared.
    int before = runs;
    EXPECT_EQ(call(c.expr), c.want);
    EXPECT_EQ(runs - before, c.runs ? 1 : 0);
  }
  // Many calls at once settle each its own promise.
  EXPECT_EQ(call("Promise.all(Array.from({length: 50}, (_, i) => addNumbers(i, 1000))).then(r => r.reduce((a, b) => a + b))"),
            "ok:51225");
}

TEST_F(WindowTest, ResultKindsReachThePage) {
  ASSERT_TRUE(Bind(*ui_, "noResult", [] {}));
  // An error with empty text counts as success: the page's promise resolves with undefined, just
  // as for noError.
  ASSERT_TRUE(Bind(*ui_, "emptyError", []() -> std::expected<void, std::string> { return std::unexpected(""); }));
  ASSERT_TRUE(Bind(*ui_, "plainError", []() -> std::expected<void, std::string> { return std::unexpected("它坏了 \"quoted\""); }));
  ASSERT_TRUE(Bind(*ui_, "noError", []() -> std::expected<void, std::string> { return {}; }));
  // Fail is still an answer, not a rejection: the promise resolves with an object that carries the
  // message and null data. Only an unexpected result or an exception rejects.
  ASSERT_TRUE(Bind(*ui_, "envelope", [](std::string who) { return ApiResp::Ok({{"who", who}, {"n", 1}}); }));
  ASSERT_TRUE(Bind(*ui_, "envelopeOrError", [](bool fail) -> std::expected<ApiResp, std::string> {
    if (fail) return std::unexpected("logout failed");
    return ApiResp::Fail("没有登录用户");
  }));
  // The exception must not get past the binding layer; its what() text becomes the reason of the
  // rejection.
  ASSERT_TRUE(Bind(*ui_, "throwing", []() -> int { throw std::runtime_error("escaped"); }));
  auto call = [&](const std::string& expr) {
    return ui_
        ->Eval("(" + expr + ").then(v => v === undefined ? 'undefined' : 'ok:' + JSON.stringify(v), e => 'err:' + e)")
        .String();
  };
  EXPECT_EQ(call("noResult()"), "undefined");
  EXPECT_EQ(call("emptyError()"), "undefined");
  EXPECT_EQ(call("noError()"), "undefined");
  EXPECT_EQ(call("plainError()"), "err:它坏了 \"quoted\"");
  // The whole JSON text is compared, so the order of the members, message before data and who
  // before n, is part of the check.
  EXPECT_EQ(call("envelope('me')"), R"(ok:{"message":"","data":{"who":"me","n":1}})");
  EXPECT_EQ(call("envelopeOrError(false)"), R"(ok:{"message":"没有登录用户","data":null})");
  EXPECT_EQ(call("envelopeOrError(true)"), "err:logout failed");
  EXPECT_EQ(call("throwing()"), "err:escaped");
}

TEST_F(WindowTest, BindingTwiceReplacesTheFunctionAndSurvivesNavigation) {
  // The name is bound twice before any navigation, so both the current document and the ones
  // loaded later are tested for the replacement.
  ASSERT_TRUE(Bind(*ui_, "whoAnswers", [] { return std::string("first"); }));
  ASSERT_TRUE(Bind(*ui_, "whoAnswers", [] { return std::string("second"); }));
  EXPECT_EQ(ui_->Eval("whoAnswers()").String(), "second");

  Site site;
  ASSERT_TRUE(ui_->Load(site.Url("/page")));
  ASSERT_TRUE(WaitLoaded(*ui_, "/page"));
  // Registered once: a second page script would wrap the first and the call would never settle.
  EXPECT_EQ(ui_->Eval("whoAnswers()").String(), "second");
  // lastSeq counts the calls made in the current document. It is 1 although the function was
  // called before the navigation too, so each new document starts its count afresh.
  EXPECT_EQ(ui_->Eval("whoAnswers.lastSeq").Int(), 1);
  ASSERT_TRUE(ui_->Load("data:text/html,<html><body>again</body></html>"));
  ASSERT_TRUE(WaitLoaded(*ui_, "again"));
  // Two calls in the new document make the counter 2, and appending it to "second,second" gives
  // the expected text.
  EXPECT_EQ(ui_->Eval("Promise.all([whoAnswers(), whoAnswers()]).then(r => r.join() + whoAnswers.lastSeq)").String(),
            "second,second2");
  // The name has to be usable as a script identifier; one with spaces is refused.
  EXPECT_FALSE(ui_->Bind("not a name", [](const std::vector<std::string>&) { return std::string(); }));
}

TEST_F(WindowTest, CookiesSetByAPageAreRead) {
  Site site;
  ASSERT_TRUE(ui_->Load(site.Url("/cookie")));
  ASSERT_TRUE(WaitLoaded(*ui_, "/cookie"));
  // The result is JSON text with a "cookies" array, not a cookie header.
  auto text = ui_->Cookie();
  ASSERT_TRUE(text) << text.error();
  json cookies = json::parse(*text);
  ASSERT_TRUE(cookies.contains("cookies"));
  bool found = false;
  for (const auto& c : cookies["cookies"]) {
    // The shared profile may hold other cookies, so the rest are passed over and only the probe is
    // checked.
    if (c["name"] != "velmora_probe") continue;
    found = true;
    EXPECT_EQ(c["value"], "v4lue");
    EXPECT_EQ(c["domain"], "127.0.0.1");
    EXPECT_EQ(c["path"], "/");
  }
  EXPECT_TRUE(found) << *text;
}

TEST_F(WindowTest, PageConsoleGoesToStandardErrorWithTheDate) {
  testing::internal::CaptureStderr();
  ui_->Eval("console.log('diag-probe-1')");
  // Thrown from a timer, the error happens after Eval has its result. It reaches the log as an
  // uncaught exception event instead of becoming Eval's error.
  ui_->Eval("setTimeout(() => { throw new Error('diag-probe-2') }, 0)");
  // Console and exception events arrive on their own, apart from the replies to Eval, so the
  // capture stays open a little longer.
  std::this_thread::sleep_for(300ms);
  std::string err = testing::internal::GetCapturedStderr();
  // [^\n]* cannot cross a line end, so the date, the event and the probe text must all stand on
  // one line.
  std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \{[^\n]*"method":"Runtime.consoleAPICalled"[^\n]*diag-probe-1[^\n]*\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_NE(err.find("Runtime.exceptionThrown"), std::string::npos) << err;
  EXPECT_NE(err.find("diag-probe-2"), std::string::npos) << err;
}

TEST_F(WindowTest, AnAskedForPortServesToolsButNoWebPage) {
  std::string url = DevToolsUrl(*ui_);
  // The second argument is sent as the Origin, as a browser does for a web page, and the browser
  // then refuses the handshake.
  auto foreign = WebSocketClient::Connect(url, "http://evil.example");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("handshake"), std::string::npos) << foreign.error();
  auto ours = WebSocketClient::Connect(url, "");
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_TRUE((*ours)->Send(R"({"id":1,"method":"Browser.getVersion"})"));
  // This connection has subscribed to no events, so the first message to arrive is the reply.
  auto reply = (*ours)->Receive();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(reply->find("\"product\""), std::string::npos) << *reply;
}

// The second half is a control: the same search over the process group must find a socket when a
// port was requested, or the empty result of the first half would prove nothing.
TEST(WindowLifeTest, NoPortUnlessOneIsAskedFor) {
  auto ui = Open();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->Eval("6 * 7").Int(), 42);  // the pipe carries the session
  EXPECT_FALSE(fs::exists(fs::path(ui->ProfileDir()) / "DevToolsActivePort"));
  // The browser leads its own process group, so its process id serves as the group id and its
  // helper processes are searched as well.
  EXPECT_TRUE(ListeningSocketsOfGroup(ui->BrowserPid()).empty());
  ASSERT_TRUE(ui->Close());

  auto asked = Open(WithPort());
  ASSERT_TRUE(asked);
  // The check can see a port: the one asked for.
  EXPECT_FALSE(ListeningSocketsOfGroup(asked->BrowserPid()).empty());
  ASSERT_TRUE(asked->Close());
}

TEST(WindowLifeTest, BindingsAnswerOnlyTheAllowedOrigin) {
  Site ours, other;
  WindowOptions options;
  options.allowed_origins = {ours.Origin()};
  auto ui = Open(options);
  ASSERT_TRUE(ui);
  ASSERT_TRUE(Bind(*ui, "probeOrigin", [] { return 7; }));
  // The rows only refer to the sites, so both sites must outlive them.
  struct Case {
    const Site& top;
    const Site& frame;
    std::string want;
  };
  // The second row is the telling one: a page of the allowed origin frames a foreign one, and the
  // call is still refused, so the origin of the calling document counts and not that of the page
  // around it.
  const Case cases[] = {
      {ours, ours, "ok:7"},
      {ours, other, "err:" + std::string(kOriginRefused)},
      {other, other, "err:" + std::string(kOriginRefused)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top.Origin() + " framing " + c.frame.Origin());
    // Every case loads the same path, so the number in the query lets WaitLoaded tell this page
    // from the previous case's.
    const std::string mark = "case=" + std::to_string(++n);
    // src comes last and its value contains no '&', so the server reads the whole frame address as
    // one parameter.
    ASSERT_TRUE(ui->Load(c.top.Url("/framed?" + mark + "&src=" + c.frame.Url("/caller"))));
    ASSERT_TRUE(WaitLoaded(*ui, mark));
    std::string posted;
    // The framing page can be complete before the frame's call has settled, so the result is
    // polled for, about 10 seconds at most.
    for (int i = 0; i < 400 && posted.empty(); ++i) {
      posted = ui->Eval("window.posted || ''").String();
      if (posted.empty()) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(posted, c.want);
  }
  // The top document of the allowed origin calls directly too.
  ASSERT_TRUE(ui->Load(ours.Url("/page")));
  ASSERT_TRUE(WaitLoaded(*ui, "/page"));
  EXPECT_EQ(ui->Eval("probeOrigin()").Int(), 7);
  ASSERT_TRUE(ui->Close());
}

// The origin list stays in force with top_frame_only: the last part loads a foreign page as the
// top document and it is refused like the frames were.
TEST(WindowLifeTest, BindingsHeldToTheTopDocumentRefuseEveryFrame) {
  Site ours, other;
  WindowOptions options;
  options.allowed_origins = {ours.Origin()};
  options.top_frame_only = true;
  auto ui = Open(options);
  ASSERT_TRUE(ui);
  ASSERT_TRUE(Bind(*ui, "probeOrigin", [] { return 7; }));
  // A frame of the allowed origin itself is refused too: only the top document may call.
  int n = 0;
  for (const Site* frame : {&ours, &other}) {
    SCOPED_TRACE("framing " + frame->Origin());
    const std::string mark = "top=" + std::to_string(++n);
    ASSERT_TRUE(ui->Load(ours.Url("/framed?" + mark + "&src=" + frame->Url("/caller"))));
    ASSERT_TRUE(WaitLoaded(*ui, mark));
    std::string posted;
    for (int i = 0; i < 400 && posted.empty(); ++i) {
      posted = ui->Eval("window.posted || ''").String();
      if (posted.empty()) std::this_thread::sleep_for(25ms);
    }
    // A frame gets the same refusal text whether its origin is on the list or not.
    EXPECT_EQ(posted, "err:" + std::string(kOriginRefused));
  }
  ASSERT_TRUE(ui->Load(ours.Url("/page")));
  ASSERT_TRUE(WaitLoaded(*ui, "/page"));
  // After the refused frames the binding still answers the top document of the allowed origin, so
  // a refusal does not disable it.
  EXPECT_EQ(ui->Eval("probeOrigin()").Int(), 7);
  ASSERT_TRUE(ui->Load(other.Url("/page")));
  ASSERT_TRUE(WaitLoaded(*ui, "/page"));
  EXPECT_EQ(ui->Eval("probeOrigin().then(v => 'ok:' + v, e => 'err:' + e)").String(), "err:" + std::string(kOriginRefused));
  ASSERT_TRUE(ui->Close());
}

TEST(BoundsTest, AnswersDecodeMemberByMemberWithTheFirstError) {
  struct Case {
    std::string reply;
    Bounds want;
    bool err;
  };
  // A member that is absent keeps its zero and is no error, but a missing or wrong "bounds" is
  // one. 3.5 is refused as a width instead of being cut to 3, and 4294967296, which is 2^32, does
  // not fit a 32-bit number, so left stays 0.
  const Case cases[] = {
      {R"({"bounds":{"left":1,"top":2,"width":3,"height":4,"windowState":"maximized"}})", {1, 2, 3, 4, "maximized"}, false},
      {R"({"bounds":{"width":3}})", {0, 0, 3, 0, ""}, false},
      // A wrong member spoils only itself: the rest still arrives, with the error.
      {R"({"bounds":{"left":"x","top":2,"width":3,"height":4,"windowState":"normal"}})", {0, 2, 3, 4, "normal"}, true},
      {R"({"bounds":{"left":1,"top":2,"width":3.5,"height":4,"windowState":7}})", {1, 2, 0, 4, ""}, true},
      {R"({"bounds":{"left":4294967296}})", {0, 0, 0, 0, ""}, true},
      {R"({"bounds":"none"})", {}, true},
      {R"({})", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    BoundsReply got = DecodeBounds(c.reply);
    EXPECT_EQ(got.bounds, c.want);
    // Only the presence of an error is compared, not its wording.
    EXPECT_EQ(got.err.has_value(), c.err);
  }
}

TEST(WindowLifeTest, BoundsWhereTheBrowserHasAWindow) {
  // "--headless" alone leaves the window id at 0, which the browser does not know.
  auto plain = Open();
  ASSERT_TRUE(plain);
  // The failure is reported in err next to the bounds, so callers must look at err before they
  // trust the numbers.
  EXPECT_TRUE(plain->GetBounds().err);
  plain->Close();

  WindowOptions options;
  // These switches replace TestArgs because this headless mode gives the page a real browser
  // window, one that has bounds to read and change.
  options.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-component-update"};
  auto ui = Open(options);
  ASSERT_TRUE(ui);
  auto b = ui->GetBounds();
  ASSERT_FALSE(b.err) << *b.err;
  EXPECT_EQ(b.bounds.WindowState, "normal");
  ASSERT_TRUE(ui->SetBounds({.Left = 10, .Top = 20, .Width = 800, .Height = 500, .WindowState = ""}));
  b = ui->GetBounds();
  ASSERT_FALSE(b.err) << *b.err;
  // Only the size and the state are compared after the change; the position that was asked for is
  // not checked.
  EXPECT_EQ(b.bounds.Width, 800);
  EXPECT_EQ(b.bounds.Height, 500);
  EXPECT_EQ(b.bounds.WindowState, "normal");
  // Another state goes alone; a size with it would be refused.
  auto max = ui->SetBounds({.Left = 1, .Top = 1, .Width = 1, .Height = 1, .WindowState = "maximized"});
  ASSERT_TRUE(max) << max.error();
  b = ui->GetBounds();
  ASSERT_FALSE(b.err) << *b.err;
  EXPECT_EQ(b.bounds.WindowState, "maximized");
  ASSERT_TRUE(ui->Close());
}

TEST(WindowLifeTest, CloseRemovesOnlyATemporaryProfile) {
  auto temp = Open();
  ASSERT_TRUE(temp);
  // Taken before Close, since the folder is looked for afterwards.
  std::string temp_dir = temp->ProfileDir();
  ASSERT_TRUE(temp->Close());
  EXPECT_FALSE(fs::exists(temp_dir));
  EXPECT_TRUE(temp->Done().stop_requested());
  // Evaluating on a closed window gives an error value straight away instead of waiting for a
  // reply.
  EXPECT_TRUE(temp->Eval("1").Err());
  ASSERT_TRUE(temp->Close());  // twice is harmless

  testkit::TempDir mine;
  WindowOptions options;
  // The folder does not exist yet, so the window or the browser has to create it.
  options.profile_dir = (mine / "profile").string();
  auto kept = Open(options);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ProfileDir(), (mine / "profile").string());
  // Chromium writes this file into its profile root, which shows that the browser really used the
  // folder and not one of its own.
  EXPECT_TRUE(fs::exists(mine / "profile" / "Local State"));
  ASSERT_TRUE(kept->Close());
  EXPECT_TRUE(fs::is_directory(mine / "profile"));
}

TEST(WindowLifeTest, ClosingFromThePageEndsDoneAndTheReadLoop) {
  auto ui = Open();
  ASSERT_TRUE(ui);
  // Read while the browser is alive, for the check that the process is gone afterwards.
  const int pid = ui->BrowserPid();
  std::atomic<bool> stopped{false};
  // The callback runs on the thread that requests the stop, hence the atomic. It is declared after
  // stopped, so it is unregistered before that flag goes out of scope.
  std::stop_callback on_done(ui->Done(), [&] { stopped = true; });
  // The start page must have replaced the first blank document, or its timer goes with it.
  ASSERT_TRUE(WaitLoaded(*ui, "data:text/html"));
  // The delay lets Eval receive its reply, the final 1, before the page closes itself.
  ui->Eval("setTimeout(() => window.close(), 50); 1");
  ASSERT_TRUE(ui->WaitDone(30s));
  EXPECT_TRUE(stopped);
  // The process is gone and every later call fails at once instead of waiting.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(ui->Eval("1").Err());
  EXPECT_FALSE(ui->Load("data:text/html,x"));
  // Close still succeeds when the window has already ended by itself.
  ASSERT_TRUE(ui->Close());
}

TEST(WindowLifeTest, ClosingTheTargetFromOutsideEndsTheWindow) {
  auto ui = Open(WithPort());
  ASSERT_TRUE(ui);
  std::string port = testkit::ReadFile(fs::path(ui->ProfileDir()) / "DevToolsActivePort");
  // Only the first line is the port; the browser's path follows it.
  port = port.substr(0, port.find('\n'));
  httplib::Client c("127.0.0.1", std::stoi(port));
  c.set_connection_timeout(5);
  auto list = c.Get("/json/list");
  ASSERT_TRUE(list);
  std::string id;
  // The list can hold other kinds of targets, and only closing the page ends the window.
  for (const auto& t : json::parse(list->body))
    if (t["type"] == "page") id = t["id"];
  ASSERT_FALSE(id.empty()) << list->body;
  // A caller waiting on a reply that never comes is woken when the window ends.
  std::jthread waiting([&] {
    Value v = ui->Eval("new Promise(() => {})");
    EXPECT_TRUE(v.Err());
  });
  // Lets the evaluation be sent and start waiting before its target is closed.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Get("/json/close/" + id));
  ASSERT_TRUE(ui->WaitDone(30s));
  // Joined before Close, so it is the end of the window, not the call to Close, that has to
  // release the waiting Eval.
  waiting.join();
  ASSERT_TRUE(ui->Close());
}

TEST(WindowLifeTest, AMissingBrowserIsAnError) {
  testkit::TempDir profile;
  WindowOptions options;
  options.profile_dir = profile.path().string();
  options.args = TestArgs();
  options.browser = "/nonexistent/chrome";
  // Calls NewUI directly because Open would record the expected error as a test failure.
  auto ui = NewUI(options);
  ASSERT_FALSE(ui);
  EXPECT_NE(ui.error().find("/nonexistent/chrome"), std::string::npos) << ui.error();
}

}  // namespace
}  // namespace velmora::bridge
