// The phone of the program tests: the phone app in Debian's Chromium,
// driven a command at a time by phone_program.mjs (see there), which keeps
// the browser open between commands as a phone stays on; and its pairing
// with the link that Settings › Phone shows on a desktop. Header-only, like
// hub_desks.h; the including target defines KESTIVA_NODE_PROGRAM,
// KESTIVA_PHONE_SCRIPT, KESTIVA_LUMBET_OUT and KESTIVA_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "testing/process.h"

namespace kestiva::e2e {

class Phone {
 public:
  Error Start(const std::string& profile, const std::string& log) {
    ::setenv("LUMBET_OUT", KESTIVA_LUMBET_OUT, 1);
    ::setenv("KESTIVA_SOURCE_DIR", KESTIVA_SOURCE_DIR, 1);
    auto p = testing::Process::Start({KESTIVA_NODE_PROGRAM, KESTIVA_PHONE_SCRIPT, profile},
                                     testing::ProcessIO{true, true, log});
    ::unsetenv("LUMBET_OUT");
    ::unsetenv("KESTIVA_SOURCE_DIR");
    if (!p) return p.error();
    p_ = std::move(*p);
    return {};
  }
  ~Phone() {
    if (!p_) return;
    p_->WriteStdin(R"({"cmd":"quit"})" "\n");
    p_->Wait(std::chrono::seconds(20));
    p_->Stop();
  }
  // One command and its answer, within `limit`.
  Result<Json> Do(const Json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(240)) {
    if (!p_->WriteStdin(cmd.dump() + "\n")) return Fail(Error::New("the phone's script ended"));
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        auto j = ParseJSON(line);
        if (!j) return Fail(Error::New("the phone said: " + line));
        return *j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error::New("the phone did not answer " + cmd.dump()));
      pollfd pfd{p_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return Fail(Error::New("the phone's script ended"));
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // A command that has to succeed: its answer, or a test failure (fatal:
  // the caller returns on HasFatalFailure) with what the phone said.
  Json Must(const Json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(240)) {
    auto got = Do(cmd, limit);
    [&] {
      ASSERT_TRUE(got) << cmd.dump() << ": " << got.error().Message();
      ASSERT_EQ((*got)["ok"], true) << cmd.dump() << ": " << got->dump(2);
    }();
    return got ? *got : Json();
  }

 private:
  std::unique_ptr<testing::Process> p_;
  std::string pending_;
};

// The phone pairs with the link Settings › Phone shows on d: the hub's
// address on the relay, whose certificate (`relay_cert`) the phone trusts.
// The phone's script and its log live in `dir`. `rows` false: the inbox
// the phone opens on may list nothing.
inline void PairPhone(Desk& d, Phone& phone, const std::string& dir, const std::string& relay_cert,
                      const std::string& hub_log, bool rows = true) {
  ProgramDriver& drive = *d.driver;
  drive.Click("button.open-settings");
  drive.ClickButton(".settings-nav", "Phone");
  drive.ClickButton("body", "Pair a phone");
  const Json link = drive.WaitFor(
      "const i = document.querySelector('.phone-link input'); return i && i.value ? i.value : null;",
      std::chrono::seconds(120));
  ASSERT_TRUE(link.is_string()) << d.Logs();
  ASSERT_NE(link.get<std::string>().find(".relay.localhost:"), std::string::npos) << link;
  const Error started = phone.Start(dir + "/phone-profile", dir + "/phone.log");
  ASSERT_FALSE(started) << started.Message();
  auto paired = phone.Do({{"cmd", "pair"}, {"link", link}, {"cert", relay_cert}, {"rows", rows}});
  ASSERT_TRUE(paired) << paired.error().Message() << "\n" << testing::ReadFileTail(dir + "/phone.log");
  ASSERT_EQ((*paired)["ok"], true) << paired->dump(2) << "\n" << testing::ReadFileTail(hub_log, 6000);
}

// The hub, its servers and the desktops with a phone beside them.
class PhoneDesksTest : public HubDesksTest {
 protected:
  using HubDesksTest::HubDesksTest;

  // Desktop A follows the hub with the `messages` messages whose Message-ID
  // starts with `prefix`, the phone is paired with the link A shows, and the
  // hub's first look at the mailbox is over (it lists the tab whole).
  void ConnectDeskAndPhone(Phone& phone, const std::string& prefix, int messages) {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_, prefix, messages); }))
        << "A never mirrored the hub's mail: " << State(a_);
    PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog());
    if (HasFatalFailure()) return;
    WaitHubFirstPass();
  }
};

}  // namespace kestiva::e2e
