// Payload JSON of the operations queue. Writers emit keys in a fixed order
// with OrderedJson; readers walk a parsed object and refuse a known key of
// the wrong type, while null leaves the field at its zero value.
#include "core/db/operations/payloads.h"

#include "core/base/json.h"

namespace kestiva::db {

namespace {

// Field readers: true when the key is absent, null, or of the right type
// (and then stored); false on a type mismatch.
bool ReadText(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  // An absent or null key leaves out untouched rather than clearing it, so whatever the caller put
  // there beforehand acts as the default.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // The test is on the JSON type, not the value: 12 is accepted, while 12.0 is a floating-point
  // number and is refused.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool ReadTexts(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // A list that is present replaces the caller's list instead of adding to it. When a later
  // element is not a string, out is left partly filled, so callers must drop it on false.
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// The change's clock is advisory: one of another type counts as none
// rather than spoiling the payload.
std::string ClockIn(const Json& o) {
  auto it = o.find("hlc");
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Json> ParseObject(std::string_view text) {
  auto j = ParseJSON(text);
  // Text that is valid JSON but an array, a string or a bare null is refused here, so the parsers
  // below can look up keys without checking the type again.
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

OrderedJson TextList(const std::vector<std::string>& v) {
  // Starting from array() makes an empty vector come out as []; a default-constructed value would
  // be null, which the readers treat like a missing key.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void PutIfText(OrderedJson& o, const char* key, const std::string& v) {
  // Leaving out an empty string loses nothing, because the reader gives a missing key the field's
  // starting value.
  if (!v.empty()) o[key] = v;
}
void PutIfList(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = TextList(v);
}

// Has to test each field that EncodeStructured writes. A field added there but not here would be
// lost whenever it is the only one set, since EncodeSendPayload then skips the whole object.
bool StructuredEmpty(const StructuredSend& s) {
  return s.Kind.empty() && s.ParentMessageID.empty() && s.AccountEmail.empty() && s.To.empty() && s.Cc.empty() &&
         s.Bcc.empty() && s.Subject.empty() && s.BodyPlain.empty() && s.BodyHTML.empty() && s.Attachments.empty();
}

OrderedJson EncodeStructured(const StructuredSend& s) {
  OrderedJson o = OrderedJson::object();
  // The kind and accountEmail keys are written even when empty; the other fields appear only when
  // they hold something.
  o["kind"] = s.Kind;
  PutIfText(o, "parentMessageId", s.ParentMessageID);
  o["accountEmail"] = s.AccountEmail;
  PutIfList(o, "to", s.To);
  PutIfList(o, "cc", s.Cc);
  PutIfList(o, "bcc", s.Bcc);
  PutIfText(o, "subject", s.Subject);
  PutIfText(o, "bodyPlain", s.BodyPlain);
  PutIfText(o, "bodyHtml", s.BodyHTML);
  if (!s.Attachments.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : s.Attachments) {
      OrderedJson e = OrderedJson::object();
      PutIfText(e, "localPath", a.LocalPath);
      PutIfText(e, "sourceMessageId", a.SourceMessageID);
      PutIfText(e, "partNum", a.PartNum);
      PutIfText(e, "filename", a.Filename);
      PutIfText(e, "contentId", a.ContentID);
      if (a.Inline) e["inline"] = true;
      // An attachment with no fields set is still pushed, as {}, so the list keeps its length and
      // order.
      list.push_back(std::move(e));
    }
    o["attachments"] = std::move(list);
  }
  return o;
}

// Fills s as it goes, so on false it may hold some of the fields. ParseSendPayload passes a local
// and stores it only on success.
bool DecodeStructured(const Json& o, StructuredSend& s) {
  if (!o.is_object()) return false;
  if (!ReadText(o, "kind", s.Kind) || !ReadText(o, "parentMessageId", s.ParentMessageID) ||
      !ReadText(o, "accountEmail", s.AccountEmail) || !ReadTexts(o, "to", s.To) || !ReadTexts(o, "cc", s.Cc) ||
      !ReadTexts(o, "bcc", s.Bcc) || !ReadText(o, "subject", s.Subject) || !ReadText(o, "bodyPlain", s.BodyPlain) ||
      !ReadText(o, "bodyHtml", s.BodyHTML)) {
    return false;
  }
  auto it = o.find("attachments");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    StructuredAttachment a;
    // A null element counts as an attachment with default fields: [null, {"filename": "a.txt"}]
    // gives two entries, the second named a.txt. An element of another non-object type refuses the
    // payload.
    if (!e.is_null()) {
      if (!e.is_object()) return false;
      if (!ReadText(e, "localPath", a.LocalPath) || !ReadText(e, "sourceMessageId", a.SourceMessageID) ||
          !ReadText(e, "partNum", a.PartNum) || !ReadText(e, "filename", a.Filename) ||
          !ReadText(e, "contentId", a.ContentID) || !ReadBool(e, "inline", a.Inline)) {
        return false;
      }
    }
    s.Attachments.push_back(std::move(a));
  }
  return true;
}

OrderedJson EncodeDraft(const SendDraft& d) {
  OrderedJson o = OrderedJson::object();
  PutIfText(o, "id", d.DraftID);
  PutIfText(o, "mode", d.Mode);
  PutIfText(o, "parentEmailId", d.ParentEmailID);
  PutIfText(o, "messageId", d.MessageID);
  PutIfList(o, "to", d.To);
  PutIfList(o, "cc", d.Cc);
  PutIfList(o, "bcc", d.Bcc);
  PutIfText(o, "subject", d.Subject);
  PutIfText(o, "body", d.Body);
  PutIfText(o, "bodyHtml", d.BodyHTML);
  if (!d.Attachments.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : d.Attachments) {
      OrderedJson e = OrderedJson::object();
      PutIfText(e, "filename", a.Filename);
      PutIfText(e, "contentId", a.ContentID);
      // Size is written even when 0, unlike the text fields around it.
      e["size"] = a.Size;
      if (a.Pasted) e["pasted"] = true;
      list.push_back(std::move(e));
    }
    o["attachments"] = std::move(list);
  }
  return o;
}

bool DecodeDraft(const Json& o, SendDraft& d) {
  if (!o.is_object()) return false;
  if (!ReadText(o, "id", d.DraftID) || !ReadText(o, "mode", d.Mode) ||
      !ReadText(o, "parentEmailId", d.ParentEmailID) || !ReadText(o, "messageId", d.MessageID) ||
      !ReadTexts(o, "to", d.To) || !ReadTexts(o, "cc", d.Cc) || !ReadTexts(o, "bcc", d.Bcc) ||
      !ReadText(o, "subject", d.Subject) || !ReadText(o, "body", d.Body) || !ReadText(o, "bodyHtml", d.BodyHTML)) {
    return false;
  }
  auto it = o.find("attachments");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    SendDraftAttachment a;
    // Here a null element is refused, unlike in DecodeStructured, which turns one into a default
    // attachment.
    if (!e.is_object() || !ReadText(e, "filename", a.Filename) || !ReadText(e, "contentId", a.ContentID) ||
        !ReadInt(e, "size", a.Size) || !ReadBool(e, "pasted", a.Pasted)) {
      return false;
    }
    d.Attachments.push_back(std::move(a));
  }
  return true;
}

}  // namespace

