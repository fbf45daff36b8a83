/*
 * Turns references and summaries into JSON objects and reads them back. The writers assemble an
 * object field by field, and the members they leave out are ones the readers tolerate. The readers
 * start from a default-built struct and fill it member by member, mostly through small typed
 * helpers. The first member of a wrong type ends the read with no value, so a caller does not get
 * a half-filled struct.
 */
#include "core/imageprivacy/json.h"

namespace kestiva::imageprivacy {

namespace {

// True does not mean that a text was read: for an absent or null member out keeps what it held.
// False means the member is there but is no string.
bool ReadText(const Json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const Json& j, const char* name, int64_t& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  auto v = ExactInteger<int64_t>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// Elements are appended, so out should start empty. A null member passes, but a null element fails
// the list, and out may then already hold the elements before it.
bool ReadTexts(const Json& j, const char* name, std::vector<std::string>& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

Json ToJSON(const Ref& r) {
  Json j = Json::object();
  j["key"] = r.Key;
  j["url"] = r.URL;
  j["kind"] = r.Kind;
  if (r.Tracker) j["tracker"] = true;
  if (!r.Service.empty()) j["service"] = r.Service;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  j["sources"] = r.Sources;
  return j;
}

Json ToJSON(const Summary& s) {
  Json j = Json::object();
  j["trackers"] = s.Trackers;
  j["services"] = Json::array();
  for (const std::string& v : s.Services) j["services"].push_back(v);
  j["images"] = s.Images;
  j["v"] = s.Version;
  return j;
}

std::optional<Ref> RefFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Ref r;
  if (auto it = j.find("tracker"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.Tracker = it->get<bool>();
  }
  if (!ReadText(j, "key", r.Key) || !ReadText(j, "url", r.URL) || !ReadText(j, "kind", r.Kind) ||
      !ReadText(j, "service", r.Service) || !ReadText(j, "reason", r.Reason) || !ReadTexts(j, "sources", r.Sources)) {
    return std::nullopt;
  }
  return r;
}

std::optional<Summary> SummaryFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Summary s;
  if (!ReadInt(j, "trackers", s.Trackers) || !ReadTexts(j, "services", s.Services) ||
      !ReadInt(j, "images", s.Images) || !ReadInt(j, "v", s.Version)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace kestiva::imageprivacy
