#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "app/file_tree.h"
#include "app/page_server.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
    client_->set_connection_timeout(5);
    client_->set_read_timeout(10);
  }
  void TearDown() override { server_.Stop(); }

  PageServer server_{EmbeddedWww()};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PageServerTest, FolderWithoutSlashRedirects) {
  for (auto [path, location] : {std::pair{"/www/dist", "/www/dist/"}, std::pair{"/www", "/www/"},
                                std::pair{"/www/dist?x=1", "/www/dist/?x=1"}}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 301) << path;
    EXPECT_EQ(res->get_header_value("Location"), location) << path;
  }
}

TEST_F(PageServerTest, FolderServesItsIndexAndFilesMatchTheBuild) {
  fs::path dist = testkit::SourceDir() / "www" / "dist";
  auto res = client_->Get("/www/dist/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->body, testkit::ReadFile(dist / "index.html"));

  // Every built file is served with exactly its bytes.
  int served = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dist).generic_string();
    if (rel.starts_with(".")) continue;
    auto r = client_->Get(("/www/dist/" + rel).c_str());
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->status, 200) << rel;
    EXPECT_TRUE(r->body == testkit::ReadFile(e.path())) << rel;
    ++served;
  }
  EXPECT_GE(served, 3);
  EXPECT_EQ(static_cast<size_t>(served), EmbeddedWww().Size());
}

TEST_F(PageServerTest, NothingOutsideTheTree) {
  for (const char* path : {"/", "/etc/passwd", "/www/dist/../../etc/passwd", "/www/dist/%2e%2e/%2e%2e/etc/passwd",
                           "/www/dist/nope.js", "/CMakeLists.txt", "/www/src/App.vue", "/www/dist/js"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    if (res->status == 301) {
      // Only folders of the tree redirect, and only to themselves with "/".
      EXPECT_TRUE(EmbeddedWww().IsDir(CleanUrlPath(path).substr(1))) << path;
      continue;
    }
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
}

TEST(PageServerListenTest, BusyPortIsAClearError) {
  PageServer first(EmbeddedWww());
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  PageServer second(EmbeddedWww());
  auto r = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
  second.Stop();  // stopping a server that never listened is harmless
}

// A raw loopback connection, for requests the library's client will not send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
  // Waits up to `wait` for the server's next bytes: none when nothing came, "" once it has closed.
  std::optional<std::string> Read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, size_t(n));
  }
  // Everything until the server closes, within `limit`.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = Read(std::chrono::milliseconds(100));
      if (!got) continue;
      if (got->empty()) break;
      all += *got;
    }
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

PageServerLimits SmallLimits() {
  PageServerLimits limits;
  limits.max_body = 64;
  limits.request_deadline = std::chrono::milliseconds(300);
  return limits;
}

TEST(PageServerGuardTest, AnswersOnlyItsOwnHostNames) {
  PageServer server(EmbeddedWww());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string port = std::to_string(server.Port());
  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      // A page of another site reaching this port through a name that now resolves to loopback.
      {"rebind.example:" + port, 421},
      {"rebind.example", 421},
      {"127.0.0.1", 421},
      {"localhost", 421},
      {"127.0.0.1:" + std::to_string(server.Port() + 1), 421},
      {"127.0.0.2:" + port, 421},
      {"localhost:" + port + ".example", 421},
  };
  for (const auto& c : cases) {
    auto res = client.Get("/www/dist/", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(res->body, "421 misdirected request\n") << c.host;
    }
  }
  // No Host at all (HTTP/1.0 allows it) is refused as well.
  RawConnection raw(server.Port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send("GET /www/dist/ HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(raw.ReadAll(std::chrono::seconds(10)).starts_with("HTTP/1.1 421 "));
}

TEST(PageServerGuardTest, BodiesOverTheCapAreRefusedUnread) {
  PageServer server(EmbeddedWww(), SmallLimits());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  struct Case {
    const char* method;
    size_t size;
    int status;
  } cases[] = {{"POST", 64, 404}, {"POST", 65, 413}, {"PUT", 65, 413}, {"GET", 65, 413}, {"POST", 0, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    httplib::Request req;
    req.method = c.method;
    req.path = "/www/dist/";
    req.body = std::string(c.size, 'x');
    req.set_header("Content-Type", "text/plain");
    req.set_header("Content-Length", std::to_string(c.size));
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // A length far over the cap is refused at once, without waiting for the body it announces;
  // a body of unknown length is refused too.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  for (auto [head, status] : {std::pair{"POST / HTTP/1.1\r\nContent-Length: 100000000\r\n", "413"},
                              std::pair{"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n", "413"},
                              std::pair{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "411"}}) {
    RawConnection raw(server.Port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(std::string(head) + host + "\r\n"));
    EXPECT_TRUE(raw.ReadAll(std::chrono::seconds(10)).starts_with(std::string("HTTP/1.1 ") + status + " ")) << head;
  }
}

TEST(PageServerGuardTest, ARequestTricklingInIsCutAtTheDeadline) {
  PageServer server(EmbeddedWww(), SmallLimits());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  RawConnection raw(server.Port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send("GET /www/dist/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                       "\r\nX-Slow: "));
  // One byte at a time, each well within any per-read wait: only a deadline for the whole
  // request ends this. 400 bytes at 25 ms each outlast the 300 ms deadline many times over.
  std::optional<std::string> answer;
  int sent = 0;
  for (; sent < 400 && !answer; ++sent) {
    if (!raw.Send("a")) break;  // already closed and reset
    answer = raw.Read(std::chrono::milliseconds(25));
  }
  ASSERT_LT(sent, 400) << "the server still reads a request that began long ago";
  // Cut without an answer; a fresh request is served as usual.
  if (answer) {
    EXPECT_EQ(*answer, "");
  }
  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/www/dist/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(CleanUrlPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},           {"", "/"},           {"/a/b/", "/a/b"}, {"//a//b", "/a/b"},
               {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/../..", "/"},   {"/a/b/../../../c", "/c"},
               {"/www/dist/", "/www/dist"}};
  for (const auto& c : cases) EXPECT_EQ(CleanUrlPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora
