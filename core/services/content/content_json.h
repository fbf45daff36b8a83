// The page's JSON forms of the content records: a message body (also as
// the reader is given it, and a part of what it shows), the debug record of a
// message, the result of ensured bodies, and the attachment browser's
// request. Keys, their order and what is left out when empty are
// the contract with the frontend.
#pragma once

#include "core/base/json.h"
#include "core/services/content/content_service.h"
#include "core/services/content/reader_body.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const services::content::EmailBody& b);
// The body's keys, then "htmlBytes" (the whole HTML's size) when "html" is
// only its first part, or "textBytes" (the whole text's size) when the
// reader shows text and "plain" is only its first part.
void to_json(OrderedJson& j, const services::content::ReaderBody& b);
// {"html", "parts"} of an HTML body, {"text", "parts"} of a text body.
void to_json(OrderedJson& j, const services::content::ReaderPart& p);
void to_json(OrderedJson& j, const services::content::EmailDebugInfo& d);
void to_json(OrderedJson& j, const services::content::EnsureBodiesResult& r);
void from_json(const Json& j, services::content::AttachmentBrowserRequest& r);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::services::content::EmailBody)
KESTIVA_WIRE_TO_JSON(kestiva::services::content::ReaderBody)
KESTIVA_WIRE_TO_JSON(kestiva::services::content::ReaderPart)
KESTIVA_WIRE_TO_JSON(kestiva::services::content::EmailDebugInfo)
KESTIVA_WIRE_TO_JSON(kestiva::services::content::EnsureBodiesResult)
KESTIVA_WIRE_FROM_JSON(kestiva::services::content::AttachmentBrowserRequest)
