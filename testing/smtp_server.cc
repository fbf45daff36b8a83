#include "testing/smtp_server.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "testing/process.h"
#include "testing/tls.h"

namespace kestiva::testing {
namespace {

// A bound for a server that hangs, not a speed: a Python start beside a
// loaded machine's browsers and builds can take well over ten seconds.
constexpr auto kStartLimit = std::chrono::seconds(60);

const char* FaultName(SmtpServerOptions::Fault f) {
  using F = SmtpServerOptions::Fault;
  switch (f) {
    case F::kNone: return "none";
    case F::kRefuseSecondRcpt: return "refuse_second_rcpt";
    case F::kReject554AfterData: return "reject_554_after_data";
    case F::kReject552SizeAfterData: return "reject_552_size_after_data";
    case F::kReject554RateLimitAfterData: return "reject_554_rate_limit_after_data";
    case F::kDropAfterData: return "drop_after_data";
    case F::kHoldReplyAfterData: return "hold_reply_after_data";
    case F::kSlowReplyAfterData: return "slow_reply_after_data";
    case F::kLateReplyAfterData: return "late_reply_after_data";
    case F::kStall: return "stall";
    case F::kGreet421: return "greet_421";
    case F::kDefer451AtRcpt: return "defer_451_at_rcpt";
    case F::kContinueThenCloseAtAuth: return "continue_then_close_at_auth";
  }
  return "none";
}

std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // '=' padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::unique_ptr<SmtpServer>> SmtpServer::Start(SmtpServerOptions opts) {
  auto s = std::unique_ptr<SmtpServer>(new SmtpServer());
  const std::string& dir = s->dir_.path();
  auto cert = MakeTestCert(dir + "/tls", {}, opts.cert_addresses);
  if (!cert) return Fail(Wrap("smtp server", cert.error()));
  s->ca_file_ = cert->ca_file;

  const std::string log = dir + "/smtp.log";
  auto proc = Process::Start({DebianPython(), "-u", KESTIVA_SMTP_SERVER_SCRIPT},
                             {.pipe_stdin = true, .pipe_stdout = true, .output_file = log});
  if (!proc) return Fail(Wrap("smtp server", proc.error()));
  s->process_ = std::move(*proc);

  // The password travels on the pipe, not on the command line where any
  // local user could read it.
  nlohmann::json cfg = {
      {"cert_file", cert->cert_file}, {"key_file", cert->key_file},
      {"starttls", opts.starttls},    {"implicit_tls", opts.implicit_tls},
      {"require_auth", opts.require_auth}, {"user", opts.user},
      {"password", opts.password},    {"fault", FaultName(opts.fault)},
      {"max_size", opts.max_size}, {"host", opts.address},
      {"late_reply", std::chrono::duration<double>(opts.late_reply).count()}};
  // Nothing else is ever written: the server stops when this pipe closes.
  if (!s->process_->WriteStdin(DumpJSON(cfg) + "\n")) {
    return Fail(Errorf("smtp server: cannot pass configuration: %s", ReadFileTail(log).c_str()));
  }
  s->fault_ = FaultName(opts.fault);
  s->reader_ = std::thread([srv = s.get()] { srv->ReadOutput(); });

