// Joining a new device to a hub by mailbox: the primitives and messages
// that the device, the relay and the hub share.
//
// The device knows only the user's address. It asks the relay, which
// forwards the request to the hubs that serve the address; such a hub
// writes a notice into that account's own Sent folder, mails a one-time
// code and answers through the relay, sealed to the device. The device
// proves it is the user's by finding and verifying the notice in Sent.
// Mailbox read access is therefore enough to join: the code mail says so,
// and the hub's "join_completed" event with its alert is how the user
// learns of a join.
//
// Encodings: keys as URL-safe base64 without padding ("key text"), hashes
// and tags as lower-case hex, request ids as exactly 32 lower-case hex
// characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::join {

extern const Error ErrBadRequest;         // "join: bad request"
extern const Error ErrBusy;               // "join: a request to join with this address is already waiting"
extern const Error ErrNewerRequest;       // "join: a newer request for this address replaced this one"
extern const Error ErrRelayUnreachable;   // "join: the relay is unreachable"
extern const Error ErrRelayAnswered;      // "join: the relay answered with an error"
extern const Error ErrNoCancelSecret;     // "join: this request has no cancel secret"
extern const Error ErrNotNotice;          // "join: not a notice email"
extern const Error ErrNoticeMismatch;     // "join: notice does not match this device"
extern const Error ErrNoticeUnsupported;  // "join notice: this provider cannot write into the Sent folder"
extern const Error ErrAnswerDoesNotOpen;  // "join: answer does not open"
extern const Error ErrTwoHubs;            // "join: two different servers answered for this account, so this device stopped the request"
extern const Error ErrNoVerifiedNotice;   // "join: no verified notice from a sync server in the Sent folder"
extern const Error ErrRefusedNoNotice;    // "join: refused: no verified notice from this sync server in the Sent folder of the account"
extern const Error ErrTypeSixDigits;      // "join: type the 6 digits of the code"
extern const Error ErrWrongCode;          // "join: the code is not right"
extern const Error ErrTooManyCodes;       // "join: too many wrong codes"
extern const Error ErrCodeMismatch;       // "join: the code did not match"
extern const Error ErrRequestEnded;       // "join: the request has ended on the sync server"
extern const Error ErrHubUnreachable;     // "join: the sync server could not be reached"
extern const Error ErrWrongHub;           // "join: the sync server that checked the code is not the one that wrote into the Sent folder"
extern const Error ErrSearchStopped;      // "join: the search for this account was stopped"

// Key text.
std::string KeyText(std::string_view bytes);
// Surrounding white space and trailing "=" dropped, then unpadded
// base64url of exactly n bytes; "join: want %d base64url bytes" otherwise.
Result<std::string> DecodeKey(std::string_view text, size_t n);
// n bytes from the secure random source; a failing source stops the
// process ("join: crypto/rand failed: ...").
std::string RandomBytes(size_t n);
// 32 characters of 0-9 and a-f.
bool ValidRequestID(std::string_view id);

std::string CancelHash(std::string_view secret);
// Six decimal digits over "ks-join-1 sas" | hub key | device key | nonce.
std::string SAS(std::string_view hub_key, std::string_view device_pub, std::string_view nonce);
// 32 hex characters: HMAC(nonce, "ks-join-1 proof" | rid | 0 | device | hub).
std::string Proof(std::string_view nonce, std::string_view request_id, std::string_view device_pub,
                  std::string_view hub_key);
// 64 hex characters: HMAC(key, "ks-join-1 bind" | 0 | device).
std::string BindTag(std::string_view key, std::string_view device_pub);
// 32 hex characters over the trimmed, lower-cased address.
std::string EmailTag(std::string_view nonce, std::string_view address);
// At most 40 characters of letters, digits, single spaces and ' ( ) - . _;
// "New device" when nothing is left.
std::string CleanDeviceName(std::string_view name);

struct ParsedRequest {
  std::string Email;
  std::string DevicePub;  // 32 bytes
  std::string Nonce;      // 16 bytes
  std::string DeviceName;
  std::string EmailTag;
  std::optional<TimePoint> QueuedAt;
  std::string Supersedes;
};

// Every failure is ErrBadRequest: a hub never tells a forwarder which
// field was wrong.
Result<ParsedRequest> ParseRequestFields(std::string_view email, std::string_view device_pub,
                                         std::string_view nonce, std::string_view device_name);
Result<ParsedRequest> ParseForward(std::string_view request_id, std::string_view email, std::string_view device_pub,
                                   std::string_view device_name, std::string_view nonce, std::string_view ip_tag,
                                   std::string_view email_tag, int64_t queued_at_ms, std::string_view supersedes);

// The relay's 409: matched by Is(err, ErrBusy); the wait is its payload.
struct BusyError {
  std::chrono::seconds RetryAfter{0};  // zero when the relay named none; at most 10 minutes
};
Error MakeBusyError(std::chrono::seconds retry_after);
const BusyError* FindBusyError(const Error& err);
// Reads {"retryAfter": n} (up to 4096 bytes), else the "Retry-After" seconds.
BusyError ParseBusy(const net::Response& resp);

// Messages with the relay, as JSON objects with exactly their keys.
struct Request {
  std::string Email, DevicePub, DeviceName, Nonce;
  std::vector<std::string> ExcludeHubs;
  std::string CancelHash;
};
std::string RequestJSON(const Request& r);

struct Answers {
  std::vector<std::string> answers;  // decoded blobs of exactly 1024 bytes
  std::string state;
};

struct Forward {
  std::string RequestID, Email, DevicePub, DeviceName, Nonce, IPTag, EmailTag;
  int64_t QueuedAt = 0;
  std::string Supersedes;
  // The device name sealed under a key of the nonce and the address
  // ("nameBox", key text); empty when the name travels as DeviceName.
  std::string NameBox;
};
std::string ForwardJSON(const Forward& f);
Result<Forward> ParseForwardJSON(std::string_view body);

// The forward the relay sends for a device's request: the address only as
// the nonce-bound EmailTag and the device name only sealed to those who
// know the address (SealDeviceName). A hub that does not serve the address
// learns neither; one that does finds it among its own (ParseForward,
// then OpenDeviceName). `device_pub` and `nonce` are the request's key
// texts, `name` its cleaned device name.
Forward BlindForward(std::string_view request_id, std::string_view email, std::string_view device_pub,
                     std::string_view nonce, std::string_view name);
// AES-256-GCM under HMAC(nonce, "ks-join-1 name" | 0 | trimmed lower-cased
// address), bound to the device key; key text of nonce | ciphertext | tag.
std::string SealDeviceName(std::string_view nonce, std::string_view address, std::string_view device_pub,
                           std::string_view name);
// The cleaned name, or nullopt when the box does not open for this address.
std::optional<std::string> OpenDeviceName(std::string_view nonce, std::string_view address,
                                          std::string_view device_pub, std::string_view box);

// Masks an address for logs and error texts: first character, "***", and
// everything from the last "@" ("***" without a usable "@", "" for "").
std::string RedactEmail(std::string_view address);
// The text with every case-insensitive occurrence of the address masked.
std::string RedactIn(std::string_view text, std::string_view address);

}  // namespace kestiva::join
