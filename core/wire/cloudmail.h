// The records a device sends the hub to act on the mail of a cloud-mode
// account: triage changes (alone or in a batch) and sends. The hub decodes
// them; the devices' clients encode the same types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/wire.h"

namespace kestiva::wire {

// One triage change, keyed by account address and RFC Message-ID; kinds
// "move", "move_folder", "flag" and "delete". HLC is the clock of the
// device's cross-device record of the same change ("hlc", left out when
// empty): the hub keeps, for each message and field (read, flagged,
// folder), the change with the latest clock.
struct CloudTriageRequest {
  std::string Account;  // empty inside a batch
  std::string Kind;
  std::string RFCMessageID;
  std::string ProviderMsgID;
  std::string SourceRemote;
  std::string FolderType;
  bool MarkDone = false;
  std::string Flag;
  bool Value = false;
  std::string TargetFolder;
  bool CreateTarget = false;
  bool KeepSource = false;
  std::string HLC;
};

struct TriageBatchRequest {
  std::string Account;
  std::vector<CloudTriageRequest> Items;
};

struct TriageBatchResult {
  int Status = 0;
  std::string Error;  // left out when empty
};

struct MailSendAttachment {
  std::string UploadID;
  std::string SourceMessageID;
  std::string PartNum;
  std::string Filename;
  std::string ContentID;
  bool Inline = false;
};

struct MailSendRequest {
  std::string Kind;  // "reply", "forward" or "new"
  std::string Account;
  std::string SourceMessageID;
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string Body;
  std::string BodyHTML;
  std::string MessageID;
  std::vector<MailSendAttachment> Attachments;
};

// The answer that a reply to an invitation carries, as the device that
// answered recorded it ("rsvp" of a raw send): the invitation's UID
// ("icalUid") and recurrence id ("recurrenceId"), the answering address
// ("attendeeEmail"), the answer ("partStat") and the status before it
// ("prevPartStat"), the invitation's SEQUENCE ("sequence") and the
// answer's DTSTAMP ("dtstamp", RFC 3339 in UTC), and its title ("summary").
// Texts are left out when empty, the SEQUENCE when unknown.
struct MailSendRSVP {
  std::string ICalUID;
  std::string RecurrenceID;
  std::string AttendeeEmail;
  std::string PartStat;
  std::string PrevPartStat;
  std::optional<int64_t> Sequence;
  std::string DTStamp;
  std::string Summary;
};

struct MailSendRawRequest {
  std::string Account;
  std::string Raw;  // standard base64 of the whole message
  std::vector<std::string> Recipients;
  std::string RFCMessageID;
  std::string SentFolder;
  // Present when the message is a reply to an invitation; left out
  // otherwise.
  std::optional<MailSendRSVP> RSVP;
};

// The records live in kestiva::wire, so nlohmann finds these by argument-
// dependent lookup. Fields that are empty or false are left out, as devices
// write them.
void to_json(OrderedJson& j, const CloudTriageRequest& r);
void to_json(OrderedJson& j, const TriageBatchRequest& r);
void to_json(OrderedJson& j, const TriageBatchResult& r);
void to_json(OrderedJson& j, const MailSendAttachment& a);
void to_json(OrderedJson& j, const MailSendRequest& r);
void to_json(OrderedJson& j, const MailSendRSVP& r);
void to_json(OrderedJson& j, const MailSendRawRequest& r);
// Unknown keys are ignored; a key of the wrong type throws nlohmann's
// type_error.
void from_json(const Json& j, CloudTriageRequest& r);
void from_json(const Json& j, TriageBatchRequest& r);
void from_json(const Json& j, MailSendAttachment& a);
void from_json(const Json& j, MailSendRequest& r);
void from_json(const Json& j, MailSendRSVP& r);
void from_json(const Json& j, MailSendRawRequest& r);

}  // namespace kestiva::wire
