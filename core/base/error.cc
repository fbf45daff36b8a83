/*
 * Builds shared, read-only error values: Make allocates one Impl per new error and copies of an
 * Error point to that same Impl, so comparing pointers compares identity. An Impl holds its cause
 * as another Error, which forms the chain that Wrap extends and Is walks. The empty error is a
 * null pointer, and the accessors answer for it without an Impl.
 */
#include "core/base/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kestiva {

struct Error::Impl {
  std::string message;
  Error cause;
  std::any payload;
};

Error Error::Make(std::string message, Error cause, std::any payload) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), std::move(payload)});
  return e;
}

Error Error::New(std::string message) { return Make(std::move(message), {}, {}); }

Error Error::WithCause(std::string message, Error cause) {
  return Make(std::move(message), std::move(cause), {});
}

const std::string& Error::Message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::Cause() const { return impl_ ? impl_->cause : Error(); }

const std::any* Error::RawPayload() const { return impl_ ? &impl_->payload : nullptr; }

Error Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error::WithCause(std::move(msg), cause);
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures, and it uses up ap, so the second pass needs the copy. Errorf("%d",
  // 42) measures n = 2, then passes 3 to leave room for the terminator, which lands on the
  // string's own.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  return Error::New(std::move(s));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success. The loop never visits the empty error, so without this
  // line two empty errors would compare as different.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

// Other packages' fixed errors wrap these in their own static initialisers
// (a "no rows" error that is also a not-found error, say), so these must
// exist before any of them runs.
__attribute__((init_priority(101))) const Error kErrNotFound = Error::New("not found");
__attribute__((init_priority(101))) const Error kErrCanceled = Error::New("context canceled");
__attribute__((init_priority(101))) const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");
__attribute__((init_priority(101))) const Error kErrClosed = Error::New("use of closed resource");

}  // namespace kestiva