  std::unique_lock lock(s->mu_);
  bool up = s->changed_.wait_for(lock, kStartLimit, [&] { return s->port_ != 0 || s->output_closed_; });
  if (s->port_ == 0) {
    std::string why = !up ? "did not start within " + std::to_string(kStartLimit.count()) + " s"
                      : s->startup_error_.empty() ? "exited"
                                                  : s->startup_error_;
    lock.unlock();
    return Fail(Errorf("smtp server: %s; log:\n%s", why.c_str(), ReadFileTail(log).c_str()));
  }
  lock.unlock();
  return s;
}

SmtpServer::~SmtpServer() {
  if (process_) {
    {
      std::lock_guard lock(stdin_mu_);
      process_->CloseStdin();
    }
    process_->Stop(std::chrono::seconds(2));
  }
  // The reader meets the end of the pipe once the process is gone.
  if (reader_.joinable()) reader_.join();
}

void SmtpServer::Ack(int64_t seq) {
  std::lock_guard lock(stdin_mu_);
  // A server that is gone or being stopped needs no answer.
  if (process_->stdin_fd() >= 0) process_->WriteStdin("ack " + std::to_string(seq) + "\n");
}

void SmtpServer::ReadOutput() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(process_->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto msg = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      std::optional<int64_t> ack;
      std::unique_lock lock(mu_);
      if (msg.is_discarded() || !msg.is_object()) {
        if (port_ == 0) startup_error_ = "unexpected output: " + line;
      } else if (msg.contains("fault") && msg["fault"].is_string()) {
        fault_ = msg["fault"].get<std::string>();
      } else if (msg.contains("deferred") && msg["deferred"].is_number_integer()) {
        deferrals_ = msg["deferred"].get<int64_t>();
      } else if (msg.contains("password") && msg["password"].is_number_integer()) {
        password_changes_ = msg["password"].get<int64_t>();
      } else if (msg.contains("listening") && msg["listening"].is_boolean()) {
        listening_ = msg["listening"].get<bool>();
        ++listening_changes_;
      } else if (msg.contains("port") && msg["port"].is_number_unsigned()) {
        port_ = msg["port"].get<uint16_t>();
      } else if (msg.contains("mail") && msg["mail"].is_object()) {
        const auto& m = msg["mail"];
        ReceivedMail mail;
        mail.mail_from = StringField(m, "mail_from");
        if (m.contains("rcpt_to") && m["rcpt_to"].is_array()) {
          for (const auto& r : m["rcpt_to"]) {
            if (r.is_string()) mail.rcpt_to.push_back(r.get<std::string>());
          }
        }
        mail.data = Base64Decode(StringField(m, "data"));
        received_.push_back(std::move(mail));
        if (m.contains("seq") && m["seq"].is_number_integer()) ack = m["seq"].get<int64_t>();
      }
      changed_.notify_all();
      lock.unlock();
      // Only now may the server answer the final ".".
      if (ack) Ack(*ack);
    }
  }
  std::lock_guard lock(mu_);
  output_closed_ = true;
  changed_.notify_all();
}

std::vector<ReceivedMail> SmtpServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

Error SmtpServer::SetFault(SmtpServerOptions::Fault fault) {
  const std::string name = FaultName(fault);
  {
    std::lock_guard lock(stdin_mu_);
    if (process_->stdin_fd() < 0 || !process_->WriteStdin("fault " + name + "\n")) {
      return Error::New("smtp server: gone");
    }
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kStartLimit, [&] { return fault_ == name || output_closed_; }) || fault_ != name) {
    return Errorf("smtp server: fault %s not taken", name.c_str());
  }
  return {};
}

Error SmtpServer::SetPassword(const std::string& password) {
  if (password.empty() || password.find_first_of(" \t\r\n") != std::string::npos) {
    return Error::New("smtp server: a password without spaces is needed");
  }
  int64_t want;
  {
    std::lock_guard lock(mu_);
    want = password_changes_ + 1;
  }
  {
    std::lock_guard lock(stdin_mu_);
    if (process_->stdin_fd() < 0 || !process_->WriteStdin("password " + password + "\n")) {
      return Error::New("smtp server: gone");
    }
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kStartLimit, [&] { return password_changes_ >= want || output_closed_; }) ||
      password_changes_ < want) {
    return Error::New("smtp server: the new password was not taken");
  }
  return {};
}

Error SmtpServer::SetListening(bool want) {
  int64_t before;
  {
    std::lock_guard lock(mu_);
    before = listening_changes_;
  }
  {
    std::lock_guard lock(stdin_mu_);
    if (process_->stdin_fd() < 0 || !process_->WriteStdin(want ? "resume\n" : "stop\n")) {
      return Error::New("smtp server: gone");
    }
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kStartLimit, [&] { return listening_changes_ > before || output_closed_; }) ||
      listening_ != want) {
    return Errorf("smtp server: it did not %s", want ? "listen again" : "stop listening");
  }
  return {};
}

Error SmtpServer::Stop() { return SetListening(false); }

Error SmtpServer::Resume() { return SetListening(true); }

bool SmtpServer::WaitForMessages(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

int64_t SmtpServer::Deferrals() const {
  std::lock_guard lock(mu_);
  return deferrals_;
}

bool SmtpServer::WaitForDeferrals(int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return deferrals_ >= n; });
}

}  // namespace kestiva::testing
