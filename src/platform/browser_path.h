// Where a Chromium-family browser (Chrome, Chromium, Edge) is installed on this system.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// The browser to start: the value of VELMORA_CHROME when a file-system lookup of it succeeds;
// otherwise the first candidate of ChromeCandidates() whose lookup does not fail with "does not
// exist". Empty when nothing is found; starting an empty path then fails.
std::string LocateChrome();

// The install locations tried after VELMORA_CHROME, in order: the eight Windows locations under
// LocalAppData, ProgramFiles and ProgramFiles(x86) (an unset variable gives an empty prefix), then,
// on other systems, the usual Linux and macOS install paths.
std::vector<std::string> ChromeCandidates();

}  // namespace velmora::platform
