// The JSON forms of the mail records (core/db/records): a stored message
// (EmailDB), the message as services and the frontend see it (Email), and
// the stored and presented sender profile.
//
// The keys of Email and SenderProfile are a contract with the frontend and
// the phone: they mix snake_case and camelCase on purpose, and null, [] and
// a missing key mean three different things there.
#pragma once

#include "core/db/records/records.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::AttachmentInfo& a);
void to_json(OrderedJson& j, const db::EmailDB& e);
void to_json(OrderedJson& j, const db::Email& e);
void to_json(OrderedJson& j, const db::SenderProfileDB& p);
void to_json(OrderedJson& j, const db::SenderProfile& p);

// The keys that every attachment form starts with, whichever layer's
// attachment record it is; empty texts are left out.
template <class A>
void PutAttachmentFields(OrderedJson& j, const A& a) {
  j["filename"] = a.Filename;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["part_num"] = a.PartNum;
  if (!a.Encoding.empty()) j["encoding"] = a.Encoding;
  if (!a.ContentID.empty()) j["content_id"] = a.ContentID;
  if (a.Inline) j["inline"] = true;
}

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::AttachmentInfo)
KESTIVA_WIRE_TO_JSON(kestiva::db::EmailDB)
KESTIVA_WIRE_TO_JSON(kestiva::db::Email)
KESTIVA_WIRE_TO_JSON(kestiva::db::SenderProfileDB)
KESTIVA_WIRE_TO_JSON(kestiva::db::SenderProfile)
