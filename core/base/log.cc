#include "core/base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/base/debug.h"
#include "core/base/text.h"

namespace kestiva {

namespace {

struct LogState {
  std::mutex mu;  // guards writer, micro, and serialises writes
  std::function<void(std::string_view)> writer;
  bool micro = false;
};

LogState& State() {
  static LogState* s = new LogState();  // used during static destruction too
  return *s;
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void VLog(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, fmt, ap2);
  va_end(ap2);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  LogState& st = State();
  std::lock_guard lk(st.mu);
  char prefix[48];
  size_t k = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S", &tm);
  if (st.micro) k += std::snprintf(prefix + k, sizeof prefix - k, ".%06ld", static_cast<long>(tv.tv_usec));
  std::string line(prefix, k);
  line += ' ';
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (st.writer) st.writer(line);
  else WriteStderr(line);
}

}  // namespace

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(fmt, ap);
  va_end(ap);
}

bool ParseDebugSwitch(const char* raw) {
  if (!raw) return false;
  std::string v = ToLowerASCII(TrimSpace(raw));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

namespace {
// -1: not decided yet; 0/1: the answer. Tests may replace it.
std::atomic<int> g_debug{-1};
std::once_flag g_debug_once;
}  // namespace

void SetDebugEnabledForTesting(std::optional<bool> on) {
  std::call_once(g_debug_once, [] {});
  g_debug.store(on ? (*on ? 1 : 0) : (ParseDebugSwitch(std::getenv("KESTIVA_DEBUG")) ? 1 : 0));
}

bool DebugEnabled() {
  std::call_once(g_debug_once, [] { g_debug.store(ParseDebugSwitch(std::getenv("KESTIVA_DEBUG")) ? 1 : 0); });
  return g_debug.load() == 1;
}

void Debugf(const char* fmt, ...) {
  if (!DebugEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  VLog(fmt, ap);
  va_end(ap);
}

void SetLogWriter(std::function<void(std::string_view)> writer) {
  LogState& st = State();
  std::lock_guard lk(st.mu);
  st.writer = std::move(writer);
}

void SetLogMicroseconds(bool on) {
  LogState& st = State();
  std::lock_guard lk(st.mu);
  st.micro = on;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // userinfo password: scheme://user:pass@host
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at > start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "REDACTED");
    }
  }
  // A chat bot's token travels as a path segment: "/bot<id>:<secret>/".
  const size_t path_end = std::min(out.find('?'), out.find('#'));
  for (size_t p = out.find("/bot"); p != std::string::npos && p < path_end; p = out.find("/bot", p + 1)) {
    const size_t s = p + 4;
    size_t e = out.find_first_of("/?#", s);
    if (e == std::string::npos) e = out.size();
    const std::string_view seg(out.data() + s, e - s);
    if (!seg.empty() && seg[0] >= '0' && seg[0] <= '9' && seg.find(':') != std::string_view::npos) {
      out.replace(s, e - s, "REDACTED");
    }
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string tail = frag == std::string::npos ? "" : out.substr(frag);
  static const char* kSecretWords[] = {"token", "key", "secret", "password", "passwd", "pass", "code",
                                       "auth", "signature", "sig", "credential", "session", "jwt"};
  std::string rebuilt;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      std::string name = ToLowerASCII(pair.substr(0, eq));
      for (const char* w : kSecretWords) {
        if (name.find(w) != std::string::npos) {
          pair = pair.substr(0, eq + 1) + "REDACTED";
          break;
        }
      }
    }
    if (!rebuilt.empty() || pos > 0) rebuilt += '&';
    rebuilt += pair;
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + rebuilt + tail;
}

}  // namespace kestiva
