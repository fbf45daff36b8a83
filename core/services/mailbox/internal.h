// Helpers shared by the files of the mailbox package only.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace kestiva::services::mailbox {

// An error whose text is `text` and whose cause stays inspectable: the
// "%w" form of the error texts, where the cause's message is already part
// of `text`.
inline Error Because(const Error& cause, std::string text) { return Error::WithCause(std::move(text), cause); }
// "prefix" + cause + "suffix", keeping the cause.
inline Error Around(const std::string& prefix, const Error& cause, const std::string& suffix = "") {
  return Error::WithCause(prefix + cause.Message() + suffix, cause);
}

// Bookkeeping warnings go to standard output, not the process log.
void Warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "" counts as no tab.
inline std::optional<std::string> TabOf(const std::optional<std::string>& t) {
  if (!t || t->empty()) return std::nullopt;
  return t;
}

inline const char* C(const std::string& s) { return s.c_str(); }
inline const char* C(const Error& e) { return e.Message().c_str(); }

// Folder types a thread move never touches, and the ones a snooze, a block
// and the tab clearing of a server move leave alone.
bool IsOneOf(const std::string& v, std::initializer_list<const char*> set);

}  // namespace kestiva::services::mailbox
