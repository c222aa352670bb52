/*
 * Carries out a multipart upload to an object storage service: start it, send the parts, then
 * complete it with the part numbers and ETags gathered on the way. Each of these Bucket methods
 * fills a Call for Send, which builds the URL, signs the request, sends it through the HTTP client
 * owned by Transport and turns a non-2xx answer into an Error. The upload id and key returned by
 * the first step must be passed to the later two. Part bodies are streamed from a PartFile by
 * PartReader, so a part is never held in memory whole.
 */
#include "oss/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "net/cache.h"
#include "net/requester.h"
#include "oss/signer.h"
#include "oss/xml.h"
#include "util/ascii.h"

namespace velmora::oss {

namespace http = ::velmora::net;

namespace {

// Covers TCP and TLS set-up only; the call time-out below bounds the whole exchange.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kCallTimeout = std::chrono::seconds(60);
// The service answers with short XML documents (an upload id, an ETag, an error).
constexpr int64_t kAnswerCap = 1 << 20;
// A part may take as long as it needs at this floor speed (plus the call time-out); below it the
// connection counts as stalled.
constexpr int64_t kFloorBytesPerSecond = 64 * 1024;

// Names under "localhost" are loopback; everything else goes to the system resolver.
std::expected<std::vector<std::string>, std::string> Resolve(const std::string& host) {
  std::string h = Lower(host);
  // The suffix test matters because Send puts the bucket in front of the endpoint's host: bucket
  // "demo" on "localhost" is looked up as "demo.localhost".
  if (h == "localhost" || h.ends_with(".localhost")) return std::vector<std::string>{"127.0.0.1"};
  return http::SystemResolve(host);
}

// Object keys keep "/" and the unreserved characters; everything else is percent-encoded.
std::string EscapeKey(const std::string& key) {
  // A space becomes "%20" and not "+", since "+" stands for itself in a path: "a b/c" gives
  // "a%20b/c".
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Reads one part of a file into the transfer's own buffer, reporting each step.
class PartReader final : public http::BodyReader {
 public:
  PartReader(const PartFile& file, const FileChunk& chunk, ProgressListener* listener)
      : file_(file), chunk_(chunk), listener_(listener) {}

  std::expected<size_t, std::string> Read(char* buf, size_t size) override {
    // A part of 100000 bytes read through a 65536-byte buffer gives 65536, then 34464, then 0 for
    // the end.
    int64_t left = chunk_.Size - consumed_;
    if (left <= 0) return 0;
    size_t want = size_t(std::min<int64_t>(left, int64_t(size)));
    size_t got = 0;
    // ReadAt may return fewer bytes than asked, so the loop goes on until the piece is full.
    while (got < want) {
      auto n = file_.ReadAt(buf + got, want - got, chunk_.Offset + consumed_ + int64_t(got));
      if (!n) return std::unexpected(n.error().Text());
      // ContentLength has already promised the full part, so a file that has become shorter must
      // abort the request; returning 0 would pass for a normal end.
      if (*n == 0) return std::unexpected(fmt::format("the file ends inside part {}", chunk_.Number));
      got += *n;
    }
    // Progress counts bytes handed to the HTTP client, not bytes the service has confirmed. The
    // listener runs inside Read and so holds up the transfer while it works.
    consumed_ += int64_t(got);
    if (listener_)
      listener_->ProgressChanged(
          {ProgressEventType::kTransferData, consumed_, chunk_.Size, int64_t(got)});
    return got;
  }
  std::optional<int64_t> ContentLength() const override { return chunk_.Size; }

 private:
  // Held by reference, so the PartFile must stay open and in place until the request has returned;
  // the chunk is copied.
  const PartFile& file_;
  const FileChunk chunk_;
  ProgressListener* const listener_;
  int64_t consumed_ = 0;
};

// The service's error document (or a bare status) as an Error.
Error ServiceError(const http::Response& res) {
  // Each field has a fallback, so an answer without an XML body still yields a usable Error: an
  // empty code, a message made from the status line and the request id from the header.
  Error err;
  err.kind = Error::Kind::kService;
  err.status = res.status_code;
  err.code = XmlText(res.body, "Code").value_or("");
  err.message = XmlText(res.body, "Message").value_or(fmt::format("unexpected answer {}", res.status));
  err.request_id = XmlText(res.body, "RequestId").value_or(res.header.Get("x-oss-request-id"));
  return err;
}

}  // namespace

// The member order is required: the requester refers to the caches and the client to the
// requester, so they are built in this order and destroyed in reverse.
struct Transport::Impl {
  Impl() : requester(caches, Resolve), client(requester) {
    client.SetTimeout(kCallTimeout);
    client.SetAnswerCap(kAnswerCap);
  }
  http::CacheOpMap caches;
  http::Requester requester;
  http::HTTPClient client;
};

Transport::Transport() : impl_(std::make_unique<Impl>()) {}
Transport::~Transport() = default;

std::expected<PartFile, Error> PartFile::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::Argument(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  return PartFile(fd);
}

// The source is left with -1, which the destructor and the move assignment skip, so a descriptor
// is closed once.
PartFile::PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, Error> PartFile::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so several parts can be read
    // from one PartFile at the same time. A result of 0 means the end of the file; a call
    // interrupted by a signal is repeated.
    ssize_t got = ::pread(fd_, buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return std::unexpected(Error::Argument(fmt::format("read: {}", std::strerror(errno))));
  }
}

bool IsValidBucketName(const std::string& name) {
  // The length test must come first, as front and back below need a non-empty name. The allowed
  // characters also keep the name a single host label, since Send places it before the endpoint's
  // host.
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return name.front() != '-' && name.back() != '-';
}

std::expected<std::unique_ptr<Client>, Error> Client::New(Transport& transport, const std::string& endpoint,
                                                         std::string access_key_id, std::string access_key_secret,
                                                         std::string security_token) {
  // The endpoint is taken apart from left to right, with https assumed when no scheme is given.
  std::string rest = endpoint;
  Endpoint ep{.scheme = "https"};
  if (auto at = rest.find("://"); at != std::string::npos) {
    ep.scheme = Lower(rest.substr(0, at));
    rest = rest.substr(at + 3);
  }
  if (ep.scheme != "http" && ep.scheme != "https")
    return std::unexpected(Error::Argument(fmt::format("endpoint {}: scheme must be http or https", endpoint)));
  // Cutting the path, query and fragment first keeps a colon in them from being taken for the
  // port's: "host:8080/a:b" leaves "host:8080".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(']') == std::string::npos) {
    ep.port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    if (ep.port.empty() || ep.port.find_first_not_of("0123456789") != std::string::npos)
      return std::unexpected(Error::Argument(fmt::format("endpoint {}: invalid port", endpoint)));
  }
  ep.host = Lower(rest);
  // Refusing "@" keeps user information out of the host, and refusing blanks and line breaks keeps
  // them out of the URL.
  if (ep.host.empty() || ep.host.find_first_of(" \t\r\n@") != std::string::npos)
    return std::unexpected(Error::Argument(fmt::format("endpoint {}: no host", endpoint)));
  return std::unique_ptr<Client>(new Client(transport, std::move(ep), std::move(access_key_id),
                                            std::move(access_key_secret), std::move(security_token)));
}

