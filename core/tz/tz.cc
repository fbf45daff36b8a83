// Zones over the system's time-zone database (howardhinnant date, reading
// the OS zone files). See tz.h.
#include "core/tz/tz.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/base/log.h"

namespace kestiva::tz {

// Load wraps this value rather than making its own error, so callers match it with Is() whatever
// name the message carries.
const Error kErrUnknownZone = Error::New("tz: unknown zone");

namespace {

// Allocated once and never freed: default zones share one string, and the name stays valid even
// for code that runs while other statics are being destroyed.
const std::shared_ptr<const std::string>& UTCName() {
  static const auto* name = new std::shared_ptr<const std::string>(std::make_shared<const std::string>("UTC"));
  return *name;
}

// If reading the database threw, db is null; if the list was merely empty, db is set and err is
// too. Find therefore tests db, while Init reports err.
struct ZoneList {
  const date::tzdb* db = nullptr;
  Error err;
};

const ZoneList& List() {
  // Catching inside the initialiser lets it complete on failure, so the failure is remembered too.
  // An escaping exception would leave the static unset and the next call would read again.
  static const ZoneList* list = [] {
    auto* out = new ZoneList();
    try {
      out->db = &date::get_tzdb();
      if (out->db->zones.empty()) out->err = Error::New("tz: the system's zone list is empty");
    } catch (const std::exception& e) {
      out->err = Errorf("tz: read the system's zone list: %s", e.what());
    }
    return out;
  }();
  return *list;
}

// The listed zone of that exact name, or null. The list is sorted by name.
const date::time_zone* Find(std::string_view name) {
  const ZoneList& l = List();
  if (!l.db) return nullptr;
  const auto& zones = l.db->zones;
  auto it = std::lower_bound(zones.begin(), zones.end(), name,
                             [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
  // lower_bound stops at the first name not less than the one sought, so a miss lands on a
  // neighbour or on end() and the name must be compared.
  if (it == zones.end() || it->name() != name) return nullptr;
  return &*it;
}

// Floor, not truncation: half a second before 1970 becomes -1, not 0, so earlier instants stay in
// their own second.
date::sys_seconds SysSeconds(TimePoint t) { return date::floor<std::chrono::seconds>(t); }

}  // namespace

Zone::Zone() : name_(UTCName()) {}

Zone Zone::UTC() { return Zone(); }

Zone Zone::Fixed(std::string name, std::chrono::seconds offset) {
  Zone z;
  z.offset_ = offset;
  z.name_ = std::make_shared<const std::string>(std::move(name));
  return z;
}

const std::string& Zone::Name() const { return *name_; }

std::chrono::seconds Zone::OffsetAt(TimePoint t) const {
  if (!zone_) return offset_;
  try {
    return zone_->get_info(SysSeconds(t)).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds{0};
  }
}

std::string Zone::AbbreviationAt(TimePoint t) const {
  if (!zone_) return *name_;
  try {
    return zone_->get_info(SysSeconds(t)).abbrev;
  } catch (const std::exception&) {
    return *name_;
  }
}

LocalSeconds Zone::ToLocal(TimePoint t) const {
  date::sys_seconds s = SysSeconds(t);
  return LocalSeconds{s.time_since_epoch() + OffsetAt(t)};
}

TimePoint Zone::FromLocal(LocalSeconds local) const {
  if (!zone_) return TimePoint{local.time_since_epoch() - offset_};
  date::local_seconds ls{local.time_since_epoch()};
  date::local_info info;
  try {
    info = zone_->get_info(ls);
  } catch (const std::exception&) {
    return TimePoint{local.time_since_epoch()};
  }
  std::chrono::seconds offset = info.first.offset;
  switch (info.result) {
    case date::local_info::unique:
      break;
    case date::local_info::ambiguous:
      // The larger offset gives the earlier instant.
      offset = std::max(info.first.offset, info.second.offset);
      break;
    case date::local_info::nonexistent:
      // Read with the offset from before the gap: the instant lies after the
      // change, as far into it as the reading lies past the gap's start.
      offset = info.first.offset;
      break;
  }
  return TimePoint{local.time_since_epoch() - offset};
}

Error Init() { return List().err; }

Result<Zone> Load(std::string_view name) {
  // Answered without the database, so it works even when the list could not be read, and the
  // result has a null zone_, as IsUTC requires.
  if (name == "UTC") return Zone::UTC();
  const date::time_zone* found = Find(name);
  if (!found) return Fail(Wrap(std::string(name), kErrUnknownZone));
  Zone z;
  z.zone_ = found;
  z.name_ = std::make_shared<const std::string>(found->name());
  return z;
}

Zone Local() {
  // Worked out once; a later change to TZ or to the system's zone is not seen.
  static const Zone* local = [] {
    if (const char* env = std::getenv("TZ"); env && *env) {
      std::string_view name(env);
      // POSIX allows a colon before the name. A value that is not a listed name, such as a rule
      // string, falls through to the system's zone.
      if (name.front() == ':') name.remove_prefix(1);
      if (auto z = Load(name)) return new Zone(*z);
    }
    try {
      if (const date::time_zone* cur = date::current_zone()) {
        if (auto z = Load(cur->name())) return new Zone(*z);
      }
    } catch (const std::exception& e) {
      Debugf("tz: system zone: %s", e.what());
    }
    return new Zone();
  }();
  return *local;
}

}  // namespace kestiva::tz
