// Errors as values.
//
// An Error is either empty (success) or holds a message, an optional wrapped
// cause and an optional typed payload. Fixed errors are named constants made
// once with Error::New; Is() walks the chain of causes and compares by
// identity, so a caller can recognise a fixed error however deeply wrapped.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kestiva {

// [[nodiscard]]: a dropped error is a lost failure. Drop one on purpose
// with Ignore(), which names the intent at the call.
class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // A new error whose text is `message` and whose cause is `cause`. The
  // cause's text is not repeated: this is for user-facing sentences that
  // stand for a fixed underlying error.
  static Error WithCause(std::string message, Error cause);
  // A new error carrying a typed payload (a Retry-After hint, a status code);
  // read it back with Payload<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    return Make(std::move(message), std::move(cause), std::any(std::move(payload)));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole text ("" for the empty error).
  const std::string& Message() const;
  // The wrapped cause (empty when none).
  Error Cause() const;

  // Identity: two errors are the same when they are the same value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  const std::any* RawPayload() const;

 private:
  struct Impl;
  static Error Make(std::string message, Error cause, std::any payload);
  std::shared_ptr<const Impl> impl_;
};

// "prefix: <cause text>", keeping the cause inspectable. Wrapping the empty
// error gives the empty error, so `return Wrap("load", err);` is safe.
Error Wrap(std::string_view prefix, const Error& cause);
// printf-style new error with no cause.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// True when `err` or any cause in its chain is `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T found along the chain, or nullptr.
template <class T>
const T* FindPayload(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const std::any* p = e.RawPayload(); p && p->has_value()) {
      if (const T* v = std::any_cast<T>(p)) return v;
    }
  }
  return nullptr;
}

// A value or the error that prevented it. A class rather than an alias so
// that a dropped result warns like a dropped Error.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}
};

// Drops an Error or a Result on purpose: best-effort work whose failure is
// logged elsewhere or cannot matter.
template <class T>
inline void Ignore(T&&) {}

// Shorthand for returning an error from a Result-returning function.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Fixed errors shared across packages.
extern const Error kErrNotFound;
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error kErrClosed;            // use of a closed resource

}  // namespace kestiva
