// Helpers shared by the files of core/join: the mail encodings of the two
// messages it builds.
#pragma once

#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace kestiva::join {

// RFC 2045 quoted-printable of text whose lines end in CR LF.
std::string QuotedPrintable(std::string_view text);
// RFC 2047 Q-encoded words with charset utf-8, split so that no word is
// longer than 75 characters and no character is cut.
std::string QEncodeWords(std::string_view text);
bool NeedsEncoding(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 +0000".
std::string RFC5322DateUTC(TimePoint t);
// `layout` in strftime form ("%a, %d %b %Y %H:%M %Z") in the IANA zone
// (UTC when empty or unknown).
std::string FormatInZone(TimePoint t, const std::string& zone, const char* layout);
bool ValidMailAddress(std::string_view address);
std::string DomainOf(std::string_view address);

}  // namespace kestiva::join
