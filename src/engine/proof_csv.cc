/*
 * Turns proofs into CSV text in memory: ProofCsv passes the header and each proof through one line
 * builder, which sends each field through CsvField.
 */
#include "engine/proof_csv.h"

#include <fmt/format.h>

namespace velmora::engine {

std::string CsvField(std::string_view text) {
  std::string out = "\"";
  // Only the first character decides, and the apostrophe becomes part of the data: =1+1 is written
  // as "'=1+1", while a=b gets quotes alone.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string ProofCsv(const std::vector<FileProofStorage>& proofs) {
  std::string out = "\xEF\xBB\xBF";
  auto line = [&out](std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (auto f : fields) {
      if (!first) out += ',';
      out += CsvField(f);
      first = false;
    }
    out += "\r\n";
  };
  line({"path", "size", "baidu_md5", "checked", "gcid", "drive_file_id", "drive_hash", "verdict"});
  for (const auto& p : proofs) {
    const std::string size = std::to_string(p.bd_size);
    // Order must match the header above. An empty verdict is spelled out so the column is never
    // blank.
    line({p.path, size, p.bd_md5, p.md5_check, p.gcid, p.drive_file_id, p.drive_hash,
          p.verdict.empty() ? std::string_view("pending") : std::string_view(p.verdict)});
  }
  return out;
}

std::string ProofCsvName(int64_t task_id) { return fmt::format("velmora-proof-{}.csv", task_id); }

}  // namespace velmora::engine