std::string EncodeMovePayload(const MovePayload& p) {
  OrderedJson o = OrderedJson::object();
  // The type and mark_done are written in both forms of a move, so a move to a named folder
  // carries an empty type and false. The remaining keys appear only when set; for type "archive",
  // mark_done true and no clock, the object has just the first two keys.
  o["target_folder_type"] = p.TargetFolderType;
  o["mark_done"] = p.MarkDone;
  PutIfText(o, "target_folder", p.TargetFolder);
  if (p.CreateTarget) o["create_target"] = true;
  if (p.KeepSource) o["keep_source"] = true;
  PutIfText(o, "hlc", p.Clock);
  return DumpJSON(o);
}

std::string MovePayloadJSON(const std::string& target_folder_type, bool mark_done, const std::string& clock) {
  // The initialisers are positional and follow the member order of MovePayload, so two
  // neighbouring bools swapped by mistake would still compile.
  return EncodeMovePayload(MovePayload{target_folder_type, mark_done, "", false, false, clock});
}

std::string MoveToFolderPayloadJSON(const std::string& target_folder, bool create_target, bool keep_source,
                                    const std::string& clock) {
  return EncodeMovePayload(MovePayload{"", false, target_folder, create_target, keep_source, clock});
}

std::string SetFlagPayloadJSON(const std::string& flag, bool value, const std::string& clock) {
  OrderedJson o = OrderedJson::object();
  o["flag"] = flag;
  o["value"] = value;
  // An empty clock is left out, and ClockIn reads a missing key back as an empty string, so the
  // round trip holds.
  PutIfText(o, "hlc", clock);
  return DumpJSON(o);
}

