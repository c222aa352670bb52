/*
 * Builds a form body as a chain of text pieces and part readers, so that large parts are never
 * gathered in memory here. Parts are first collected in two lists while the total length is
 * summed; CloseMultipart then lays them out in the chain, and Read walks it once from front to
 * back. All parts must be added before the close, since the chain is built only there.
 */
#include "net/multipart.h"

#include <cstring>
#include <random>

#include <fmt/format.h>

namespace velmora::net {
namespace {

class MemoryReader : public SizedReader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, std::string> Read(char* buf, size_t size) override {
    // At the end of the data this is 0, which the chain takes as the end of the part.
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t Len() const override { return int64_t(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  // Zero padding keeps every byte two digits wide: 30 bytes make 60 characters, within the 70 that
  // multipart allows.
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

}  // namespace

std::shared_ptr<SizedReader> StringReader(std::string data) { return std::make_shared<MemoryReader>(std::move(data)); }

MultipartReader::MultipartReader()
    : boundary_(RandomBoundary()), content_type_("multipart/form-data; boundary=" + boundary_) {}

void MultipartReader::AddFormFeild(const std::string& name, std::shared_ptr<SizedReader> reader) {
  if (!reader) return;
  std::string header =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, name);
  // Len is trusted here and not checked against the bytes later read, so a reader must give
  // exactly as many as it announces.
  length_ += int64_t(header.size()) + reader->Len();
  std::lock_guard lock(mu_);
  parts_.emplace_back(std::move(header), std::move(reader));
}

void MultipartReader::AddFormFile(const std::string& name, const std::string& file_name,
                                  std::shared_ptr<SizedReader> reader) {
  if (!reader) return;
  std::string header = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n\r\n",
                                   boundary_, name, file_name);
  length_ += int64_t(header.size()) + reader->Len();
  std::lock_guard lock(mu_);
  part64s_.emplace_back(std::move(header), std::move(reader));
}

std::expected<void, std::string> MultipartReader::CloseMultipart() {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected("multipartreader already closed");
  // With a 60-character boundary this is 68 bytes: two line breaks, four hyphens and the boundary.
  std::string form_close = "\r\n--" + boundary_ + "--\r\n";
  length_ += int64_t(form_close.size());
  for (auto& [header, reader] : parts_) {
    chain_.push_back(Piece{header, nullptr});
    chain_.push_back(Piece{"", reader});
  }
  // Files come after all plain fields, whatever order they were added in.
  for (auto& [header, reader] : part64s_) {
    chain_.push_back(Piece{header, nullptr});
    chain_.push_back(Piece{"", reader});
  }
  chain_.push_back(Piece{form_close, nullptr});
  closed_ = true;
  return {};
}

std::expected<size_t, std::string> MultipartReader::Read(char* buf, size_t size) {
  {
    std::lock_guard lock(mu_);
    // The lock covers only this check; the walk below runs unlocked.
    if (!closed_) return std::unexpected("multipartreader not closed");
  }
  while (current_ < chain_.size()) {
    Piece& p = chain_[current_];
    if (p.reader) {
      auto n = p.reader->Read(buf, size);
      if (!n) return n;
      // Zero bytes means this reader is spent and the walk moves on, but for an empty buffer it
      // proves nothing, so the piece stays current.
      if (*n > 0 || size == 0) return n;
    } else if (p.text_pos < p.text.size()) {
      size_t n = std::min(size, p.text.size() - p.text_pos);
      std::memcpy(buf, p.text.data() + p.text_pos, n);
      p.text_pos += n;
      return n;
    }
    ++current_;
  }
  return size_t(0);
}

}  // namespace velmora::net
