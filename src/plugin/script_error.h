// What went wrong in a script run, read from what the interpreter wrote to standard error.
// It reports a failure as "run: <error>" after anything the script itself wrote, followed for a
// panic by the interpreter's own goroutine trace.
#pragma once

#include <string>
#include <string_view>

namespace velmora::plugin {

// The error of a run that ended with `status` (not 0): the text of the last "run: " line up to
// the trace, trimmed; without one, the Go runtime's "fatal error: " line; else "exit status <n>".
std::string ScriptError(std::string_view stderr_text, int status);

}  // namespace velmora::plugin