std::string DeletePayloadJSON(const std::string& clock) {
  // Without a clock the result is still an object, {}, which ParseObject accepts; a
  // default-constructed value would be written as null and refused.
  OrderedJson o = OrderedJson::object();
  PutIfText(o, "hlc", clock);
  return DumpJSON(o);
}

std::string EncodeBulkFlagPayload(const BulkFlagPayload& p) {
  OrderedJson o = OrderedJson::object();
  o["flag"] = p.Flag;
  o["value"] = p.Value;
  o["email_ids"] = TextList(p.EmailIDs);
  return DumpJSON(o);
}

std::string AppendSentPayloadJSON(const std::string& sent_folder, const std::string& raw_ref) {
  OrderedJson o = OrderedJson::object();
  o["sent_folder"] = sent_folder;
  o["raw_ref"] = raw_ref;
  return DumpJSON(o);
}

namespace {

OrderedJson EncodeRSVPRef(const SendRSVPRef& ref) {
  OrderedJson r = OrderedJson::object();
  r["account_id"] = ref.AccountID;
  r["ical_uid"] = ref.ICalUID;
  r["recurrence_id"] = ref.RecurrenceID;
  r["attendee_email"] = ref.AttendeeEmail;
  r["partstat"] = ref.Partstat;
  r["prev_partstat"] = ref.PrevPartstat;
  // Sequence is optional so that 0 stays distinct from "not given": a sequence of 0 is written, an
  // unset one leaves no key.
  if (ref.Sequence) r["sequence"] = *ref.Sequence;
  if (!ref.DTStamp.empty()) r["dtstamp"] = ref.DTStamp;
  if (!ref.Summary.empty()) r["summary"] = ref.Summary;
  return r;
}

bool DecodeRSVPRef(const Json& v, SendRSVPRef& r) {
  if (!v.is_object()) return false;
  if (!ReadInt(v, "account_id", r.AccountID) || !ReadText(v, "ical_uid", r.ICalUID) ||
      !ReadText(v, "recurrence_id", r.RecurrenceID) || !ReadText(v, "attendee_email", r.AttendeeEmail) ||
      !ReadText(v, "partstat", r.Partstat) || !ReadText(v, "prev_partstat", r.PrevPartstat) ||
      !ReadText(v, "dtstamp", r.DTStamp) || !ReadText(v, "summary", r.Summary)) {
    return false;
  }
  // ReadInt also returns true for a missing or null key, so presence is checked first; otherwise
  // an absent sequence would come back as 0 instead of unset.
  if (auto sit = v.find("sequence"); sit != v.end() && !sit->is_null()) {
    int64_t sequence = 0;
    if (!ReadInt(v, "sequence", sequence)) return false;
    r.Sequence = sequence;
  }
  return true;
}

}  // namespace

std::string EncodeSendPayload(const SendPayload& p) {
  OrderedJson o = OrderedJson::object();
  o["raw_ref"] = p.RawRef;
  // Unset recipients become null and an empty list becomes [], and ParseSendPayload keeps the two
  // apart. Both arms of the conditional must be OrderedJson for it to compile.
  o["recipients"] = p.Recipients ? TextList(*p.Recipients) : OrderedJson(nullptr);
  o["sent_folder"] = p.SentFolder;
  if (p.RSVP) o["rsvp"] = EncodeRSVPRef(*p.RSVP);
  // A structured part with nothing in it is dropped, so it reads back as unset rather than as an
  // empty one.
  if (p.Structured && !StructuredEmpty(*p.Structured)) o["structured"] = EncodeStructured(*p.Structured);
  if (p.HubHeld) o["hub_held"] = true;
  if (p.Draft) o["draft"] = EncodeDraft(*p.Draft);
  if (p.HandedReply) o["handed_rsvp"] = EncodeRSVPRef(*p.HandedReply);
  return DumpJSON(o);
}

