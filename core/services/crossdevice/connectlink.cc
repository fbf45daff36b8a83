// Connection links: "<hub URL>#code=<join code>&pk=<hub key>", or a bare
// join code typed by the user.
#include "core/base/text.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

// The trimmed value of the first "&"-separated part of `fragment` that
// begins with `name`; nullopt when none does.
std::optional<std::string> FragmentValue(std::string_view fragment, std::string_view name) {
  for (size_t start = 0; start <= fragment.size();) {
    size_t end = fragment.find('&', start);
    if (end == std::string_view::npos) end = fragment.size();
    std::string_view part = TrimSpace(fragment.substr(start, end - start));
    if (part.substr(0, name.size()) == name) return std::string(TrimSpace(part.substr(name.size())));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

CrossDeviceSyncService::ConnectLink parseConnectLink(std::string_view link) {
  CrossDeviceSyncService::ConnectLink out;
  std::string_view text = TrimSpace(link);
  if (text.empty()) return out;
  std::string_view base = text;
  std::string code;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    base = TrimSpace(text.substr(0, hash));
    std::string_view fragment = TrimSpace(text.substr(hash + 1));
    if (auto c = FragmentValue(fragment, "code=")) {
      code = *c;
    } else if (fragment.find('=') == std::string_view::npos) {
      code = std::string(fragment);
    }
    if (auto pk = FragmentValue(text.substr(hash + 1), "pk=")) out.pin = *pk;
  }
  std::string lower(TrimSpace(base));
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
    std::string url(TrimSpace(base));
    while (!url.empty() && url.back() == '/') url.pop_back();
    out.url = url;
    out.code = code;
    return out;
  }
  out.code = code.empty() ? std::string(TrimSpace(base)) : code;
  return out;
}

}  // namespace kestiva::services::crossdevice
