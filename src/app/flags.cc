/*
 * Walks the arguments left to right and looks each name up in one table, which also feeds the
 * usage text. A match sets its member of Flags through the stored member pointer. A bad flag or a
 * help request returns at once with an exit status and the text to print.
 */
#include "app/flags.h"

#include <fmt/format.h>

namespace velmora {
namespace {

struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"debug", "debug mod", &Flags::debug},
    {"worker", "worker", &Flags::worker},
};

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string FlagUsage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) out += fmt::format("  -{}\n    \t{}\n", f.name, f.help);
  return out;
}

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse r;
  auto fail = [&](const std::string& message) {
    r.exit_status = 2;
    r.output = message + "\n" + FlagUsage(program);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=", so "-debug=" has an empty value, which ParseBool rejects.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        r.exit_status = 0;
        r.output = FlagUsage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bare flag means true and never takes the next argument: "-debug false" turns debug on and
    // leaves "false" in rest.
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      on = *parsed;
    }
    // A repeated flag overwrites the earlier one, so the last wins.
    r.flags.*(def->field) = on;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace velmora
