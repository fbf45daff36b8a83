// The hub's operator settings for the endpoints of this package, read from
// the environment once at start-up.
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

// An unset variable and one set to nothing both come back as "", so callers that need to tell them
// apart have to call getenv themselves.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void ApplyEndpointSettings(Server& s, const std::string& data_dir, const std::string& public_url) {
  // Just the exact value "1" counts: "true" or "yes" leaves Debug as it was.
  if (Env("KESTIVA_DEBUG") == "1") {
    s.Debug = true;
    Logf("debug dashboard enabled at %s/debug", public_url.c_str());
  }
  s.TrustedFront = Env("KESTIVA_TRUSTED_FRONT");
  if (!s.TrustedFront.empty()) {
    Logf("behind the front at %s: limits key by the client address it forwards", s.TrustedFront.c_str());
  }
  s.AdminToken = Env("KESTIVA_ADMIN_TOKEN");
  if (!s.AdminToken.empty()) Logf("admin event log enabled at %s/admin/events", public_url.c_str());
  s.TurnstileSecret = Env("KESTIVA_TURNSTILE_SECRET");
  if (std::string url = Env("KESTIVA_TURNSTILE_VERIFY_URL"); !url.empty()) {
    s.TurnstileVerifyURL = url;
    Logf("WARNING: KESTIVA_TURNSTILE_VERIFY_URL=%s: the waiting list's bot checks are verified there, not by "
         "Cloudflare Turnstile, for this run (tests only)",
         url.c_str());
  }
  // These defaults stand while the variable is unset. Once it is set, even to nothing, its list
  // replaces them, which is why getenv is called directly here: Env would hide the difference.
  s.BetaOrigins = {"https://kestiva.app", "https://www.kestiva.app"};
  if (const char* raw = std::getenv("KESTIVA_BETA_ORIGINS")) {
    s.BetaOrigins.clear();
    std::string_view rest(raw);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // Without a comma left, substr(0, npos) takes the whole rest as the last item. Blank items
      // are dropped, so "a, ,b" gives a and b.
      const std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) s.BetaOrigins.insert(std::string(item));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  s.ReleasesDir = data_dir + "/releases";
  s.ChannelTokens = {{"beta", Env("KESTIVA_BETA_TOKEN")}};
  if (s.ChannelTokens["beta"].empty()) {
    Logf("updates: KESTIVA_BETA_TOKEN is not set; the beta channel refuses every request");
  }
  if (std::string api = Env("KESTIVA_TELEGRAM_API"); !api.empty()) {
    s.TelegramAPIBase = api;
    Logf("WARNING: KESTIVA_TELEGRAM_API=%s: Telegram alerts go there, not to the Telegram Bot API, for this run "
         "(tests only)",
         api.c_str());
  }
  // Sealer and Store must be in place before this function runs, or no push keys are made. Push is
  // on unless the variable is exactly "0".
  if (s.Sealer != nullptr && s.Store != nullptr && Env("KESTIVA_LUMBET_PUSH") != "0") {
    s.Push = std::make_shared<WebPushKeys>(s.Store, s.Sealer);
  }
}

}  // namespace kestiva::server::api
