/*
 * Lowers each whitespace-separated scope of a grant and stops at the first that matches; the two
 * public checks differ only in the lists they hand to grantHas.
 */
#include "core/oauth/calendar_scopes.h"

#include <string>

#include "core/base/text.h"

namespace kestiva::oauth {

namespace {

std::string Google(std::string_view path) { return std::string(kGoogleAPIAddress) + "/" + std::string(path); }

}  // namespace

bool grantHas(std::string_view granted, const std::vector<std::string_view>& full,
              const std::vector<std::string_view>& names) {
  // The closing slash keeps a longer host name that merely begins like Google's from counting as
  // Google's.
  const std::string google_prefix = ToLowerASCII(kGoogleAPIAddress) + "/";
  size_t i = 0;
  while (i < granted.size()) {
    size_t j = i;
    while (j < granted.size() && !std::isspace(static_cast<unsigned char>(granted[j]))) ++j;
    const std::string scope = ToLowerASCII(granted.substr(i, j - i));
    // Steps over the separator; two in a row yield an empty scope, skipped below.
    i = j + 1;
    if (scope.empty()) continue;
    for (auto f : full) {
      if (scope == ToLowerASCII(f)) return true;
    }
    if (scope.rfind(google_prefix, 0) == 0) continue;  // Google's scopes count only whole
    const size_t slash = scope.rfind('/');
    const std::string last = slash == std::string::npos ? scope : scope.substr(slash + 1);
    for (auto n : names) {
      if (last == n) return true;
    }
  }
  return false;
}

bool HasCalendarWriteScope(std::string_view granted) {
  static const std::string a = Google("auth/calendar"), b = Google("auth/calendar.events");
  return grantHas(granted, {a, b}, {"calendars.readwrite", "calendars.readwrite.shared"});
}

bool HasCalendarFreeBusyScope(std::string_view granted) {
  // calendar.events is left out, so a grant of it alone allows writing but not free/busy.
  static const std::string a = Google("auth/calendar"), b = Google("auth/calendar.readonly"),
                           c = Google("auth/calendar.events.freebusy"), d = Google("auth/calendar.freebusy");
  return grantHas(granted, {a, b, c, d},
                  {"calendars.read", "calendars.read.shared", "calendars.readwrite", "calendars.readwrite.shared"});
}

}  // namespace kestiva::oauth
