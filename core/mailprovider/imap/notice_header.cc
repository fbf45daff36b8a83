// Finding the Sent messages whose header carries a value, read with the
// join protocol's header parser.
#include "core/base/text.h"
#include "core/mailprovider/imap/internal.h"
#include "core/mailprovider/imap/provider.h"

namespace kestiva::mailprovider::imap {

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
