// The user's mail servers for the phone app's runs against the real
// kestiva-sync: a throwaway Dovecot and SMTP server on 127.0.0.2, where they
// stand for servers on the internet (the hub takes them under its test
// switch), both signing in the one user with the one password.
//
//   lumbetui_mail_servers < {"user", "password", "messages": [{"raw", "at"}]}\n
//
// "at": when the message was received (RFC 3339 UTC); "mailbox": another
// folder than the INBOX to put it in (made when missing, received now).
// With "smtpFault":
// "reject" the SMTP server answers every message 554 after its data, as a
// server that refuses to deliver it; "greet421" it greets every connection
// "421 … try again later" and closes it, as a busy server. A later line
// {"smtpFault": <one of those, or "">} on standard input changes the fault
// for the sessions that follow and is answered {"smtpFault": <it>} once the
// server has it. Once both servers are
// up and the messages are in the INBOX it prints one line
// {"address", "imapsPort", "smtpPort", "caFile"} (caFile: both servers'
// certificate authorities in one file, for the hub's SSL_CERT_FILE), then a
// line {"mail": {"from", "to", "data" (base64 of the exact bytes)}} for every
// message the SMTP server accepts. Closing its standard input stops both.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"
#include "testing/tempdir.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Say(const kestiva::Json& j) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::cout << j.dump() << "\n" << std::flush;
}

int Run(const kestiva::Json& cfg) {
  using namespace kestiva;
  const std::string user = cfg.value("user", "me@example.com");
  const std::string password = cfg.value("password", "secret");
  constexpr char kAddress[] = "127.0.0.2";
  auto dovecot = testing::Dovecot::Start({{user, password}}, {.address = kAddress});
  if (!dovecot) {
    std::fprintf(stderr, "mail servers: dovecot: %s\n", dovecot.error().Message().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
  for (const Json& m : cfg.value("messages", Json::array())) {
    const std::string box = m.value("mailbox", "");
    if (!box.empty() && box != "INBOX") {
      // An existing folder answers the create with an error that says so.
      (void)(*dovecot)->Doveadm({"mailbox", "create", "-u", user, box});
      if (Error e = (*dovecot)->Append(user, box, m.value("raw", ""))) {
        std::fprintf(stderr, "mail servers: save to %s: %s\n", box.c_str(), e.Message().c_str());
        return 1;
      }
      continue;
    }
    auto at = ParseRFC3339(m.value("at", ""));
    mail.emplace_back(m.value("raw", ""), at ? *at : std::chrono::system_clock::now());
  }
  if (Error e = (*dovecot)->DeliverReceived(user, mail)) {
    std::fprintf(stderr, "mail servers: deliver: %s\n", e.Message().c_str());
    return 1;
  }
  testing::SmtpServerOptions so;
  so.address = kAddress;
  so.require_auth = true;
  so.user = user;
  so.password = password;
  const auto fault = [](const std::string& name) {
    if (name == "reject") return testing::SmtpServerOptions::Fault::kReject554AfterData;
    if (name == "greet421") return testing::SmtpServerOptions::Fault::kGreet421;
    return testing::SmtpServerOptions::Fault::kNone;
  };
  so.fault = fault(cfg.value("smtpFault", ""));
  auto smtp = testing::SmtpServer::Start(so);
  if (!smtp) {
    std::fprintf(stderr, "mail servers: smtp: %s\n", smtp.error().Message().c_str());
    return 1;
  }
  testing::TempDir dir("lumbetui-mail-servers");
  const std::string ca = dir.path() + "/ca.pem";
  {
    std::ofstream out(ca, std::ios::binary);
    out << ReadAll((*dovecot)->ca_file()) << "\n" << ReadAll((*smtp)->ca_file());
  }
  Say({{"address", kAddress}, {"imapsPort", (*dovecot)->imaps_port()}, {"smtpPort", (*smtp)->port()}, {"caFile", ca}});

  std::atomic<bool> done{false};
  std::thread watch([&] {
    size_t told = 0;
    while (!done) {
      auto got = (*smtp)->Received();
      for (; told < got.size(); ++told) {
        const auto& m = got[told];
        Say({{"mail", {{"from", m.mail_from}, {"to", m.rcpt_to}, {"data", encryption::Base64Encode(m.data)}}}});
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  for (std::string line; std::getline(std::cin, line);) {
    auto j = ParseJSON(line);
    if (!j || !j->is_object() || !(*j)["smtpFault"].is_string()) continue;
    const std::string name = (*j)["smtpFault"].get<std::string>();
    if (Error e = (*smtp)->SetFault(fault(name))) {
      std::fprintf(stderr, "mail servers: smtp fault %s: %s\n", name.c_str(), e.Message().c_str());
      continue;
    }
    Say({{"smtpFault", name}});
  }
  done = true;
  watch.join();
  return 0;
}

}  // namespace

int main() {
  std::string first;
  if (!std::getline(std::cin, first)) {
    std::fprintf(stderr, "usage: lumbetui_mail_servers < one line of JSON\n");
    return 2;
  }
  auto cfg = kestiva::ParseJSON(first);
  if (!cfg || !cfg->is_object()) {
    std::fprintf(stderr, "mail servers: the first line is not a JSON object\n");
    return 2;
  }
  return Run(*cfg);
}
