// The join notice: a short message the hub writes straight into the Sent
// folder of the account the device named (it is never sent), and the
// device's check that a message it found there is that notice, placed
// there rather than delivered, and bound to this request and device.
//
// The recognisers keep notices out of ordinary mail handling: the send,
// draft and append-to-Sent paths refuse a message that carries the marker
// headers or a notice Message-ID.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::join {

// Canonical header name -> values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kHeaderJoin = "X-Kestiva-Join";
inline constexpr std::string_view kHeaderProof = "X-Kestiva-Join-Proof";
inline constexpr std::string_view kHeaderHub = "X-Kestiva-Join-Hub";
inline constexpr std::string_view kHeaderHubKey = "X-Kestiva-Join-Hub-Key";
inline constexpr std::string_view kHeaderKey = "X-Kestiva-Join-Key";
inline constexpr std::string_view kNoticeSubjectPrefix = "New device wants to join your Kestiva \xE2\x80\x94 code ";

// What the hub puts into a notice.
struct Notice {
  std::string Email;
  std::string RequestID;   // 32 lower-case hex characters; also the notice's token
  std::string DeviceName;  // as the device gave it, unchecked
  TimePoint Time{};        // zero: now
  std::string Location;    // IANA zone for the body's time; empty or unknown: UTC
  std::string HubID;
  std::string HubPK;  // 32 bytes
  std::string SAS;
  std::string Proof;
  std::string Key;  // 32 bytes
};

struct BuiltMail {
  std::string raw;         // CR LF line ends
  std::string message_id;  // without angle brackets
};

// The whole message or "join: build notice: bad input" for anything that
// would make a malformed header.
Result<BuiltMail> BuildNotice(const Notice& n);
// The five marker header values (the Graph provider stores them as named
// properties).
std::map<std::string, std::string> NoticeProps(const Notice& n);
// "ksj." | request id | "@" | the lower-cased domain of the address.
std::string NoticeMessageID(std::string_view address, std::string_view request_id);
// The SAS with a blank after its third digit when it has exactly six.
std::string SpacedSAS(std::string_view sas);

bool IsNoticeMessageID(std::string_view id);
bool CarriesNoticeMarkers(std::string_view raw);
// The header block at the start of `bytes` with canonical names; a header
// that breaks off after some fields gives those fields, none at all is
// ErrNotNotice.
Result<HeaderMap> TopLevelHeader(std::string_view bytes);
// "content-type" -> "Content-Type"; a name with a blank or a byte above
// 0x7F is kept as it came.
std::string CanonicalHeaderKey(std::string_view name);

// One message a mailbox found in the Sent folder.
struct Candidate {
  std::string Provider;  // "imap", "gmail" or "graph"
  std::optional<HeaderMap> Header;  // absent when the provider gave none
  std::map<std::string, std::string> Props;
  bool InSent = false;
  bool InInbox = false;
  bool KeepsMessageID = false;
};

// The one thing the join flow needs of a mail account.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual Result<std::vector<Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                     const std::string& request_id) = 0;
};

struct VerifiedNotice {
  std::string HubID;
  std::string HubPK;  // 32 bytes
  std::string Key;    // 32 bytes
  std::string SAS;
};

// ErrNotNotice: not this request's notice (passed over quietly). Any error
// wrapping ErrNoticeMismatch: a message that claims to be this request's
// notice and fails, a sign of tampering.
Result<VerifiedNotice> VerifyCandidate(const Candidate& c, std::string_view address, std::string_view request_id,
                                       std::string_view device_pub, std::string_view nonce);

// The host name Gmail writes after "by" in the Received field of a message
// inserted through its API (a setting).
void SetGmailIngestHost(std::string host);
bool IsGmailAPIIngestReceived(std::string_view value);

}  // namespace kestiva::join
