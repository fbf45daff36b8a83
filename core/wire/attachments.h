// The JSON forms of the attachment area (core/db/attachments): attachment
// rows and the browser's rows, Drive links, and the handles found in mail.
#pragma once

#include "core/db/attachments/attachments.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/attachments/handles.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::AttachmentRow& a);
void to_json(OrderedJson& j, const db::AttachmentBrowserRow& a);
void to_json(OrderedJson& j, const db::DriveLinkBrowserRow& r);
void to_json(OrderedJson& j, const db::EmailHandle& h);
void to_json(OrderedJson& j, const db::HandleRef& h);
void to_json(OrderedJson& j, const db::HandleWithCount& h);
void to_json(OrderedJson& j, const db::HandleMessage& h);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::AttachmentRow)
KESTIVA_WIRE_TO_JSON(kestiva::db::AttachmentBrowserRow)
KESTIVA_WIRE_TO_JSON(kestiva::db::DriveLinkBrowserRow)
KESTIVA_WIRE_TO_JSON(kestiva::db::EmailHandle)
KESTIVA_WIRE_TO_JSON(kestiva::db::HandleRef)
KESTIVA_WIRE_TO_JSON(kestiva::db::HandleWithCount)
KESTIVA_WIRE_TO_JSON(kestiva::db::HandleMessage)
