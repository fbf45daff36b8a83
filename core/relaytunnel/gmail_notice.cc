#include "core/relaytunnel/gmail_notice.h"

#include <charconv>
#include <string_view>

#include "core/base/text.h"

namespace kestiva::relaytunnel {

Result<GmailNotice> GmailNoticeFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("gmail push: payload is not an object"));
  GmailNotice out;
  if (auto it = j.find("emailAddress"); it != j.end() && it->is_string()) out.address = it->get<std::string>();
  if (out.address.empty()) return Fail(Error::New("gmail push: payload missing emailAddress"));
  auto it = j.find("historyId");
  if (it == j.end() || it->is_null()) return out;
  if (it->is_number_unsigned()) {
    out.history_id = it->get<uint64_t>();
    return out;
  }
  if (!it->is_string()) return Fail(Error::New("gmail push: historyId is not a number"));
  const std::string text = it->get<std::string>();
  std::string_view v = TrimSpace(text);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (v.empty() || v == "null") return out;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return Fail(Error::New("gmail push: historyId is not a number"));
  out.history_id = n;
  return out;
}

std::string GmailNoticeBody(const GmailNotice& n) {
  OrderedJson body;
  body["emailAddress"] = n.address;
  body["historyId"] = n.history_id;
  return DumpJSON(body);
}

}  // namespace kestiva::relaytunnel
