// A throwaway SMTP server on 127.0.0.1 for tests (python3-aiosmtpd), with
// switchable faults. Every mail it accepts is kept for the test to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "testing/tempdir.h"

namespace kestiva::testing {

class Process;

struct SmtpServerOptions {
  bool starttls = true;       // offer STARTTLS (AUTH is offered only after it)
  bool implicit_tls = false;  // TLS from the first byte instead
  bool require_auth = false;  // MAIL FROM needs AUTH PLAIN or LOGIN first
  std::string user = "alice", password = "secret";
  // Where it listens: 127.0.0.1, or 127.0.0.2 or 127.0.0.3 where it stands
  // for a mail server on the internet (the addresses the test certificate
  // holds).
  std::string address = "127.0.0.1";
  // Further addresses its certificate holds: a test network's, where a
  // relay of the test's own reaches it over a link (testing/netns.h).
  std::vector<std::string> cert_addresses = {};
  enum class Fault {
    kNone,
    kRefuseSecondRcpt,    // 550 to the second RCPT TO of a transaction
    kReject554AfterData,  // 554 after the final "."; nothing is kept
    kReject552SizeAfterData,      // "552 5.3.4 Message size exceeds fixed limit" after the final "."
    kReject554RateLimitAfterData,  // "554 5.7.1 Message rejected: sending rate limit exceeded" after it
    kDropAfterData,       // the mail is kept, then the connection closes
                          // without a reply to the final "."
    kHoldReplyAfterData,  // the mail is kept; the reply to the final "."
                          // is sent only once the client has gone
    kSlowReplyAfterData,  // the mail is kept; the reply to the final "."
                          // comes a second later
    kLateReplyAfterData,  // the mail is kept; the reply to the final "."
                          // comes `late_reply` later (a server that scans
                          // or relays the message before it answers)
    kStall,               // accepts connections and never sends a byte
    kGreet421,            // a busy server: each new connection is greeted
                          // "421 4.3.2 ..., try again later" and closed
    kDefer451AtRcpt,      // grey listing: each RCPT TO is answered
                          // "451 4.7.1 Greylisted, try again later"
    kContinueThenCloseAtAuth,  // AUTH after STARTTLS is answered with a bare
                               // "334 " and the connection closed
                               // (counted among Deferrals)
  } fault = Fault::kNone;
  size_t max_size = 0;  // advertised SIZE, and larger mails get 552; 0 = none
  std::chrono::milliseconds late_reply = std::chrono::seconds(65);  // of kLateReplyAfterData
};

struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string data;  // exact bytes after DATA, dot-unstuffed
};

class SmtpServer {
 public:
  // Starts the server and returns once it listens (within 10 s). Start it
  // from a thread that outlives it (see Process).
  static Result<std::unique_ptr<SmtpServer>> Start(SmtpServerOptions opts = {});
  // Stops the server and removes its folder.
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // The mails recorded so far. A mail is in this list before the server
  // replies to its final ".": once a client has the reply, Received()
  // holds its mail. A mail whose reply never comes (a fault, a client
  // killed mid-way) may still be on its way here: wait for it with
  // WaitForMessages.
  std::vector<ReceivedMail> Received() const;
  // True once at least n mails have been recorded; false after `limit`.
  bool WaitForMessages(size_t n, std::chrono::milliseconds limit) const;
  // The password AUTH takes from now on (as a provider's password change
  // reaches its outgoing server too); returns once the server has it.
  Error SetPassword(const std::string& password);
  // The fault for the transactions that follow (one already past its
  // final "." keeps the one it had); returns once the server has it. Not
  // for kStall, which only a fresh server has.
  Error SetFault(SmtpServerOptions::Fault fault);
  // The requests the server has put off for later so far (greetings of
  // kGreet421, recipients of kDefer451AtRcpt, sign-ins that
  // kContinueThenCloseAtAuth cut off).
  int64_t Deferrals() const;
  // True once Deferrals() has reached n; false after `limit`.
  bool WaitForDeferrals(int64_t n, std::chrono::milliseconds limit) const;
  // The server goes away as a stopped mail server does: it stops listening
  // and drops every connection, so a new one is refused, until Resume
  // listens again on the same port. Each returns once the server has done it.
  Error Stop();
  Error Resume();

 private:
  SmtpServer() = default;
  void ReadOutput();
  // Tells the server the mail is recorded, so it may send its reply.
  void Ack(int64_t seq);
  // Stop and Resume: one line the server confirms.
  Error SetListening(bool listening);

  TempDir dir_{"kestiva-smtp"};
  std::string ca_file_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  std::thread reader_;
  std::mutex stdin_mu_;  // the reader's acks and the stop's close of stdin

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable changed_;
  std::vector<ReceivedMail> received_;
  bool output_closed_ = false;
  std::string fault_;  // the fault the server last confirmed
  int64_t password_changes_ = 0;  // confirmed by the server
  int64_t deferrals_ = 0;         // as the server last told
  bool listening_ = true;          // as the server last confirmed
  int64_t listening_changes_ = 0;  // confirmations of stop and resume
  std::string startup_error_;
};

}  // namespace kestiva::testing
