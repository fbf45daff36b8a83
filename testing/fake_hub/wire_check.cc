// The hub's reading of a fake's requests; see wire_check.h.
#include "testing/fake_hub/wire_check.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/net/http_handler.h"
#include "testing/process.h"

namespace kestiva::testing {

namespace {

#ifndef KESTIVA_HUB_WIRE_CHECK
#define KESTIVA_HUB_WIRE_CHECK ""
#endif

// Far above what a few thousand requests take on a loaded machine.
constexpr std::chrono::seconds kAnswerLimit{120};

std::string QueryText(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += net::PercentEncode(k, true) + "=" + net::PercentEncode(v, true);
  }
  return out;
}

class Checker {
 public:
  // The answers to `lines`, in order; an error when the checker could not
  // be run or stopped answering.
  Result<std::vector<nlohmann::json>> Ask(const std::vector<std::string>& lines) {
    std::lock_guard lk(mu_);
    if (!proc_ || proc_->Exited()) {
      if (std::string(KESTIVA_HUB_WIRE_CHECK).empty() || ::access(KESTIVA_HUB_WIRE_CHECK, X_OK) != 0) {
        return Fail(Error::New(std::string("the hub's request checker is not built: ") + KESTIVA_HUB_WIRE_CHECK));
      }
      ProcessIO io;
      io.pipe_stdin = true;
      io.pipe_stdout = true;
      auto p = Process::Start({KESTIVA_HUB_WIRE_CHECK}, io);
      if (!p) return Fail(Wrap("start the hub's request checker", p.error()));
      proc_ = std::move(*p);
      pending_.clear();
    }
    std::vector<nlohmann::json> out;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    // Written a line at a time and read back before the next: a pipe's
    // buffer never holds more than one answer.
    for (const std::string& line : lines) {
      if (!proc_->WriteStdin(line + "\n")) return Fail(Error::New("the hub's request checker has gone"));
      for (;;) {
        if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
          auto j = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
          pending_.erase(0, nl + 1);
          if (j.is_discarded()) return Fail(Error::New("the hub's request checker answered what is not JSON"));
          out.push_back(std::move(j));
          break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          proc_.reset();
          return Fail(Error::New("the hub's request checker did not answer within 120 s"));
        }
        pollfd pfd{proc_->stdout_fd(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
        if (n <= 0) {
          proc_.reset();
          return Fail(Error::New("the hub's request checker ended"));
        }
        pending_.append(buf, static_cast<size_t>(n));
      }
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards proc_, pending_
  std::unique_ptr<Process> proc_;
  std::string pending_;
};

Checker& TheChecker() {
  static Checker* c = new Checker();  // lives until the program ends
  return *c;
}

}  // namespace

std::vector<WireRefusal> HubRefusals(const std::vector<FakeHub::Request>& taken) {
  std::vector<std::string> lines;
  for (const FakeHub::Request& r : taken) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    lines.push_back(nlohmann::json{{"method", r.method},
                                   {"path", r.path},
                                   {"query", QueryText(r.query)},
                                   {"headers", std::move(headers)},
                                   {"body64", encryption::Base64Encode(r.body)},
                                   {"sealed", r.sealed},
                                   {"phone", false}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::vector<WireRefusal> out;
  if (lines.empty()) return out;
  auto answers = TheChecker().Ask(lines);
  if (!answers) return {{"every request the fake took", answers.error().Message()}};
  for (size_t i = 0; i < taken.size(); ++i) {
    const nlohmann::json& a = (*answers)[i];
    if (!a.value("refused", false)) continue;
    const FakeHub::Request& r = taken[i];
    std::string query = QueryText(r.query);
    out.push_back({r.method + " " + r.path + (query.empty() ? "" : "?" + query) + " " +
                       std::string(CutUTF8(r.body, 300)),
                   a.value("why", "")});
  }
  return out;
}

}  // namespace kestiva::testing
