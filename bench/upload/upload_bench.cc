// Driver of bench/upload: one multipart upload of a local file through Velmora's object-storage
// client, parts one after the other as the drive upload sends them. Prints
// "seconds=<wall time> rss_mib=<peak resident memory>".
//
//   velmora-upload-bench --grant grant.json --file big.bin --part-size 134217728
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "oss/chunks.h"
#include "oss/client.h"
#include "bench/common/peak_rss.h"

namespace {

using velmora::bench::PeakRssMib;

// Returns 1 so that main can report the error and leave in one statement.
int Fail(const std::string& what) {
  std::cerr << "upload-bench: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string grant_path, file;
  int64_t part_size = 134217728;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--grant") grant_path = argv[i + 1];
    else if (k == "--file") file = argv[i + 1];
    else if (k == "--part-size") part_size = std::stoll(argv[i + 1]);
  }
  std::ifstream in(grant_path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is not an object. A grant file
  // that cannot be opened reads as empty text and ends in the same message.
  auto grant = nlohmann::json::parse(text.str(), nullptr, false);
  if (!grant.is_object()) return Fail("no grant");

  using namespace velmora::oss;
  // The measured time covers making the client, opening the file and completing the upload,
  // besides the parts themselves.
  auto start = std::chrono::steady_clock::now();
  Transport http;
  auto client = Client::New(http, grant["endpoint"], grant["access_key_id"], grant["access_key_secret"],
                            grant["security_token"]);
  if (!client) return Fail(client.error().Text());
  auto bucket = (*client)->Bucket(grant["bucket"]);
  if (!bucket) return Fail(bucket.error().Text());
  auto pf = PartFile::Open(file);
  if (!pf) return Fail(pf.error().Text());
  std::error_code ec;
  int64_t size = int64_t(std::filesystem::file_size(file, ec));
  // Rounds up so that a remainder gets its own part: 300,000,000 bytes at 134,217,728 give 3.
  auto chunks = SplitFileByPartNum(size, (size + part_size - 1) / part_size);
  if (!chunks) return Fail(chunks.error().Text());
  auto imur = bucket->InitiateMultipartUpload(grant["key"]);
  if (!imur) return Fail(imur.error().Text());
  std::vector<UploadedPart> parts;
  // The results are kept in upload order because completing the upload needs the whole list. A
  // part that fails ends the program before that step.
  for (const auto& c : *chunks) {
    auto part = bucket->UploadPart(*imur, *pf, c, nullptr);
    if (!part) return Fail(part.error().Text());
    parts.push_back(*part);
  }
  auto done = bucket->CompleteMultipartUpload(*imur, parts, {{"X-Oss-Object-Acl", "private"}});
  if (!done) return Fail(done.error().Text());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.3f rss_mib=%.1f\n", seconds, PeakRssMib());
  return 0;
}
