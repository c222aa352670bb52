/*
 * Turns typed text into Baidu paths in three steps: it is made absolute, tried as a literal name,
 * and only then given to the wild-card matcher. Both public functions take this route; one insists
 * on a single result and the other gathers them all. The client and working folder come from the
 * active user in the configuration.
 */
#include "baidu/path_match.h"

#include "baidu/listing.h"
#include "baidu/shell_pattern.h"

namespace velmora::baidu {
namespace {

ErrorPtr PlainError(const char* text) {
  auto err = NewPCSErrorInfo("");
  err->SetOtherError(text);
  return err;
}

// The pattern made absolute against the working folder.
std::string Absolute(const std::string& pattern, const std::string& workdir) {
  if (!pattern.empty() && pattern.front() == '/') return pattern;
  return PathJoin(workdir, pattern);
}

// A path holding pattern characters that exists as written. Anything else (no such path, a
// failed request) leaves the decision to the pattern matching.
bool ExistsLiterally(BaiduPCS& pcs, const std::string& path) {
  std::string cleaned = PathClean(path);
  // Without pattern characters the matcher returns the path unchanged anyway, so the metadata
  // request is saved.
  if (!HasShellMeta(cleaned)) return false;
  return FilesDirectoriesMeta(pcs, cleaned).has_value();
}

Result<std::vector<std::string>> Resolve(BaiduPCS& pcs, const std::string& absolute) {
  if (ExistsLiterally(pcs, absolute)) return std::vector<std::string>{PathClean(absolute)};
  return MatchPathByShellPattern(pcs, absolute);
}

}  // namespace

const ErrorPtr& ErrShellPatternMultiRes() {
  // A local static is built on first use, and the language makes that safe across threads; later
  // calls return the same object.
  static const ErrorPtr kErr = PlainError(kErrShellPatternMultiRes);
  return kErr;
}

const ErrorPtr& ErrShellPatternNoHit() {
  static const ErrorPtr kErr = PlainError(kErrShellPatternNoHit);
  return kErr;
}

ErrorPtr matchPathByShellPatternOnce(PCSConfig& config, std::string* pattern) {
  auto pcs = config.ActiveUserBaiduPCS();
  std::string absolute = Absolute(*pattern, config.ActiveUser().Workdir);
  auto paths = Resolve(*pcs, absolute);
  if (!paths) return paths.error();
  // The error returns leave the caller's pattern untouched.
  if (paths->size() > 1) return ErrShellPatternMultiRes();
  if (paths->empty()) return ErrShellPatternNoHit();
  *pattern = paths->front();
  return nullptr;
}

Result<std::vector<std::string>> matchPathByShellPattern(PCSConfig& config, const std::vector<std::string>& patterns) {
  auto pcs = config.ActiveUserBaiduPCS();
  // Copied once, so all the patterns are resolved against the same folder even if it changes
  // meanwhile.
  std::string workdir = config.ActiveUser().Workdir;
  std::vector<std::string> all;
  for (const auto& pattern : patterns) {
    auto paths = Resolve(*pcs, Absolute(pattern, workdir));
    if (!paths) return std::unexpected(paths.error());
    // Duplicates stay: a path matched by two patterns appears twice.
    all.insert(all.end(), paths->begin(), paths->end());
  }
  return all;
}

}  // namespace velmora::baidu
