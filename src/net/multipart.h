// A multipart/form-data request body streamed from its parts' readers, with its exact length
// known before the first byte is sent. Adding and closing are thread-safe; reading is not (the
// transport reads it on one thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/requester.h"

namespace velmora::net {

// A reader that knows how many bytes it will give.
class SizedReader {
 public:
  virtual ~SizedReader() = default;
  virtual std::expected<size_t, std::string> Read(char* buf, size_t size) = 0;
  virtual int64_t Len() const = 0;
};

// A SizedReader over bytes held in memory.
std::shared_ptr<SizedReader> StringReader(std::string data);

class MultipartReader : public BodyReader {
 public:
  MultipartReader();  // draws a random 60-hex-digit boundary

  // A null reader is ignored.
  void AddFormFeild(const std::string& name, std::shared_ptr<SizedReader> reader);
  void AddFormFile(const std::string& name, const std::string& file_name, std::shared_ptr<SizedReader> reader);
  // Appends the closing delimiter; "multipartreader already closed" the second time.
  std::expected<void, std::string> CloseMultipart();

  std::expected<size_t, std::string> Read(char* buf, size_t size) override;  // "multipartreader not closed" before close
  std::optional<int64_t> Len() const override { return length_.load(); }
  std::optional<std::string> ContentType() const override { return content_type_; }
  const std::string& Boundary() const { return boundary_; }

 private:
  struct Piece {
    std::string text;                     // used when reader is null
    std::shared_ptr<SizedReader> reader;
    size_t text_pos = 0;
  };
  std::atomic<int64_t> length_{0};
  std::string boundary_;
  std::string content_type_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<SizedReader>>> parts_;    // guarded by mu_
  std::vector<std::pair<std::string, std::shared_ptr<SizedReader>>> part64s_;  // guarded by mu_
  bool closed_ = false;                                                       // guarded by mu_
  std::vector<Piece> chain_;  // built by CloseMultipart, then read on one thread
  size_t current_ = 0;
};

}  // namespace velmora::net
