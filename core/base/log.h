// The process log: printf-style lines with the component prefixes the code
// writes itself ("sync[%d]: ", "drainer: "). Until a program points it at a
// file it writes to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestiva {

// Writes one line: local date and time, a blank, the message, a line feed
// when the message lacks one. Lines from many threads never interleave.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Like Logf, only when KESTIVA_DEBUG is set to a non-empty value other than
// "0" or "false".
void Debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool DebugEnabled();

// Where whole lines go (each ends in "\n"). Replaces the standard-error
// writer; the writer runs under the log's lock, so it must not log.
void SetLogWriter(std::function<void(std::string_view line)> writer);
// Adds ".uuuuuu" microseconds to the time of each line.
void SetLogMicroseconds(bool on);

// A URL fit for a log line: the password of userinfo and the values of
// query parameters that carry secrets (token, key, secret, password, code,
// auth, signature, ...) become "REDACTED".
std::string RedactURL(std::string_view url);

}  // namespace kestiva
