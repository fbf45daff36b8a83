// For tests: keeps every line of the process log while it lives, instead of
// writing it to standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/base/log.h"

namespace kestiva {

class LogCapture {
 public:
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { SetLogWriter(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

}  // namespace kestiva
