// libFuzzer target: what the join protocol reads from mail and from the
// relay — the top-level header reader, the notice recognisers and the
// candidate check on a header made of the input, forward parsing, busy
// answers, answer and code-reply decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::join;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)CarriesNoticeMarkers(in);
  (void)IsNoticeMessageID(in);
  (void)IsGmailAPIIngestReceived(in);
  (void)CleanDeviceName(in);
  (void)RedactIn(in, "ann@example.com");
  if (auto h = TopLevelHeader(in)) {
    for (const char* provider : {"imap", "gmail", "graph"}) {
      Candidate c;
      c.Provider = provider;
      c.Header = *h;
      c.InSent = true;
      c.KeepsMessageID = in.size() % 2 == 0;
      (void)VerifyCandidate(c, "ann@example.com", "0123456789abcdef0123456789abcdef", std::string(32, 'd'),
                            std::string(16, 'n'));
    }
  }
  if (auto f = ParseForwardJSON(in)) {
    (void)ParseForward(f->RequestID, f->Email, f->DevicePub, f->DeviceName, f->Nonce, f->IPTag, f->EmailTag, f->QueuedAt,
                       f->Supersedes);
    (void)OpenDeviceName(std::string(16, 'n'), "ann@example.com", std::string(32, 'd'), f->NameBox);
  }
  size_t third = in.size() / 3;
  (void)ParseForward(in.substr(0, 32), in.substr(0, third), in.substr(third, third), in, in.substr(2 * third), "", in, 1,
                     in);
  (void)ParseAnswerJSON(in);
  (void)ParseCodeReply(in);
  (void)ParseCodeRequest(in);
  (void)DecodeKey(in, 32);
  kestiva::net::Response busy;
  busy.status = 409;
  busy.body = std::string(in);
  busy.headers.Set("Retry-After", std::string(in.substr(0, 20)));
  (void)ParseBusy(busy);
  return 0;
}
