// Registering the page's operations on the main window, each checked at compile time against its
// entry in the binding table (bindings.h): parameter types in order and the kind of result.
//
//   BindPage<"goHvWho">(ui, [&] { return HvWho(storage); });
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "page/bindings.h"
#include "bridge/bind.h"
#include "bridge/window.h"
#include "util/log.h"
#include "util/page_api.h"

namespace velmora {

// A page binding's name as a template argument, so its table entry is checked at compile time.
template <size_t N>
struct BindingName {
  char text[N];
  constexpr BindingName(const char (&in)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = in[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace page_binding_detail {

template <class T>
constexpr bool ParamIs(ParamType type) {
  if constexpr (std::is_same_v<T, std::string>) return type == ParamType::kText;
  else if constexpr (std::is_same_v<T, bool>) return type == ParamType::kBool;
  else if constexpr (std::is_same_v<T, int>) return type == ParamType::kInt;
  else if constexpr (std::is_same_v<T, int64_t>) return type == ParamType::kInt64;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return type == ParamType::kTextArray;
  else return std::is_class_v<T> && type == ParamType::kObject;
}

template <class R>
constexpr bool ResultIs(ResultKind kind) {
  switch (kind) {
    case ResultKind::kNone: return std::is_void_v<R>;
    case ResultKind::kEnvelope: return std::is_same_v<R, ApiResp>;
    case ResultKind::kEnvelopeOrError: return std::is_same_v<R, std::expected<ApiResp, std::string>>;
    case ResultKind::kTextArray: return !std::is_void_v<R> && !std::is_same_v<R, ApiResp>;
  }
  return false;
}

}  // namespace page_binding_detail

// Whether a callable of type F fits the table's entry for kName.
template <BindingName kName, class F>
consteval bool FitsPageBinding() {
  using namespace page_binding_detail;
  // By index and value, not by pointer: sanitizer builds add null checks to pointer use, which
  // constant evaluation then refuses.
  // Both tables as one sequence: the fifteen, then our own.
  constexpr size_t kCount = kPageBindings.size() + kOwnPageBindings.size();
  constexpr auto kAt = [](size_t i) {
    return i < kPageBindings.size() ? kPageBindings[i] : kOwnPageBindings[i - kPageBindings.size()];
  };
  constexpr size_t kIndex = [&] {
    size_t i = 0;
    while (i < kCount && kAt(i).name != kName.view()) ++i;
    return i;
  }();
  if constexpr (kIndex == kCount) {
    return false;
  } else {
    constexpr BindingSpec entry = kAt(kIndex);
    using Sig = bridge::bind_detail::Signature<F>;
    using Args = typename Sig::Args;
    if (std::tuple_size_v<Args> != entry.param_count) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (ParamIs<std::tuple_element_t<I, Args>>(entry.param_storage[I]) && ... && true);
    }(std::make_index_sequence<std::tuple_size_v<Args>>{}) && ResultIs<typename Sig::Result>(entry.result);
  }
}
static_assert(FitsPageBinding<"goListTasks", ApiResp (*)(int, int, int)>());
static_assert(!FitsPageBinding<"goListTasks", ApiResp (*)(int, int)>());
static_assert(!FitsPageBinding<"goBdLogout", ApiResp (*)()>());
static_assert(FitsPageBinding<"goBdLogout", std::expected<ApiResp, std::string> (*)()>());
static_assert(FitsPageBinding<"goRecheckTask", ApiResp (*)(int64_t)>());
static_assert(!FitsPageBinding<"goRecheckTask", ApiResp (*)(int)>());

// Binds one page operation of the table. A failed registration is not fatal; the page then sees
// the call fail.
template <BindingName kName, class F>
void BindPage(bridge::UI& ui, F fn) {
  static_assert(FitsPageBinding<kName, F>(), "the operation does not fit the page binding table entry");
  if (auto bound = bridge::Bind(ui, std::string(kName.view()), std::move(fn)); !bound)
    VLOG_DEBUG("bind {}: {}", kName.view(), bound.error());
}

}  // namespace velmora
