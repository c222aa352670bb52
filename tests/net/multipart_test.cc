/*
 * Checks that a multipart body announces the length it really sends. The reader is filled with
 * fields, closed, and then handed to the HTTP client as a request body. One request lets the
 * server parse the form, and a second compares the raw bytes with a body written out by hand.
 */
#include "net/multipart.h"

#include <httplib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "requester_fixture.h"

namespace velmora::net {
namespace {

using testing::RequesterTest;

TEST_F(RequesterTest, MultipartLenEqualsBytesSent) {
  auto mp = std::make_shared<MultipartReader>();
  const std::string json = R"({"list":[{"fs_id":1,"path":"/a b"}]})";
  mp->AddFormFeild("param", StringReader(json));
  mp->AddFormFeild("ignored", nullptr);
  char buf[8];
  // Reading is refused until the form is closed, because the closing boundary is not in place
  // before that.
  EXPECT_EQ(mp->Read(buf, sizeof buf).error(), "multipartreader not closed");
  ASSERT_TRUE(mp->CloseMultipart());
  EXPECT_EQ(mp->CloseMultipart().error(), "multipartreader already closed");
  EXPECT_EQ(mp->Boundary().size(), 60u);

  std::string field_seen;
  server_.server().Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    // Runs on a server thread. The test reads field_seen only after Req has returned.
    if (req.has_file("param")) field_seen = req.get_file_value("param").content;
    res.set_content("ok", "text/plain");
  });
  HTTPClient client(requester_);
  auto res = client.Req("POST", server_.Url("/form"), Body::Reader(mp));
  ASSERT_TRUE(res) << res.error().message;
  // The server's multipart parser finds the field intact.
  EXPECT_EQ(field_seen, json);
  auto seen = server_.seen();
  const std::string b = mp->Boundary();
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "multipart/form-data; boundary=" + b);
  EXPECT_EQ(seen[0].headers.find("Content-Length")->second, std::to_string(*mp->Len()));

  // Byte for byte, through a route that sees the raw body.
  auto mp2 = std::make_shared<MultipartReader>();
  mp2->AddFormFeild("param", StringReader(json));
  ASSERT_TRUE(mp2->CloseMultipart());
  // This type replaces the multipart one, so the server does not parse the body as a form and the
  // bytes can be compared whole.
  HeaderMap raw_type{{"Content-Type", "application/octet-stream"}};
  auto raw = client.Req("POST", server_.Url("/raw"), Body::Reader(mp2), &raw_type);
  ASSERT_TRUE(raw) << raw.error().message;
  const std::string b2 = mp2->Boundary();
  EXPECT_EQ(raw->body, "--" + b2 + "\r\nContent-Disposition: form-data; name=\"param\"\r\n\r\n" + json + "\r\n--" + b2 +
                           "--\r\n");
  // Len still gives the full size after the body has been read to its end.
  EXPECT_EQ(*mp2->Len(), int64_t(raw->body.size()));
  EXPECT_EQ(server_.seen().back().headers.find("Content-Length")->second, std::to_string(raw->body.size()));
}

}  // namespace
}  // namespace velmora::net