std::expected<Bucket, Error> Client::Bucket(const std::string& name) const {
  if (!IsValidBucketName(name)) return std::unexpected(Error::Argument(fmt::format("bucket name {} is invalid", name)));
  // The type needs its namespace here, because inside Client the plain name means this method.
  return oss::Bucket(*this, name);
}

namespace {

// What differs from one service call to the next. Callers use designated initializers, which must
// follow the order of the fields.
struct Call {
  std::string method{};
  std::string key{};
  std::map<std::string, std::string> sub_resources{};
  std::map<std::string, std::string> headers{};  // sent and, for x-oss-*, signed
  std::string content_type{};
  http::Body body{};
  std::chrono::milliseconds timeout = kCallTimeout;
};

}  // namespace

// Signs and sends one call; the answer when its status is 2xx.
static std::expected<http::Response, Error> Send(const Client& client, const std::string& bucket,
                                                 const std::string& access_key_id, const std::string& secret,
                                                 const std::string& token, Transport& transport, Call call) {
  const auto& ep = client.endpoint();
  std::string url = fmt::format("{}://{}.{}{}/{}", ep.scheme, bucket, ep.host, ep.port.empty() ? "" : ":" + ep.port,
                                EscapeKey(call.key));
  // A sub-resource with an empty value is written as its bare name, so "uploads" gives "?uploads".
  // The map keeps the names in byte order, for example "partNumber" before "uploadId".
  char sep = '?';
  for (const auto& [k, v] : call.sub_resources) {
    url += sep;
    url += v.empty() ? k : k + "=" + v;
    sep = '&';
  }
  // The signer gets the key unescaped, while the URL carries the escaped form. The date is read
  // once and reused for the Date header, so the sent and the signed value agree.
  SignInput in{.method = call.method,
               .content_type = call.content_type,
               .date = HttpDate(std::time(nullptr)),
               .bucket = bucket,
               .key = call.key,
               .sub_resources = call.sub_resources};
  http::Request req;
  req.method = call.method;
  req.url = url;
  req.body = std::move(call.body);
  for (const auto& [k, v] : call.headers) {
    req.header[k] = v;
    // The prefix is matched without regard to case; other extra headers are sent but not added to
    // the signing input.
    if (Lower(k).starts_with("x-oss-")) in.oss_headers[k] = v;
  }
  // With temporary credentials the token must be both sent and signed.
  if (!token.empty()) {
    req.header["X-Oss-Security-Token"] = token;
    in.oss_headers["x-oss-security-token"] = token;
  }
  if (!call.content_type.empty()) req.header["Content-Type"] = call.content_type;
  req.header["Date"] = in.date;
  // Must come after all changes to the signing input, or the signature would not match the headers
  // sent.
  req.header["Authorization"] = AuthorizationHeader(access_key_id, secret, in);
  req.connect_timeout = kConnectTimeout;
  req.timeout = call.timeout;
  auto res = transport.impl().client.Req(std::move(req));
  if (!res) return std::unexpected(Error::Transport(res.error().message));
  if (res->status_code / 100 != 2) return std::unexpected(ServiceError(*res));
  return std::move(*res);
}

