// The fifteen operations the page calls on the main window, as data: names in registration order,
// the JSON types their arguments decode into, and what they resolve to. The window bridge registers
// each entry with the operation that implements it.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace velmora {

enum class ParamType {
  kText,       // JSON string
  kBool,       // JSON boolean
  kInt,        // JSON number, integral
  kInt64,      // JSON number, integral, 64-bit
  kObject,     // JSON object
  kTextArray,  // JSON array of strings
};

enum class ResultKind {
  kNone,             // resolves at once with no value; the work goes on in the background
  kEnvelope,         // the response envelope
  kEnvelopeOrError,  // the envelope, or a rejection with the error's text
  kTextArray,        // an array of texts (or null), not an envelope
};

struct BindingSpec {
  std::string_view name;
  std::array<ParamType, 4> param_storage;
  size_t param_count;
  ResultKind result;

  std::span<const ParamType> params() const { return {param_storage.data(), param_count}; }
};

namespace binding_detail {
using P = ParamType;
using R = ResultKind;
constexpr BindingSpec B(std::string_view name, R result) { return {name, {}, 0, result}; }
constexpr BindingSpec B(std::string_view name, R result, P a) { return {name, {a}, 1, result}; }
constexpr BindingSpec B(std::string_view name, R result, P a, P b) { return {name, {a, b}, 2, result}; }
constexpr BindingSpec B(std::string_view name, R result, P a, P b, P c) { return {name, {a, b, c}, 3, result}; }
constexpr BindingSpec B(std::string_view name, R result, P a, P b, P c, P d) {
  return {name, {a, b, c, d}, 4, result};
}
}  // namespace binding_detail

inline constexpr std::array<BindingSpec, 15> kPageBindings = [] {
  using namespace binding_detail;
  return std::array<BindingSpec, 15>{
      B("goBdLogin", R::kNone),
      B("goBdLogout", R::kEnvelopeOrError),
      B("goBdWho", R::kEnvelope),
      B("goBdChangeDirectory", R::kEnvelope, P::kText, P::kBool),
      B("goHvLogin", R::kNone),
      B("goHvWho", R::kEnvelope),
      B("goHvLogout", R::kEnvelope),
      B("goHvFileList", R::kEnvelope, P::kObject),
      B("goTransfer", R::kEnvelope, P::kTextArray, P::kText, P::kText),
      B("goLinkTransfer", R::kEnvelope, P::kText, P::kText, P::kText),
      B("goListTasks", R::kEnvelope, P::kInt, P::kInt, P::kInt),
      B("goDeleteTask", R::kEnvelope, P::kInt),
      B("goListTransferFileLog", R::kEnvelope, P::kInt64, P::kInt, P::kInt, P::kInt),
      B("goPluginRun", R::kNone, P::kText),
      B("goPluginLogs", R::kTextArray),
  };
}();

// Our own operations beside the fifteen, registered after them: a finished task's proof of
// arrival by verdict group, saved as CSV, and compared with the drive again.
inline constexpr std::array<BindingSpec, 3> kOwnPageBindings = [] {
  using namespace binding_detail;
  return std::array<BindingSpec, 3>{
      B("goListProofs", R::kEnvelope, P::kInt64, P::kInt, P::kInt, P::kInt),
      B("goExportProof", R::kEnvelope, P::kInt64),
      B("goRecheckTask", R::kEnvelope, P::kInt64),
  };
}();

// The entry of `name` in either table, or nullptr.
constexpr const BindingSpec* FindBinding(std::string_view name) {
  for (const auto& b : kPageBindings)
    if (b.name == name) return &b;
  for (const auto& b : kOwnPageBindings)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace velmora
