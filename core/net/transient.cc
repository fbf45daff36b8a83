// Transient network error classification. See transient.h.
#include "core/net/transient.h"

#include <cerrno>
#include <initializer_list>

#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/net/internal.h"
#include "core/netguard/netguard.h"

namespace kestiva::net {
namespace {

bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool IsContextEnd(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

bool IsEnvErrno(int code) {
  return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == ENETDOWN || code == EHOSTDOWN;
}

}  // namespace

std::pair<std::string, bool> dnsLookupReason(std::string_view text) {
  size_t at = text.find("lookup ");
  if (at == std::string_view::npos) return {"", false};
  std::string_view rest = text.substr(at + 7);
  size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return {"", false};
  std::string_view head = rest.substr(0, sep);
  std::string_view reason = rest.substr(sep + 2);
  if (size_t on = head.find(" on "); on != std::string_view::npos) {
    if (HasBlank(head.substr(0, on)) || HasBlank(head.substr(on + 4))) return {"", false};
  } else if (HasBlank(head)) {
    return {"", false};
  }
  return {std::string(reason), true};
}

bool isResolverBrownoutErr(const Error& err) {
  if (!err) return false;
  if (const auto* re = FindPayload<netguard::ResolveError>(err)) return !re->IsNotFound();
  if (const TransportError* te = FindTransportError(err); te && te->kind == TransportErrorKind::kDNS) {
    return !netguard::ResolveError{"", te->gai_code}.IsNotFound();
  }
  if (IsContextEnd(err)) return false;
  auto [reason, found] = dnsLookupReason(ToLowerASCII(err.Message()));
  if (!found || reason.find("no such host") != std::string::npos) return false;
  return ContainsAny(reason, {"i/o timeout", "operation was canceled", "operation was cancelled", "server misbehaving",
                              "temporary failure in name resolution"});
}

bool isEnvTransientErr(const Error& err) {
  if (!err) return false;
  if (isResolverBrownoutErr(err)) return true;
  if (IsContextEnd(err)) return false;
  if (const auto* se = FindPayload<netguard::SystemError>(err); se && IsEnvErrno(se->code)) return true;
  if (const TransportError* te = FindTransportError(err); te && IsEnvErrno(te->sys_errno)) return true;
  return ContainsAny(ToLowerASCII(err.Message()), {"connection refused", "network is unreachable", "network is down",
                                                   "no route to host", "host is down"});
}

std::string classifyReconnectErr(const Error& err) {
  if (isResolverBrownoutErr(err)) return std::string(kResolverBrownout);
  if (isEnvTransientErr(err)) return std::string(kNetworkUnreachable);
  return std::string(kProviderOrLocal);
}

Trouble connectionTrouble(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("connection refused") || has("econnrefused")) return Trouble::kRefused;
  if (has("no such host") || has("could not resolve") || has("name or service not known") ||
      has("name resolution") || has("temporary failure in name")) {
    return Trouble::kNoHost;
  }
  if (has("network is unreachable") || has("no route to host") || has("host is down")) return Trouble::kUnreachable;
  if (has("connection reset") || has("broken pipe") || has("connection closed")) return Trouble::kClosed;
  if (has("certificate") || has("handshake") || has("tls") || has("ssl")) return Trouble::kInsecure;
  if (has("i/o timeout") || has("timed out") || has("timeout") || has("deadline exceeded")) return Trouble::kNoAnswer;
  return Trouble::kNone;
}

}  // namespace kestiva::net
