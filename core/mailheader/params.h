// Values of MIME parameters as the user reads them: file names above all.
//
// Mail programs write a non-ASCII or long file name in one of three ways: an
// RFC 2231 extended parameter (filename*=UTF-8''R%C3%A9sum%C3%A9.pdf), the
// same split into numbered sections (filename*0*=..., filename*1*=...), or
// an RFC 2047 encoded word inside a plain quoted value (name="=?UTF-8?...").
// The IMAP client's structure path and its local MIME walk both name parts
// through this one reader, so the two agree.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestiva::mailheader {

// Parameters as a parser gives them: names lower-cased, values unquoted.
using MIMEParams = std::vector<std::pair<std::string, std::string>>;

// The decoded value of parameter `name` (lower-case): the RFC 2231 form
// first ("name*", or the sections "name*0", "name*0*", "name*1*", ... in
// number order up to the first gap, percent escapes undone in the "*"
// sections and the text converted from the charset the first one names),
// else the plain "name" with its RFC 2047 words decoded. Empty when absent.
// A charset that is not known keeps the bytes as they are.
std::string DecodeParam(const MIMEParams& params, std::string_view name);

// The file name of a part: the disposition's "filename" when non-empty, else
// the content type's "name", each read by DecodeParam, then CleanFilename.
// Pass empty disposition parameters for a part without a disposition.
std::string PartFilename(const MIMEParams& disposition_params, const MIMEParams& type_params);

// Whether a Content-Disposition names the part an attachment (RFC 2183):
// the disposition type, before any parameters, is "attachment" in any
// letter case. `value` is the header's value ("attachment; filename=a.txt")
// or the type alone, as an IMAP body structure reports it. Such a part is
// listed as a file and is never the message's text, whatever its type;
// every reader of message bodies (the IMAP client's structure path and its
// MIME walk, the Gmail API conversion) decides by this one test.
bool IsAttachmentDisposition(std::string_view value);

// Whether a media type ("text/calendar; method=REQUEST" or the type alone)
// carries an iCalendar object: text/calendar, application/ics or
// text/x-vcalendar, in any letter case. Calendar programs send an
// invitation as any of these, beside the text or attached.
bool IsCalendarMediaType(std::string_view type);

// A file name from mail as it may be shown and stored: invalid UTF-8
// replaced by U+FFFD and every format character (Unicode category Cf:
// bidirectional overrides and isolates, zero-width characters, soft
// hyphens) removed, so that "invoice\u202Efdp.exe" cannot pass for a PDF.
// Every reader of attachment names from mail or a provider applies it.
std::string CleanFilename(std::string_view name);

}  // namespace kestiva::mailheader
