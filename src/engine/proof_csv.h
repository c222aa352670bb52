// A task's proof of arrival as a CSV file (RFC 4180, CRLF line ends, UTF-8 with a byte-order
// mark so that spreadsheet programs read the names right): a header, then one line per file with
// its Baidu path, size and MD5, the MD5 check, the gcid, the drive file id, the drive's hash and
// the verdict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/proof_storage.h"

namespace velmora::engine {

// One field, always quoted: quotes doubled, commas and line breaks kept inside the quotes, and
// a text a spreadsheet would take for a formula (leading "=", "+", "-", "@", tab or carriage
// return) kept as text by a leading apostrophe.
std::string CsvField(std::string_view text);

std::string ProofCsv(const std::vector<FileProofStorage>& proofs);

// The file name the page saves a task's proof under.
std::string ProofCsvName(int64_t task_id);

}  // namespace velmora::engine
