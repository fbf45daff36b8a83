// The device side of joining by mailbox: start a request at the relay,
// then step by step search the Sent folder for the hub's notice and fetch
// the hubs' sealed answers, settle the attempt, run the typed code against
// the hub of the verified notice, and cancel at the relay.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/join/attempt.h"
#include "core/join/notice.h"
#include "core/net/round_tripper.h"

namespace kestiva::join {

// The error of a typed-code run: Is(err, ErrWrongCode) and the other fixed
// errors see through it; TriesLeft is the hub's count after a wrong code,
// 0 when none are left, -1 when the failure is not about the code.
struct CodeError {
  int TriesLeft = -1;
};
Error MakeCodeError(const Error& err, int tries_left);
const CodeError* FindCodeError(const Error& err);

class Client {
 public:
  // The relay's base URL; white space and trailing "/" are ignored; empty:
  // no relay configured.
  std::string RelayURL;
  // When null, a client with a 20 s limit that reaches public addresses only.
  std::shared_ptr<net::RoundTripper> HTTP;
  Clock* Now = nullptr;
  std::function<void(const std::string&)> Logf;

  // A BusyError (Is ErrBusy) when the relay already holds a request for
  // the address.
  Result<std::shared_ptr<Attempt>> Start(const Context& ctx, const std::string& address,
                                         const std::string& device_name, const std::vector<std::string>& exclude_hubs);
  // One polling step; never fails: problems show in the status.
  Status Check(const Context& ctx, Attempt& a, Mailbox* mailbox);
  Status Peek(const Attempt& a) const;
  // On failure the error carries a CodeError.
  Error SubmitCode(const Context& ctx, Attempt& a, const std::string& typed,
                   const std::function<std::string(const std::string& hub_id)>& hub_url);
  Error Cancel(const Context& ctx, Attempt* a);

 private:
  TimePoint NowTime() const;
  std::string Relay() const;
  Result<net::Response> Do(const Context& ctx, net::Request req);
  void Log(const std::string& line) const;
  void SearchLocked(const Context& ctx, Attempt& a, Mailbox& mailbox, TimePoint now);
  struct Fetched {
    std::vector<std::string> blobs;
    std::string state;
  };
  Result<Fetched> FetchAnswers(const Context& ctx, const Attempt& a);
  void TakeBlobLocked(Attempt& a, const std::string& blob);
  void PlaceCandidateLocked(Attempt& a, const std::string& hub_id, std::string hub_pk, Answer ans);
  void SettleLocked(Attempt& a);
};

}  // namespace kestiva::join