std::expected<InitiateMultipartUploadResult, Error> Bucket::InitiateMultipartUpload(const std::string& key) {
  auto res = Send(*client_, name_, client_->access_key_id_, client_->access_key_secret_, client_->security_token_,
                  client_->transport_, Call{.method = "POST", .key = key, .sub_resources = {{"uploads", ""}}});
  if (!res) return std::unexpected(res.error());
  auto id = XmlText(res->body, "UploadId");
  // Without an id no part could be sent, so a 2xx answer lacking one is a failure. ServiceError
  // still supplies the status and request id; only the message is replaced.
  if (!id || id->empty()) {
    Error err = ServiceError(*res);
    err.message = "the answer names no upload id";
    return std::unexpected(err);
  }
  // The bucket and key named by the answer win over the caller's; later calls take the key from
  // this result.
  return InitiateMultipartUploadResult{XmlText(res->body, "Bucket").value_or(name_), XmlText(res->body, "Key").value_or(key),
                                       *id};
}

std::expected<UploadedPart, Error> Bucket::UploadPart(const InitiateMultipartUploadResult& imur, const PartFile& file,
                                                    const FileChunk& chunk, ProgressListener* listener) {
  // The listener sees one start event, then one data event per piece read, then exactly one
  // completed or failed event. An empty part has no data events.
  if (listener) listener->ProgressChanged({ProgressEventType::kTransferStarted, 0, chunk.Size, 0});
  // The time-out grows with the part: 100 MiB at 64 KiB per second adds 1600 s to the 60 s base,
  // 1660 s in all.
  Call call{.method = "PUT",
            .key = imur.Key,
            .sub_resources = {{"partNumber", std::to_string(chunk.Number)}, {"uploadId", imur.UploadID}},
            .timeout = kCallTimeout + std::chrono::seconds(chunk.Size / kFloorBytesPerSecond)};
  // An empty part goes with an explicit zero length (a streamed body of unknown length would not).
  call.body = chunk.Size == 0 ? http::Body::Text("")
                              : http::Body::Reader(std::make_shared<PartReader>(file, chunk, listener));
  // Blocks until the exchange is over, which keeps the reader's reference to the file valid.
  auto res = Send(*client_, name_, client_->access_key_id_, client_->access_key_secret_, client_->security_token_,
                  client_->transport_, std::move(call));
  // A placeholder that each branch below replaces; the result is kept in a variable so that the
  // final event can be sent before returning.
  std::expected<oss::UploadedPart, Error> out = std::unexpected(Error{});
  if (!res) {
    out = std::unexpected(res.error());
  } else if (std::string etag = res->header.Get("ETag"); etag.empty()) {
    // Completing the upload needs the ETag of each part, so a part without one counts as failed
    // even after a 2xx status.
    Error err = ServiceError(*res);
    err.message = "the answer carries no ETag";
    out = std::unexpected(err);
  } else {
    out = oss::UploadedPart{chunk.Number, etag};
  }
  if (listener)
    listener->ProgressChanged({out ? ProgressEventType::kTransferCompleted : ProgressEventType::kTransferFailed,
                               out ? chunk.Size : 0, chunk.Size, 0});
  return out;
}

std::expected<CompleteMultipartUploadResult, Error> Bucket::CompleteMultipartUpload(
    const InitiateMultipartUploadResult& imur, const std::vector<oss::UploadedPart>& parts,
    const std::map<std::string, std::string>& headers) {
  // Parts are listed in the order given, without sorting or checking. ETags are escaped because
  // they usually contain double quotes.
  std::string xml = "<CompleteMultipartUpload>\n";
  for (const auto& p : parts)
    xml += fmt::format("  <Part>\n    <PartNumber>{}</PartNumber>\n    <ETag>{}</ETag>\n  </Part>\n", p.PartNumber,
                       XmlEscape(p.ETag));
  xml += "</CompleteMultipartUpload>\n";
  auto res = Send(*client_, name_, client_->access_key_id_, client_->access_key_secret_, client_->security_token_,
                  client_->transport_,
                  Call{.method = "POST",
                       .key = imur.Key,
                       .sub_resources = {{"uploadId", imur.UploadID}},
                       .headers = headers,
                       .content_type = "application/xml",
                       .body = http::Body::Text(std::move(xml))});
  if (!res) return std::unexpected(res.error());
  // The answer is read leniently: a missing bucket or key falls back to the known one, and a
  // missing location or ETag is left empty.
  return CompleteMultipartUploadResult{XmlText(res->body, "Location").value_or(""),
                                       XmlText(res->body, "Bucket").value_or(name_),
                                       XmlText(res->body, "Key").value_or(imur.Key),
                                       XmlText(res->body, "ETag").value_or("")};
}

}  // namespace velmora::oss
