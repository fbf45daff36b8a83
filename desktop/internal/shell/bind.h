// Typed binding of C++ functions as bound methods: arguments are decoded
// from the page's JSON array by position, the result is encoded back, and
// the TypeScript types of the generated client follow the C++ types.
//
//   Bind(registry, "shell", "AppInfo", "Version", [&]() -> Result<Info> {...});
//
// A function may return T, Result<T>, Error or void.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/text.h"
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

// Reading one argument from the page. Page values arrive as JSON, where
// every number is a double on the page's side and "true" converts to 1 in
// the JSON library; a method that wants an integer must get exactly the
// integer the page meant, so a value is taken only when it converts without
// loss: integers must be whole and within the target type's range, booleans
// are never numbers, and anything else is refused with a plain phrase
// ("want ...") instead of the library's text.
//
// Types without a reader of their own here (records with a from_json) are
// converted by their from_json, which reads its numbers through the same
// check (wire::ReadKey, CheckedGet); only their errors are reworded.
template <class T, class = void>
struct PageValue {
  static std::optional<std::string> Read(const Json& j, T& out) {
    if constexpr (std::is_class_v<T>) {
      if (!j.is_object()) return "want an object";
    }
    try {
      out = j.get<T>();
      return std::nullopt;
    } catch (const std::exception&) {
      if constexpr (std::is_class_v<T>) return "want an object whose fields have the right types";
      return "want " + TsType<T>::Name();
    }
  }
};

template <>
struct PageValue<Json> {
  static std::optional<std::string> Read(const Json& j, Json& out) {
    out = j;
    return std::nullopt;
  }
};

template <>
struct PageValue<bool> {
  static std::optional<std::string> Read(const Json& j, bool& out) {
    if (!j.is_boolean()) return "want true or false";
    out = j.get<bool>();
    return std::nullopt;
  }
};

template <>
struct PageValue<std::string> {
  static std::optional<std::string> Read(const Json& j, std::string& out) {
    if (!j.is_string()) return "want a string";
    out = j.get_ref<const std::string&>();
    return std::nullopt;
  }
};

template <class T>
struct PageValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string Want() {
    return "want an integer between " + std::to_string(std::numeric_limits<T>::min()) + " and " +
           std::to_string(std::numeric_limits<T>::max());
  }
  static std::optional<std::string> Read(const Json& j, T& out) {
    auto v = ExactInteger<T>(j);
    if (!v) return Want();
    out = *v;
    return std::nullopt;
  }
};

template <class T>
struct PageValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::optional<std::string> Read(const Json& j, T& out) {
    if (!j.is_number()) return "want a number";
    double d = j.get<double>();
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      return "want a number";
    }
    out = static_cast<T>(d);
    return std::nullopt;
  }
};

template <class T>
struct PageValue<std::optional<T>> {
  static std::optional<std::string> Read(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T v{};
    if (auto err = PageValue<T>::Read(j, v)) return err;
    out = std::move(v);
    return std::nullopt;
  }
};

template <class T>
struct PageValue<std::vector<T>> {
  static std::optional<std::string> Read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return "want a list";
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      T v{};
      if (auto err = PageValue<T>::Read(j[i], v)) return "item " + std::to_string(i + 1) + ": " + *err;
      out.push_back(std::move(v));
    }
    return std::nullopt;
  }
};

template <class T>
struct PageValue<std::map<std::string, T>> {
  static std::optional<std::string> Read(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return "want an object";
    out.clear();
    for (const auto& [k, item] : j.items()) {
      T v{};
      if (auto err = PageValue<T>::Read(item, v)) return "key " + Quote(k) + ": " + *err;
      out.emplace(k, std::move(v));
    }
    return std::nullopt;
  }
};

template <class Tuple, size_t I = 0>
Error Decode(const std::string& name, const Json& args, Tuple& out) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return {};
  } else {
    using T = std::tuple_element_t<I, Tuple>;
    if (auto err = PageValue<T>::Read(args[I], std::get<I>(out))) {
      return Errorf("%s: argument %zu: %s", name.c_str(), I + 1, err->c_str());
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

// Adds fn as package.service.method. A refused registration is kept by the
// registry: a list of bindings is checked once, with Registry::Err().
template <class F>
void Bind(Registry& registry, std::string_view package, std::string_view service, std::string_view method, F fn) {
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
  Ignore(registry.Add(std::move(info), [name, fn = std::move(fn)](const Json& args) -> Result<Json> {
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
  }));
}

}  // namespace kestiva::shell