std::string HubHeldSendPayloadJSON() {
  // Only the flag is set; recipients stay unset and are therefore written as null, not as an empty
  // list.
  SendPayload p;
  p.HubHeld = true;
  return EncodeSendPayload(p);
}

std::string SendPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                            const std::string& sent_folder) {
  // Only the leading members are given, in declaration order; HubHeld, Draft and HandedReply keep
  // their defaults. A member inserted among the first five would shift the values here and in the
  // two similar builders below.
  return EncodeSendPayload(SendPayload{raw_ref, recipients, sent_folder, std::nullopt, std::nullopt});
}

std::string SendPayloadStructuredJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                      const std::string& sent_folder, const StructuredSend& structured) {
  return EncodeSendPayload(SendPayload{raw_ref, recipients, sent_folder, std::nullopt, structured});
}

std::string SendRSVPPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                const std::string& sent_folder, int64_t account_id, const std::string& ical_uid,
                                const std::string& recurrence_id, const std::string& attendee_email,
                                const std::string& partstat, const std::string& prev_partstat) {
  // This overload has no sequence, stamp or summary to pass on, so EncodeRSVPRef leaves those
  // three keys out.
  SendRSVPRef r{account_id, ical_uid, recurrence_id, attendee_email, partstat, prev_partstat, std::nullopt, "", ""};
  return SendRSVPPayloadJSON(raw_ref, recipients, sent_folder, r);
}

std::string SendRSVPPayloadJSON(const std::string& raw_ref, const std::vector<std::string>& recipients,
                                const std::string& sent_folder, const SendRSVPRef& ref) {
  return EncodeSendPayload(SendPayload{raw_ref, recipients, sent_folder, ref, std::nullopt});
}

std::optional<MovePayload> ParseMovePayload(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::nullopt;
  MovePayload p;
  if (!ReadText(*o, "target_folder_type", p.TargetFolderType) || !ReadBool(*o, "mark_done", p.MarkDone) ||
      !ReadText(*o, "target_folder", p.TargetFolder) || !ReadBool(*o, "create_target", p.CreateTarget) ||
      !ReadBool(*o, "keep_source", p.KeepSource)) {
    return std::nullopt;
  }
  // Read after the checked fields and outside them, since a clock of the wrong type gives an empty
  // string and not a failed parse.
  p.Clock = ClockIn(*o);
  return p;
}

std::optional<SetFlagPayload> ParseSetFlagPayload(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::nullopt;
  SetFlagPayload p;
  if (!ReadText(*o, "flag", p.Flag) || !ReadBool(*o, "value", p.Value)) return std::nullopt;
  p.Clock = ClockIn(*o);
  return p;
}

std::optional<BulkFlagPayload> ParseBulkFlagPayload(std::string_view text, BulkFlagPayload base) {
  auto o = ParseObject(text);
  if (!o) return std::nullopt;
  // Keys missing from the text keep the value from base. With base flag "seen" and ids a and b,
  // the text {"email_ids": ["c"]} gives flag "seen" and the single id c, while {} returns base
  // unchanged.
  BulkFlagPayload p = std::move(base);
  if (!ReadText(*o, "flag", p.Flag) || !ReadBool(*o, "value", p.Value) || !ReadTexts(*o, "email_ids", p.EmailIDs)) {
    return std::nullopt;
  }
  return p;
}

std::optional<AppendSentPayload> ParseAppendSentPayload(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::nullopt;
  AppendSentPayload p;
  if (!ReadText(*o, "sent_folder", p.SentFolder) || !ReadText(*o, "raw_ref", p.RawRef)) return std::nullopt;
  return p;
}

