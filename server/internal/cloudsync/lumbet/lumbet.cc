/*
 * Holds the shared state of the phone work: two switches that only ever go on, their loggers, and
 * two actions that other parts install later. One mutex guards all of it. Actions are copied under
 * that lock and run after it is released, so an action may call back into this object. A log line
 * before its switch is on, or a kick or build before its action is installed, is silently dropped.
 */
#include "server/internal/cloudsync/lumbet/lumbet.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::server::cloudsync {

namespace {

// Formats in two passes. The measuring pass uses up the list it is given, so it gets the copy and
// `ap` stays fresh for the writing pass. The extra byte takes the terminator: for "u1", n is 2,
// the buffer 3 bytes and the result 2 characters.
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

Lumbet::Logger orProcessLog(Lumbet::Logger log) {
  if (log) return log;
  // The line goes in as an argument, so a percent sign in it is not read as a format.
  return [](const std::string& line) { Logf("%s", line.c_str()); };
}

// The logger is called outside the lock: a logger that logs back into the
// switches must not deadlock.
Lumbet::Logger copyUnder(std::mutex& mu, const Lumbet::Logger& log) {
  std::lock_guard lk(mu);
  return log;
}

}  // namespace

Lumbet::Lumbet(LumbetStore* store, LumbetUsers* users, Clock* clock)
    : store_(store), users_(users), clock_(clock ? clock : &RealClock()) {}

int64_t Lumbet::nowMillis() const { return UnixMillis(clock_->Now()); }

void Lumbet::enableSnapshots(Logger log) {
  std::lock_guard lk(mu_);
  snapshotLog_ = orProcessLog(std::move(log));
  snapshotsOn_ = true;
}

bool Lumbet::snapshotsOn() {
  std::lock_guard lk(mu_);
  return snapshotsOn_;
}

void Lumbet::snapshotLogf(const char* fmt, ...) {
  const Logger log = copyUnder(mu_, snapshotLog_);
  if (!log) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  log(line);
}

void Lumbet::enableExecute(Logger log) {
  std::lock_guard lk(mu_);
  execLog_ = orProcessLog(std::move(log));
  executeOn_ = true;
}

bool Lumbet::executeOn() {
  std::lock_guard lk(mu_);
  return executeOn_;
}

void Lumbet::execLogf(const char* fmt, ...) {
  const Logger log = copyUnder(mu_, execLog_);
  if (!log) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  log(line);
}

void Lumbet::kickSnapshot(const std::string& user_id, bool soon) {
  if (user_id.empty()) return;
  std::function<void(const std::string&, bool)> fn;
  {
    std::lock_guard lk(mu_);
    // A kick that has taken its copy still runs the old action if setSnapshotKick replaces it
    // meanwhile.
    fn = kick_;
  }
  if (fn) fn(user_id, soon);
}

void Lumbet::setSnapshotKick(std::function<void(const std::string& user_id, bool soon)> fn) {
  std::lock_guard lk(mu_);
  kick_ = std::move(fn);
}

void Lumbet::buildSnapshotNow(const std::string& user_id) {
  if (user_id.empty()) return;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = build_;
  }
  if (fn) fn(user_id);
}

void Lumbet::setSnapshotBuild(std::function<void(const std::string& user_id)> fn) {
  std::lock_guard lk(mu_);
  build_ = std::move(fn);
}

}  // namespace kestiva::server::cloudsync
