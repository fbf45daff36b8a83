// Typed binding of C++ functions as bound methods: arguments are decoded
// from the page's JSON array by position, the result is encoded back, and
// the TypeScript types of the generated client follow the C++ types.
//
//   Bind(registry, "shell", "AppInfo", "Version", [&]() -> Result<Info> {...});
//
// A function may return T, Result<T>, Error or void.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "desktop/internal/shell/bridge.h"

namespace kestiva::shell {

template <class T, class = void>
struct TsType {
  static std::string Name() { return "any"; }
};
template <>
struct TsType<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct TsType<bool> {
  static std::string Name() { return "boolean"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string Name() { return "number"; }
};
template <class T>
struct TsType<std::vector<T>> {
  static std::string Name() { return TsType<T>::Name() + "[]"; }
};
template <class T>
struct TsType<std::map<std::string, T>> {
  static std::string Name() { return "Record<string, " + TsType<T>::Name() + ">"; }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string Name() { return TsType<T>::Name() + " | null"; }
};
template <>
struct TsType<void> {
  static std::string Name() { return "null"; }
};
template <>
struct TsType<Error> {
  static std::string Name() { return "null"; }
};
template <class T>
struct TsType<Result<T>> {
  static std::string Name() { return TsType<T>::Name(); }
};

namespace bind_internal {

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (C::*)(A...) const> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class Tuple, size_t... I>
std::vector<std::string> ParamTypes(std::index_sequence<I...>) {
  return {TsType<std::tuple_element_t<I, Tuple>>::Name()...};
}

template <class Tuple, size_t I = 0>
Error Decode(const std::string& name, const Json& args, Tuple& out) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return {};
  } else {
    try {
      std::get<I>(out) = args.at(I).template get<std::tuple_element_t<I, Tuple>>();
    } catch (const std::exception& e) {
      return Errorf("%s: argument %zu: %s", name.c_str(), I + 1, e.what());
    }
    return Decode<Tuple, I + 1>(name, args, out);
  }
}

template <class R>
Result<Json> Encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    if (r) return Fail(std::move(r));
    return Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return Fail(std::move(r).error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*r));
    }
  } else {
    return Json(std::forward<R>(r));
  }
}

}  // namespace bind_internal

template <class F>
Error Bind(Registry& registry, std::string_view package, std::string_view service,
           std::string_view method, F fn) {
  using Traits = bind_internal::FnTraits<F>;
  using Args = typename Traits::Args;
  using Ret = typename Traits::Ret;
  constexpr size_t n = std::tuple_size_v<Args>;
  MethodInfo info;
  info.name = QualifiedName(package, service, method);
  info.id = MethodID(info.name);
  info.param_types = bind_internal::ParamTypes<Args>(std::make_index_sequence<n>{});
  info.result_type = TsType<Ret>::Name();
  std::string name = info.name;
  return registry.Add(std::move(info), [name, fn = std::move(fn)](const Json& args) -> Result<Json> {
    if (!args.is_array() || args.size() != n) {
      return Fail(Errorf("%s: want %zu argument(s), got %zu", name.c_str(), n,
                         args.is_array() ? args.size() : size_t{0}));
    }
    Args decoded;
    if (Error err = bind_internal::Decode(name, args, decoded)) return Fail(err);
    if constexpr (std::is_void_v<Ret>) {
      std::apply(fn, std::move(decoded));
      return Json(nullptr);
    } else {
      return bind_internal::Encode(std::apply(fn, std::move(decoded)));
    }
  });
}

}  // namespace kestiva::shell
