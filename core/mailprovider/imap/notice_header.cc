// Reading a top-level header block, and keeping account addresses out of
// log lines.
#include <cctype>

#include "core/base/text.h"
#include "core/mailprovider/imap/internal.h"
#include "core/mailprovider/imap/provider.h"

namespace kestiva::mailprovider::imap {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80) return std::string(name);  // not a token: leave it as it came
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

Result<HeaderMap> TopLevelHeader(std::string_view bytes) {
  HeaderMap out;
  bool any = false;
  std::string key, value;
  auto flush = [&] {
    if (!key.empty()) {
      out[key].push_back(std::string(TrimSpace(value)));
      any = true;
    }
    key.clear();
    value.clear();
  };
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (key.empty()) break;  // a continuation of nothing: unreadable
      value += " ";
      value += TrimSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    bool bad = name.empty();
    for (char c : name) bad |= c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21;
    flush();
    if (bad) break;
    key = CanonicalHeaderKey(name);
    value = std::string(line.substr(colon + 1));
  }
  flush();
  if (!any) return Fail(Error::New("join: not a notice email"));
  return out;
}

std::string RedactEmail(std::string_view address) {
  address = TrimSpace(address);
  if (address.empty()) return "";
  size_t at = address.rfind('@');
  // The whole first character, not its first byte.
  size_t first = 1;
  while (first < address.size() && (static_cast<unsigned char>(address[first]) & 0xC0) == 0x80) first++;
  if (at == std::string_view::npos || at < first) return "***";
  return std::string(address.substr(0, first)) + "***" + std::string(address.substr(at));
}

std::string RedactIn(std::string_view text, std::string_view address) {
  address = TrimSpace(address);
  if (address.empty() || address.find('@') == std::string_view::npos) return std::string(text);
  const std::string needle = ToLowerASCII(address), hay = ToLowerASCII(text), masked = RedactEmail(address);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = hay.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out += masked;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<uint32_t> matchHeaderValue(const std::map<uint32_t, std::string>& headers, const std::string& name,
                                       const std::string& value) {
  std::vector<uint32_t> out;
  std::string_view want = TrimSpace(value);
  if (want.empty()) return out;
  const std::string key = CanonicalHeaderKey(name);
  for (const auto& [uid, bytes] : headers) {
    auto h = TopLevelHeader(bytes);
    if (!h) continue;
    auto it = h->find(key);
    if (it == h->end()) continue;
    for (const auto& v : it->second) {
      if (TrimSpace(v) == want) {
        out.push_back(uid);
        break;
      }
    }
  }
  return out;
}

}  // namespace kestiva::mailprovider::imap