std::optional<SendPayload> ParseSendPayload(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::nullopt;
  SendPayload p;
  if (!ReadText(*o, "raw_ref", p.RawRef) || !ReadText(*o, "sent_folder", p.SentFolder)) return std::nullopt;
  auto rit = o->find("recipients");
  // Missing or null recipients stay unset; only a real array, even an empty one, sets the field.
  // ReadTexts alone could not tell these cases apart, as it returns true for both.
  if (rit != o->end() && !rit->is_null()) {
    std::vector<std::string> recipients;
    if (!ReadTexts(*o, "recipients", recipients)) return std::nullopt;
    p.Recipients = std::move(recipients);
  }
  // Both replies have the same shape and share one decoder; each pointer leads into p, so the
  // result lands in the matching field. A malformed reply refuses the whole payload, while a
  // missing one leaves its field unset.
  for (auto [key, ref] : {std::pair{"rsvp", &p.RSVP}, std::pair{"handed_rsvp", &p.HandedReply}}) {
    auto vit = o->find(key);
    if (vit == o->end() || vit->is_null()) continue;
    SendRSVPRef r;
    if (!DecodeRSVPRef(*vit, r)) return std::nullopt;
    *ref = std::move(r);
  }
  auto sit = o->find("structured");
  if (sit != o->end() && !sit->is_null()) {
    StructuredSend s;
    if (!DecodeStructured(*sit, s)) return std::nullopt;
    p.Structured = std::move(s);
  }
  if (auto hit = o->find("hub_held"); hit != o->end()) {
    if (!hit->is_boolean()) return std::nullopt;
    p.HubHeld = hit->get<bool>();
  }
  // The composer's fields only serve a cancel: a draft that does not read
  // never spoils the send itself.
  if (auto dit = o->find("draft"); dit != o->end() && !dit->is_null()) {
    SendDraft d;
    // The draft is decoded into a local and moved over only on success, so a half-read one never
    // reaches the caller.
    if (DecodeDraft(*dit, d)) p.Draft = std::move(d);
  }
  return p;
}

std::string ChangeClockOf(std::string_view text) {
  auto o = ParseObject(text);
  // Works on any operation's payload, because the builders that take a clock store it under the
  // same key. Text that is not an object gives an empty string, the same result as a payload
  // without a clock.
  return o ? ClockIn(*o) : std::string();
}

std::string BulkFlagEmailKey(int64_t account_id, const std::string& flag, bool value) {
  // Account 3, flag "seen" and true give "bulk:3:seen:true". The value is part of the key, so
  // setting and clearing the same flag produce different keys.
  return "bulk:" + std::to_string(account_id) + ":" + flag + ":" + (value ? "true" : "false");
}

// Builds a key from the kind plus the parts of the payload that tell operations of that kind
// apart. Kinds without a branch here use the bare kind as their key, whatever their payload says.
std::string coalesceKey(std::string_view kind, std::string_view payload) {
  std::string k(kind);
  if (kind == "set_flag") {
    auto p = ParseSetFlagPayload(payload);
    // The value is left out on purpose of the key's scope: "seen" set to true and "seen" set to
    // false both give "set_flag:seen". An unreadable payload gives "set_flag:" with nothing after
    // the colon.
    return k + ":" + (p ? p->Flag : std::string());
  }
  if (kind == "set_flag_bulk") {
    BulkFlagPayload p;
    if (auto parsed = ParseBulkFlagPayload(payload)) p = std::move(*parsed);
    // Here the value does count, so bulk set and bulk clear of one flag get separate keys. The
    // email ids are not part of the key.
    return "set_flag_bulk:" + p.Flag + ":" + (p.Value ? "true" : "false");
  }
  if (kind == "move") {
    auto p = ParseMovePayload(payload);
    // A move that keeps its source is keyed by target folder: targets "Work" and "Home" give
    // "move:label:Work" and "move:label:Home". Other moves, and payloads that do not parse, share
    // the plain key "move" whatever their target.
    if (p && p->KeepSource) return k + ":label:" + p->TargetFolder;
  }
  return k;
}

}  // namespace kestiva::db
