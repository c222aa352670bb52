// Binding typed C++ callables to a window. The callable's parameter types are the declaration:
// each JSON argument of a page call decodes into its parameter's type, in order, and the result is
// encoded as JSON for the page.
//
//   Bind(ui, "goListTasks", [&](int status, int offset, int size) { return ListTask(status, offset, size); });
//
// Results: void resolves the page's promise with no value; std::expected<void, std::string>
// resolves with no value or rejects with the error text; std::expected<T, std::string> resolves
// with T or rejects; any other T resolves with T. T is encoded by its ToJsonText() when it has one
// (ApiResp), else as nlohmann JSON in Go's escaping.
// Page-call failures reject the promise with: "function arguments mismatch" when the number of
// arguments differs, the decoder's message for an argument of the wrong type, or the operation's error.
#pragma once

#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/window.h"
#include "util/json_text.h"

namespace velmora::bridge {

namespace bind_detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class F>
struct Signature : Signature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

// nlohmann's messages begin with "[json.exception.type_error.302] "; the page needs only the rest.
inline std::string Message(const std::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

template <class T>
std::expected<std::string, std::string> Encode(const T& value) {
  try {
    if constexpr (requires { { value.ToJsonText() } -> std::convertible_to<std::string>; }) {
      return value.ToJsonText();
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
      return GoJson(value);
    } else {
      return GoJson(nlohmann::json(value));
    }
  } catch (const std::exception& e) {
    return std::unexpected(Message(e));
  }
}

}  // namespace bind_detail

// One argument's JSON text decoded into T. JSON null gives T's zero value, as an absent argument
// would; an integral T takes only an integral number within its range.
template <class T>
std::expected<T, std::string> DecodeArg(const std::string& raw) {
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded()) return std::unexpected("invalid JSON argument");
  if (v.is_null()) return T{};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!v.is_number()) return std::unexpected(std::string("type must be number, but is ") + v.type_name());
    if (!v.is_number_integer()) return std::unexpected("number " + v.dump() + " is not an integer");
    bool fits = v.is_number_unsigned()
                    ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                    : v.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                          (v.get<int64_t>() < 0 ||
                           static_cast<uint64_t>(v.get<int64_t>()) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!fits) return std::unexpected("number " + v.dump() + " overflows the parameter");
    return v.get<T>();
  } else {
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(bind_detail::Message(e));
    }
  }
}

// Decodes an evaluation's value into T (Value::To); the decoding error, if any. An empty value
// (undefined, or a failed evaluation) holds no T at all, so it is an error, never a zero value.
template <class T>
std::expected<T, std::string> ValueTo(const Value& value) {
  if (value.Bytes().empty()) return std::unexpected(value.Err() ? *value.Err() : std::string("unexpected end of JSON input"));
  return DecodeArg<T>(value.Bytes());
}

// Wraps `fn` as the untyped function the window calls for each page call.
template <class F>
BindingFunc MakeBinding(F fn) {
  using Sig = bind_detail::Signature<F>;
  using Args = typename Sig::Args;
  using R = typename Sig::Result;
  return [fn = std::move(fn)](const std::vector<std::string>& raw) mutable -> std::expected<std::string, std::string> {
    constexpr size_t kCount = std::tuple_size_v<Args>;
    if (raw.size() != kCount) return std::unexpected("function arguments mismatch");
    Args args;
    std::string error;
    auto decode = [&]<size_t... I>(std::index_sequence<I...>) {
      // In order; the first failure stops the rest.
      auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
        if (!error.empty()) return;
        auto v = DecodeArg<std::tuple_element_t<K, Args>>(raw[K]);
        if (v) std::get<K>(args) = std::move(*v);
        else error = v.error().empty() ? std::string("invalid argument") : v.error();
      };
      (one(std::integral_constant<size_t, I>{}), ...);
      (void)one;
    };
    decode(std::make_index_sequence<kCount>{});
    if (!error.empty()) return std::unexpected(error);
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply(fn, args);
        return std::string();
      } else if constexpr (bind_detail::IsExpected<R>::value) {
        static_assert(std::is_convertible_v<typename R::error_type, std::string>,
                      "a bound operation's error must be text");
        auto r = std::apply(fn, args);
        if (!r) return std::unexpected(std::string(r.error()));
        if constexpr (std::is_void_v<typename R::value_type>) {
          return std::string();
        } else {
          return bind_detail::Encode(*r);
        }
      } else {
        return bind_detail::Encode(std::apply(fn, args));
      }
    } catch (const std::exception& e) {
      // An escaping exception must not take the process down with the page call.
      return std::unexpected(bind_detail::Message(e));
    }
  };
}

template <class F>
std::expected<void, std::string> Bind(UI& ui, const std::string& name, F fn) {
  return ui.Bind(name, MakeBinding(std::move(fn)));
}

}  // namespace velmora::bridge
