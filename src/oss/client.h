// The object-storage multipart client: a Client for one endpoint and one set of (short-lived)
// credentials, a Bucket addressed virtual-hosted ("<bucket>.<endpoint host>"), and the three
// operations of a multipart upload. Every request is signed with the header scheme of
// oss/signer.h, the security token included.
//
//   oss::Transport http;                                   // shared by every client; outlives them
//   auto client = oss::Client::New(http, "http://localhost:9000", key_id, secret, token);
//   auto bucket = (*client)->Bucket("hovana-sim");         // the name's form is checked here
//   auto imur = bucket->InitiateMultipartUpload("u/1/f");
//   auto file = oss::PartFile::Open(path);
//   auto part = bucket->UploadPart(*imur, *file, {1, 0, size}, &listener);   // streamed from the file
//   bucket->CompleteMultipartUpload(*imur, {*part}, {{"X-Oss-Object-Acl", "private"}});
//
// An endpoint without a scheme is reached over HTTPS. Names under "localhost" are loopback.
// Client and Bucket are thread-safe for concurrent requests; a PartFile may be read by one
// request at a time. Nothing here logs credentials or signatures.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oss/chunks.h"
#include "oss/error.h"
#include "oss/progress.h"

namespace velmora::oss {

// The HTTP stack the clients share (connection pool, name cache). Thread-safe.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A local file opened for reading parts at their offsets. Closed when destroyed.
class PartFile {
 public:
  static std::expected<PartFile, Error> Open(const std::filesystem::path& path);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  ~PartFile();

  // Up to `n` bytes at `offset`; 0 at the end of the file.
  std::expected<size_t, Error> ReadAt(char* buf, size_t n, int64_t offset) const;

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
};

struct UploadedPart {
  int PartNumber = 0;
  std::string ETag;  // as the service sent it (quoted)
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
};

// 3 to 63 characters of lower-case letters, digits and "-", starting and ending with a letter or
// a digit.
bool IsValidBucketName(const std::string& name);

class Client;

class Bucket {
 public:
  const std::string& Name() const { return name_; }

  std::expected<InitiateMultipartUploadResult, Error> InitiateMultipartUpload(const std::string& key);
  // Sends `chunk.Size` bytes of `file` from `chunk.Offset` as part `chunk.Number`, streamed (the
  // part is never held in memory). `listener` (may be null) hears started, data steps, and
  // completed or failed.
  std::expected<UploadedPart, Error> UploadPart(const InitiateMultipartUploadResult& imur, const PartFile& file,
                                              const FileChunk& chunk, ProgressListener* listener);
  // Completes with `parts` in the given order; `headers` are sent (and signed) as given.
  std::expected<CompleteMultipartUploadResult, Error> CompleteMultipartUpload(
      const InitiateMultipartUploadResult& imur, const std::vector<oss::UploadedPart>& parts,
      const std::map<std::string, std::string>& headers = {});

 private:
  friend class Client;
  Bucket(const Client& client, std::string name) : client_(&client), name_(std::move(name)) {}
  const Client* client_;
  std::string name_;
};

class Client {
 public:
  // Fails for an endpoint that is empty, has a scheme other than http or https, or no host.
  // `transport` must outlive the client and its buckets.
  static std::expected<std::unique_ptr<Client>, Error> New(Transport& transport, const std::string& endpoint,
                                                           std::string access_key_id, std::string access_key_secret,
                                                           std::string security_token);

  // The bucket of that name (the client must outlive it); fails for a malformed name.
  std::expected<oss::Bucket, Error> Bucket(const std::string& name) const;

  struct Endpoint {
    std::string scheme{};  // "http" or "https"
    std::string host{};    // without port
    std::string port{};    // may be empty
  };
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  friend class oss::Bucket;
  Client(Transport& transport, Endpoint endpoint, std::string id, std::string secret, std::string token)
      : transport_(transport), endpoint_(std::move(endpoint)), access_key_id_(std::move(id)),
        access_key_secret_(std::move(secret)), security_token_(std::move(token)) {}

  Transport& transport_;
  const Endpoint endpoint_;
  const std::string access_key_id_;
  const std::string access_key_secret_;  // never logged
  const std::string security_token_;     // never logged
};

}  // namespace velmora::oss
