// The command line: the boolean flags "debug" and "worker", read by the usual rules of Go's flag
// package ("-debug", "--debug", "-debug=true"; parsing stops at the first non-flag or "--").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct Flags {
  bool debug = false;
  bool worker = false;  // accepted; changes nothing
};

struct FlagParse {
  Flags flags;
  std::vector<std::string> rest;  // arguments after the flags
  // Set when the program must end now: 0 after -h/-help, 2 after a bad flag. `output` is then
  // what goes to standard error (the error line and the usage).
  std::optional<int> exit_status;
  std::string output;
};

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:" followed by every flag with its help text.
std::string FlagUsage(const std::string& program);

}  // namespace velmora
