// The proof of arrival's pure parts: the verdict of one file against the drive's entry, and the
// CSV a user keeps before deleting from Baidu, whose names must stay text in any spreadsheet.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/proof.h"
#include "engine/proof_csv.h"

namespace velmora::engine {
namespace {

// A field is always wrapped in quotes and its inner quotes are doubled, so say "hi" becomes "say
// ""hi""". An apostrophe goes in front only when the first character is =, +, -, @, tab or
// carriage return; the same sign further in, as in a=b, changes nothing.
TEST(ProofCsvTest, EveryFieldQuotedSoHostileNamesStayText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/资料/a b.txt", R"t("/资料/a b.txt")t"},
      {"", R"t("")t"},
      {"a,b", R"t("a,b")t"},
      {R"t(say "hi")t", R"t("say ""hi""")t"},
      {"\"", R"t("""")t"},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r\nlf", "\"cr\r\nlf\""},
      {"=HYPERLINK(\"http://x\")", R"t("'=HYPERLINK(""http://x"")")t"},
      {"+1+2", R"t("'+1+2")t"},
      {"-2+3", R"t("'-2+3")t"},
      {"@SUM(A1)", R"t("'@SUM(A1)")t"},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"/=1", R"t("/=1")t"},       // only a leading sign makes a formula
      {"'=1", R"t("'=1")t"},
      {"a=b", R"t("a=b")t"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.want) << c.in;
}

TEST(ProofCsvTest, HeaderThenOneCrlfLinePerFile) {
  FileProofStorage a;
  // The path starts with a slash, so its later = earns no apostrophe; the comma and the quotes
  // test the escaping within a whole row.
  a.path = "/x/=cmd|' /C calc'!A0,\"q\".txt";
  a.bd_size = 12;
  a.bd_md5 = "0123456789abcdef0123456789abcdef";
  a.md5_check = kMd5BaiduWrong;
  a.gcid = "AB12";
  a.drive_file_id = "VS9";
  a.drive_hash = "AB12";
  a.verdict = kVerdictUncheckable;
  // Only the path and the MD5 check are set, which pins how defaults print: size 0, empty text
  // fields and the verdict "pending".
  FileProofStorage b;
  b.path = "/y\nz";
  b.md5_check = kMd5Unchecked;
  // The leading bytes are the UTF-8 byte order mark, by which spreadsheets recognise the encoding.
  // Rows end in CRLF, while the line feed inside the second path stays as it is within its quotes.
  const std::string want =
      "\xEF\xBB\xBF\"path\",\"size\",\"baidu_md5\",\"checked\",\"gcid\",\"drive_file_id\",\"drive_hash\",\"verdict\"\r\n"
      "\"/x/=cmd|' /C calc'!A0,\"\"q\"\".txt\",\"12\",\"0123456789abcdef0123456789abcdef\",\"baidu_wrong\","
      "\"AB12\",\"VS9\",\"AB12\",\"uncheckable\"\r\n"
      "\"/y\nz\",\"0\",\"\",\"unchecked\",\"\",\"\",\"\",\"pending\"\r\n";
  EXPECT_EQ(ProofCsv({a, b}), want);
  EXPECT_EQ(ProofCsvName(42), "velmora-proof-42.csv");
}

// Size and hash are decisive: a difference in either is a mismatch even when the MD5 matched. The
// MD5 check only separates checked from uncheckable once both agree.
TEST(ProofCompareTest, TheDriveEntryDecidesTheVerdict) {
  auto entry = [](std::string size, std::string hash) { return DriveFacts{std::move(size), std::move(hash)}; };
  struct Case {
    const char* name;
    const char* md5_check;
    std::optional<DriveFacts> entry;
    const char* verdict;
    const char* note;  // a part of it
  } cases[] = {
      {"same, md5 matched", kMd5Matched, entry("100", "ABCD"), kVerdictChecked, ""},
      {"hash case ignored", kMd5Matched, entry("100", "abcd"), kVerdictChecked, ""},
      {"same, md5 unchecked", kMd5Unchecked, entry("100", "ABCD"), kVerdictUncheckable, ""},
      {"same, no usable md5", kMd5Uncheckable, entry("100", "ABCD"), kVerdictUncheckable, ""},
      {"same, baidu md5 wrong", kMd5BaiduWrong, entry("100", "ABCD"), kVerdictUncheckable, ""},
      {"size differs", kMd5Matched, entry("99", "ABCD"), kVerdictMismatch, "大小 99 而非 100"},
      {"hash differs", kMd5Matched, entry("100", "ABCE"), kVerdictMismatch, "hash ABCE 而非 ABCD"},
      {"gone", kMd5Matched, std::nullopt, kVerdictMismatch, "云盘中已没有此文件"},
  };
  const Time now = Time::Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileProofStorage p;
    p.bd_size = 100;
    p.gcid = "ABCD";
    p.md5_check = c.md5_check;
    // A leftover note from a previous comparison, which a verdict without a note must clear.
    p.note = "earlier";
    Compare(p, c.entry ? &*c.entry : nullptr, now);
    EXPECT_EQ(p.verdict, c.verdict);
    EXPECT_EQ(p.checked_at, now);
    // Searching for an empty string succeeds in any text, so an expected empty note needs an exact
    // comparison.
    if (std::string(c.note).empty()) EXPECT_EQ(p.note, "");
    else EXPECT_NE(p.note.find(c.note), std::string::npos) << p.note;
    // The drive's values are kept as reported, so "abcd" stays lower case although it matches
    // "ABCD"; a missing entry leaves both empty.
    EXPECT_EQ(p.drive_size, c.entry ? c.entry->size : "");
    EXPECT_EQ(p.drive_hash, c.entry ? c.entry->hash : "");
  }
}

}  // namespace
}  // namespace velmora::engine
