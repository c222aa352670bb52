// Path resolution of the Baidu commands: a path or pattern typed relative to the active user's
// working folder becomes the Baidu paths it names. Thread-safe (the configuration serialises its
// own state).
#pragma once

#include <string>
#include <vector>

#include "baidu/config.h"
#include "baidu/pcs_error.h"

namespace velmora::baidu {

inline constexpr const char* kErrShellPatternMultiRes = "多条通配符匹配结果";
inline constexpr const char* kErrShellPatternNoHit = "未匹配到路径, 请检测通配符";

// The two resolution errors, created once; their texts are the constants above.
const ErrorPtr& ErrShellPatternMultiRes();
const ErrorPtr& ErrShellPatternNoHit();

// Resolves `*pattern` to exactly one Baidu path and writes it back (only then). A pattern that
// is empty or does not start with "/" is first joined to the active user's working folder and
// cleaned. When the resolved text names an existing path literally, that path wins even if it
// holds pattern characters: a folder called "a[1]" or "x*y" opens as itself. Otherwise several
// matches give ErrShellPatternMultiRes, none ErrShellPatternNoHit, a request error itself.
ErrorPtr matchPathByShellPatternOnce(PCSConfig& config, std::string* pattern);

// The same for several patterns, every match of each in order (no count check); the first error
// ends it.
Result<std::vector<std::string>> matchPathByShellPattern(PCSConfig& config, const std::vector<std::string>& patterns);

}  // namespace velmora::baidu
