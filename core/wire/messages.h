// The JSON forms of the message area's side records (core/db/messages):
// clips, notes and thread titles.
#pragma once

#include "core/db/messages/notes.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::Clip& c);
void to_json(OrderedJson& j, const db::EmailNoteRow& n);
void to_json(OrderedJson& j, const db::ThreadTitleRow& t);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::Clip)
KESTIVA_WIRE_TO_JSON(kestiva::db::EmailNoteRow)
KESTIVA_WIRE_TO_JSON(kestiva::db::ThreadTitleRow)
