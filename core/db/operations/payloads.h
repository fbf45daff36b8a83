// The JSON payloads of the operations queue, one shape per kind, and the
// coalescing key derived from a kind and its payload.
//
// Payloads are written with their keys in a fixed order (the bytes travel
// to other devices and the hub), and read leniently: any valid JSON object
// of the same shape is accepted, unknown keys are ignored, and a text that
// is not such an object gives nullopt. The JSON library stays inside
// payloads.cc so that the store's other units do not pay for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::db {

// The payloads of the mailbox changes ("move", "set_flag", "delete") may
// carry "hlc": the clock of the cross-device record the change was made
// with, so that the hub of a cloud-mode account orders it against the other
// devices' changes of the message. Left out when empty.

// Kind "move".
struct MovePayload {
  std::string TargetFolderType;
  bool MarkDone = false;
  std::string TargetFolder;  // a named folder or label; wins over the type when set
  bool CreateTarget = false;
  bool KeepSource = false;
  std::string Clock;  // "hlc"
};

// Kind "set_flag".
struct SetFlagPayload {
  std::string Flag;  // "seen" or "flagged"
  bool Value = false;
  std::string Clock;  // "hlc"
};

// Kind "set_flag_bulk".
struct BulkFlagPayload {
  std::string Flag;
  bool Value = false;
  std::vector<std::string> EmailIDs;  // first-added order, no duplicates
};

// Kind "append_sent".
struct AppendSentPayload {
  std::string SentFolder;
  std::string RawRef;
};

struct SendRSVPRef {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string AttendeeEmail;
  std::string Partstat;
  std::string PrevPartstat;
  // How the answer was recorded when it was given, so that it can be put
  // back exactly as it was: the invitation's SEQUENCE ("sequence") and the
  // answer's DTSTAMP ("dtstamp", RFC 3339 in UTC). Replies queued before
  // these were written carry neither.
  std::optional<int64_t> Sequence;
  std::string DTStamp;
  // The invitation's title as the reply names it ("summary"), for the
  // words of a failure.
  std::string Summary;
};

// Every field is left out of the JSON when empty.
struct StructuredAttachment {
  std::string LocalPath;
  std::string SourceMessageID;
  std::string PartNum;
  std::string Filename;
  std::string ContentID;  // without angle brackets
  bool Inline = false;
};

// A send described as fields, for a hub that rebuilds the message. Its
// keys are camelCase, unlike the rest of the payloads.
struct StructuredSend {
  std::string Kind;  // "new", "reply" or "forward"
  std::string ParentMessageID;
  std::string AccountEmail;
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string BodyPlain;
  std::string BodyHTML;
  std::vector<StructuredAttachment> Attachments;
};

// What the user left in the composer when the message was sent, so that a
// send the user cancels goes back to Drafts as it was. The bytes of the
// attachments are not here: the outbox file holds them.
struct SendDraftAttachment {
  std::string Filename;
  std::string ContentID;  // without angle brackets
  int64_t Size = 0;       // bytes of content
  // A picture pasted into the text: it goes back into the HTML it came
  // from, not into the attachment list.
  bool Pasted = false;
};
struct SendDraft {
  std::string DraftID;  // the composer's draft, "" when unknown
  std::string Mode;     // "compose", "reply", "reply-all" or "forward"
  std::string ParentEmailID;
  std::string MessageID;  // the one the request named (a scheduled draft's), or ""
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string Body;
  std::string BodyHTML;  // pasted pictures as "cid:" references
  std::vector<SendDraftAttachment> Attachments;
};

// Kind "send".
struct SendPayload {
  std::string RawRef;
  std::optional<std::vector<std::string>> Recipients;  // absent: written as null
  std::string SentFolder;
  std::optional<SendRSVPRef> RSVP;
  std::optional<StructuredSend> Structured;
  // A send another device handed to the hub that the hub could not
  // deliver: this device holds no message to send, only the hub's report.
  bool HubHeld = false;
  // "draft"; a value of the wrong shape is read as none.
  std::optional<SendDraft> Draft = std::nullopt;
  // "handed_rsvp": the hub's copy of an invitation's reply that a device
  // handed over, with the answer as that device recorded it (its account
  // id replaced by the hub's). The device holds the invitation's answer and
  // decides every try after the first; the hub's own answer rows are not
  // this reply's to change.
  std::optional<SendRSVPRef> HandedReply = std::nullopt;
};

// ---- Writers.
std::string MovePayloadJSON(const std::string& target_folder_type, bool mark_done, const std::string& clock = "");
std::string MoveToFolderPayloadJSON(const std::string& target_folder, bool create_target, bool keep_source,
                                    const std::string& clock = "");
std::string SetFlagPayloadJSON(const std::string& flag, bool value, const std::string& clock = "");
// Kind "delete": "{}", or the clock alone.
std::string DeletePayloadJSON(const std::string& clock = "");
std::string AppendSentPayloadJSON(const std::string& sent_folder, const std::string& raw_ref);
std::string SendPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                            const std::string& sent_folder);
std::string HubHeldSendPayloadJSON();
std::string SendPayloadStructuredJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                      const std::string& sent_folder, const StructuredSend& structured);
std::string SendRSVPPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                const std::string& sent_folder, int64_t account_id, const std::string& ical_uid,
                                const std::string& recurrence_id, const std::string& attendee_email,
                                const std::string& partstat, const std::string& prev_partstat);
std::string SendRSVPPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                const std::string& sent_folder, const SendRSVPRef& ref);
std::string EncodeMovePayload(const MovePayload& p);
std::string EncodeBulkFlagPayload(const BulkFlagPayload& p);
std::string EncodeSendPayload(const SendPayload& p);

// ---- Readers: nullopt when the text is not a JSON object or a known key
// holds a value of the wrong type.
std::optional<MovePayload> ParseMovePayload(std::string_view text);
std::optional<SetFlagPayload> ParseSetFlagPayload(std::string_view text);
// Keys the text lacks keep their values from `base`.
std::optional<BulkFlagPayload> ParseBulkFlagPayload(std::string_view text, BulkFlagPayload base = {});
std::optional<AppendSentPayload> ParseAppendSentPayload(std::string_view text);
std::optional<SendPayload> ParseSendPayload(std::string_view text);
// The "hlc" text of any payload object; "" when absent or not a text.
std::string ChangeClockOf(std::string_view text);

// The email_id of the merged bulk flag operation of (account, flag, value):
// "bulk:<account>:<flag>:true|false".
std::string BulkFlagEmailKey(int64_t account_id, const std::string& flag, bool value);

// The key under which a newer pending intent replaces an older one of the
// same email_id: a seen change replaces a seen change but not a flagged one,
// any move replaces a move, and label additions ("keep_source") are keyed by
// their label so that each stands on its own.
std::string coalesceKey(std::string_view kind, std::string_view payload);

}  // namespace kestiva::db
