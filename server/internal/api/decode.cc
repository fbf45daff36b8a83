// Request bodies as the hub's decoder reads them.
#include <charconv>

#include "core/base/text.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

// Turns a request body into a JSON object and reads typed fields from it. DecodeObject refuses a
// body over the limit before parsing, with 0 meaning no limit here, and reads null as an empty
// object. The Get functions find a field through Member and leave the output alone when it is
// absent, null or of the wrong type, so callers preset their defaults; only a wrong type is an
// error.
Result<Json> DecodeObject(std::string_view body, size_t limit) {
  if (limit > 0 && body.size() > limit) return Fail(Error::New("request body too large"));
  auto j = ParseBoundedJSON(body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return Fail(Error::New("request body is not a JSON object"));
  return j;
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins over one that differs only in case. The returned pointer points into obj and
  // lasts no longer than it.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error GetString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Errorf("%s is not a string", std::string(key).c_str());
  out = v->get<std::string>();
  return {};
}

Error GetBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Errorf("%s is not a boolean", std::string(key).c_str());
  out = v->get<bool>();
  return {};
}

Error GetInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_integer()) return Errorf("%s is not an integer", std::string(key).c_str());
  out = v->get<int64_t>();
  return {};
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Bytes are escaped one at a time, so a space becomes %20, not a plus sign, and a two-byte
      // UTF-8 letter becomes two escapes.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used: 12a stops after two characters and fails, leaving out untouched,
  // as does a value beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace kestiva::server::api
