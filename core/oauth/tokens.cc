// PKCE, authorisation URLs, the token grants and the identity reads.
//
// Token endpoints and identity services are peers we do not control: their
// bodies are decoded defensively (wrong types are decode errors, never
// exceptions), and the texts they put into our errors are made valid UTF-8
// and cut, because those errors reach logs and the user's screen.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "core/oauth/internal.h"
#include "core/oauth/oauth.h"

namespace kestiva::oauth {

// DoTokenRequest attaches this as the cause of a refused grant that the provider's revocation rule
// accepts, and also starts the message with its text. All grants share that path, so a rejected
// authorisation code can carry it as well as a refresh token.
const Error ErrRefreshTokenRevoked = Error::New("oauth refresh token revoked");

namespace {

constexpr int64_t kDefaultLifetimeSeconds = 55 * 60;
// Applied to the error and to the description separately, so one message can hold two texts of
// this length.
constexpr size_t kMaxPeerText = 512;

// The trailing slash matters, because permission names are appended straight after it.
const char kGraphResource[] = "https://graph.microsoft.com/";

// Microsoft identity platform codes after which the stored sign-in cannot
// be renewed without the user.
const char* const kMicrosoftRevocationCodes[] = {
    "70000", "70008", "70043", "700082", "700084", "50173", "50132", "50133",
    "50057", "50034", "50055", "50076",  "50079",  "50158", "54005", "135011",
};

// Invalid bytes are repaired before the cut, so the cut works on well-formed text. The result is
// copied into a string while the repaired temporary still exists.
std::string PeerText(std::string_view s) { return std::string(CutUTF8(ToValidUTF8(s), kMaxPeerText)); }

// A string member: absent or null reads as "", another type is an error.
Error ReadString(const Json& obj, const char* key, std::string* out) {
  // When the member is absent or null, out is left untouched, so callers pass a string that starts
  // empty. An empty Error means success.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("%s is not a string", key);
  *out = it->get<std::string>();
  return {};
}

// Checks shape and types only. A body without access_token decodes fine here and is turned down
// later by DoTokenRequest.
Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("token response is not an object"));
  TokenResponse t;
  // Each pair ties a JSON key to the field of t that receives it. The first member of a wrong type
  // fails the whole response.
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, std::pair{"refresh_token", &t.RefreshToken},
                            std::pair{"token_type", &t.TokenType}, std::pair{"scope", &t.Scope}}) {
    if (Error e = ReadString(j, key, field)) return Fail(e);
  }
  // Whole numbers are taken as they are and fractions are truncated, so 3599.7 gives 3599. A
  // numeric string such as "3600" is an error.
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      t.ExpiresIn = it->get<int64_t>();
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      // The range is tested before the cast because converting a double that does not fit int64_t
      // is undefined behaviour. A value outside it becomes 0, which Expiry replaces with the
      // default lifetime.
      t.ExpiresIn = (d > 0 && d < 1e12) ? static_cast<int64_t>(d) : 0;
    } else {
      return Fail(Error::New("expires_in is not a number"));
    }
  }
  return t;
}

// The "error" and "error_description" of a refused request; both empty
// when the body does not decode.
std::pair<std::string, std::string> DecodeTokenError(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return {};
  std::string error, description;
  // One member of the wrong type discards both. The empty pair matches neither provider's
  // revocation rule, so an unreadable refusal is reported as an ordinary failure and not as a lost
  // sign-in.
  if (ReadString(*parsed, "error", &error) || ReadString(*parsed, "error_description", &description)) return {};
  return {error, description};
}

// Returns the digits after the first "AADSTS" that has any, or "" if there are none.
// "AADSTS700082: expired" gives "700082"; in "AADSTS: see AADSTS50173" the first match has no
// digits, so the search goes on and gives "50173".
std::string FirstAADSTSCode(std::string_view description) {
  size_t from = 0;
  while (true) {
    size_t at = description.find("AADSTS", from);
    if (at == std::string_view::npos) return "";
    size_t i = at + 6;
    size_t j = i;
    while (j < description.size() && description[j] >= '0' && description[j] <= '9') ++j;
    if (j > i) return std::string(description.substr(i, j - i));
    // Moving one past the failed match guarantees progress, so the loop ends.
    from = at + 1;
  }
}

// Used for the authorisation URL, the code exchange and the scoped refresh, so that all three ask
// for the same permissions while the calendar setting stays the same.
std::string CurrentMicrosoftScopes() {
  return CalendarWriteEnabled() ? MicrosoftCalendarWriteScopes() : MicrosoftMailScopes();
}

// GETs an identity document with the bearer token and returns its body.
Result<Json> GetIdentity(const Context& ctx, const std::string& url, const std::string& access_token,
                         const char* what) {
  net::Client client = net::HTTPClient(CurrentSettings().identity_timeout);
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + access_token);
  req.headers.Set("Accept", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(Wrap(what, resp.error()));
  // Anything but 200 is a failure, and the message carries only the status, not the body.
  if (resp->status != 200) return Fail(Errorf("%s returned %d", what, resp->status));
  auto parsed = ParseJSON(resp->body);
  if (!parsed) return Fail(Wrap(std::string("decode ") + what, parsed.error()));
  if (!parsed->is_object()) return Fail(Errorf("decode %s: not an object", what));
  return std::move(*parsed);
}

// A mailbox address as an identity service gave it: trimmed, lower-cased,
// and refused unless it looks like one.
Result<std::string> MailboxFrom(std::string value, const char* what) {
  // Trimming comes first, so the emptiness and length checks see the address alone. Lower-casing
  // covers ASCII letters only; other characters keep their case.
  std::string v(TrimSpace(value));
  if (v.empty() || v.find('@') == std::string::npos || v.size() > 320 || !IsValidUTF8(v)) {
    return Fail(Errorf("%s returned no mailbox address", what));
  }
  return ToLowerASCII(v);
}

}  // namespace

// A lifetime of 3600 gives now plus 3600 seconds; zero or a negative value gives now plus 3300. No
// margin is taken off a lifetime the provider stated.
TimePoint TokenResponse::Expiry(TimePoint now) const {
  int64_t secs = ExpiresIn > 0 ? ExpiresIn : kDefaultLifetimeSeconds;
  return now + std::chrono::seconds(secs);
}

namespace internal {

std::string Base64URL(std::string_view bytes) { return keys::Base64URL(bytes); }


// The single path for the Google and Microsoft code and refresh grants. The caller supplies the
// form and the rule that decides which refusals mean the grant is gone; the rule is consulted only
// for an answer other than 200, so transport and decode failures never count as revocation.
Result<TokenResponse> DoTokenRequest(const Context& ctx, const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& form,
                                     const RevocationRule& is_revocation) {
  if (url.empty()) return Fail(Error::New("build token request: no token endpoint"));
  net::Client client = net::HTTPClient(CurrentSettings().token_request_timeout);
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = FormEncode(form);
  // Once sent, the request runs to its answer or its own timeout, whatever
  // the caller does meanwhile: the provider may already have rotated the
  // refresh token (or spent the code), and an answer dropped because the
  // caller gave up would lose the only grant that still works.
  if (ctx.Done()) return Fail(Wrap("token request", ctx.Err()));
  auto resp = client.Do(WithoutCancel(ctx), std::move(req));
  if (!resp) return Fail(Wrap("token request", resp.error()));
  if (resp->status == 200) {
    auto t = DecodeTokenResponse(resp->body);
    if (!t) return Fail(Wrap("decode token response", t.error()));
    if (t->AccessToken.empty()) return Fail(Error::New("token response missing access_token"));
    return t;
  }
  auto [error, description] = DecodeTokenError(resp->body);
  // The provider's description stays in the message because IsMicrosoftConsentMissing later
  // searches that text for a code.
  std::string text = "token endpoint returned " + std::to_string(resp->status) + ": " + PeerText(error) + " — " +
                     PeerText(description);
  // The rule gets the full decoded strings, not the cut copies in text, so a code late in a long
  // description still counts.
  if (is_revocation(error, description)) {
    return Fail(Error::WithCause(ErrRefreshTokenRevoked.Message() + ": " + text, ErrRefreshTokenRevoked));
  }
  return Fail(Error::New(text));
}

}  // namespace internal

// Builds both POST bodies and URL queries. Pairs are sorted by unescaped key, and the stable sort
// keeps repeated keys in the order given. A value "a b&c" becomes "a+b%26c".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& form) {
  auto sorted = form;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would make the shift below index outside kHex.
    // "é" in UTF-8 is C3 A9 and comes out as "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Each pair writes at least "=", so out is empty only before the first one, even when keys or
    // values are empty.
    if (!out.empty()) out += '&';
    out += escape(k);
    out += '=';
    out += escape(v);
  }
  return out;
}

// The caller sends Challenge in the authorisation URL and must keep Verifier for the code
// exchange, where the provider hashes it and compares.
Result<PKCEPair> NewPKCEPair(size_t random_bytes) {
  auto raw = TryRandomBytes(random_bytes);
  if (!raw) return Fail(Wrap("pkce verifier rand", raw.error()));
  PKCEPair p;
  p.Verifier = internal::Base64URL(*raw);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The hash covers the encoded verifier text, not the raw random bytes, because that text is what
  // the token endpoint receives as code_verifier.
  if (EVP_Digest(p.Verifier.data(), p.Verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("pkce challenge: sha256 failed"));
  }
  // Only the first len bytes, 32 for SHA-256, are filled in. The explicit length also keeps zero
  // bytes inside the digest from ending the text early.
  p.Challenge = internal::Base64URL(std::string_view(reinterpret_cast<const char*>(digest), len));
  return p;
}

Result<std::string> RandomState() {
  auto raw = TryRandomBytes(32);
  if (!raw) return Fail(raw.error());
  return internal::Base64URL(*raw);
}

std::string GoogleScopes() {
  // Scopes are separated by single spaces, so each literal but the last must end with one;
  // adjacent literals are joined without a separator.
  return "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/calendar.events "
         "https://www.googleapis.com/auth/calendar.calendarlist.readonly "
         "https://www.googleapis.com/auth/calendar.events.freebusy";
}

std::string MicrosoftMailScopes() {
  std::string g = kGraphResource;
  // offline_access asks for a refresh token, without which the refresh grant would have nothing to
  // send. User.Read covers the /me lookup in MicrosoftMailboxAddress.
  return g + "Mail.ReadWrite " + g + "Mail.Send " + g + "Calendars.Read offline_access User.Read";
}

std::string MicrosoftCalendarWriteScopes() {
  return MicrosoftMailScopes() + " " + std::string(kGraphResource) + "Calendars.ReadWrite";
}

std::string BuildAuthURL(const std::string& redirect_uri, const std::string& state, const std::string& challenge,
                         const std::string& login_hint) {
  std::string client_id;
  if (auto c = GoogleClientCredentials()) client_id = c->id;  // the flow checked them first
  // Google issues a refresh token for offline access, and forcing the consent prompt makes it do
  // so again for a user who has already agreed. The redirect_uri must be repeated unchanged in the
  // code exchange.
  std::vector<std::pair<std::string, std::string>> q = {
      {"client_id", client_id},  {"redirect_uri", redirect_uri}, {"response_type", "code"},
      {"scope", GoogleScopes()}, {"access_type", "offline"},     {"prompt", "consent"},
      {"state", state},          {"code_challenge", challenge},  {"code_challenge_method", "S256"},
  };
  if (!login_hint.empty()) q.emplace_back("login_hint", login_hint);
  return CurrentSettings().endpoints.google_auth_url + "?" + FormEncode(q);
}

std::string BuildMicrosoftAuthURL(const std::string& redirect_uri, const std::string& state,
                                  const std::string& challenge, const std::string& login_hint) {
  std::string client_id;
  if (auto c = MicrosoftClientCredentials()) client_id = c->id;
  std::vector<std::pair<std::string, std::string>> q = {
      {"client_id", client_id},      {"redirect_uri", redirect_uri},      {"response_type", "code"},
      {"response_mode", "query"},    {"scope", CurrentMicrosoftScopes()}, {"state", state},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"},
  };
  if (!login_hint.empty()) q.emplace_back("login_hint", login_hint);
  return CurrentSettings().endpoints.microsoft_auth_url + "?" + FormEncode(q);
}

namespace {
// The description is ignored: Google reports expired and withdrawn grants alike under this one
// code.
bool GoogleRevocation(std::string_view error, std::string_view) { return error == "invalid_grant"; }
}  // namespace

Result<TokenResponse> ExchangeCode(const Context& ctx, const std::string& code, const std::string& redirect_uri,
                                   const std::string& verifier) {
  auto creds = GoogleClientCredentials();
  if (!creds) return Fail(creds.error());
  return ExchangeCodeWithClient(ctx, creds->id, creds->secret, code, redirect_uri, verifier);
}

Result<TokenResponse> ExchangeCodeWithClient(const Context& ctx, const std::string& client_id,
                                             const std::string& client_secret, const std::string& code,
                                             const std::string& redirect_uri, const std::string& verifier) {
  if (client_id.empty()) return Fail(Error::New("client_id required"));
  std::vector<std::pair<std::string, std::string>> form = {
      {"code", code},
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"grant_type", "authorization_code"},
      {"code_verifier", verifier},
  };
  // An empty secret is left out, not sent as an empty field, so a client without one can rely on
  // the PKCE verifier.
  if (!client_secret.empty()) form.emplace_back("client_secret", client_secret);
  return internal::DoTokenRequest(ctx, CurrentSettings().endpoints.google_token_url, form, GoogleRevocation);
}

// When the answer brings no new refresh token, RefreshToken stays empty and the caller has to keep
// the one it passed in.
Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& refresh_token) {
  auto creds = GoogleClientCredentials();
  if (!creds) return Fail(creds.error());
  std::vector<std::pair<std::string, std::string>> form = {
      {"refresh_token", refresh_token},
      {"client_id", creds->id},
      {"client_secret", creds->secret},
      {"grant_type", "refresh_token"},
  };
  return internal::DoTokenRequest(ctx, CurrentSettings().endpoints.google_token_url, form, GoogleRevocation);
}

// The first AADSTS code in the description decides when there is one. invalid_grant with
// AADSTS70008 is a revocation, but with AADSTS65001 it is not, which leaves that case to
// IsMicrosoftConsentMissing. With no code at all, invalid_grant counts and interaction_required
// does not.
bool IsMicrosoftRevocation(std::string_view error_code, std::string_view description) {
  if (error_code != "invalid_grant" && error_code != "interaction_required") return false;
  std::string code = FirstAADSTSCode(description);
  if (code.empty()) return error_code == "invalid_grant";
  for (const char* c : kMicrosoftRevocationCodes) {
    // Compares whole strings, so "70008" does not match "700082".
    if (code == c) return true;
  }
  return false;
}

// Works on the message text that DoTokenRequest builds, so rewording or dropping the description
// there would break this test.
bool IsMicrosoftConsentMissing(const Error& err) {
  return err && err.Message().find("AADSTS65001") != std::string::npos;
}

Result<TokenResponse> ExchangeMicrosoftCode(const Context& ctx, const std::string& code, const std::string& verifier,
                                            const std::string& redirect_uri) {
  auto creds = MicrosoftClientCredentials();
  if (!creds) return Fail(creds.error());
  std::vector<std::pair<std::string, std::string>> form = {
      {"client_id", creds->id},       {"scope", CurrentMicrosoftScopes()},  {"code", code},
      {"redirect_uri", redirect_uri}, {"grant_type", "authorization_code"}, {"code_verifier", verifier},
  };
  if (!creds->secret.empty()) form.emplace_back("client_secret", creds->secret);
  return internal::DoTokenRequest(ctx, CurrentSettings().endpoints.microsoft_token_url, form, IsMicrosoftRevocation);
}

Result<TokenResponse> RefreshMicrosoftAccessTokenScoped(const Context& ctx, const std::string& refresh_token,
                                                        bool scoped) {
  auto creds = MicrosoftClientCredentials();
  if (!creds) return Fail(creds.error());
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", creds->id}};
  // Without a scope field, OAuth takes the request to mean the permissions already granted; with
  // it, the current calendar setting applies.
  if (scoped) form.emplace_back("scope", CurrentMicrosoftScopes());
  form.emplace_back("refresh_token", refresh_token);
  form.emplace_back("grant_type", "refresh_token");
  if (!creds->secret.empty()) form.emplace_back("client_secret", creds->secret);
  return internal::DoTokenRequest(ctx, CurrentSettings().endpoints.microsoft_token_url, form, IsMicrosoftRevocation);
}

Result<std::string> MicrosoftMailboxAddress(const Context& ctx, const std::string& access_token) {
  const char* what = "graph /me";
  auto doc = GetIdentity(ctx, CurrentSettings().endpoints.graph_me_url + "?$select=mail,userPrincipalName",
                         access_token, what);
  if (!doc) return Fail(doc.error());
  std::string mail, upn;
  if (Error e = ReadString(*doc, "mail", &mail)) return Fail(Wrap("decode graph /me", e));
  // Both members are read before one is chosen, so a userPrincipalName of the wrong type fails the
  // lookup even when mail is usable.
  if (Error e = ReadString(*doc, "userPrincipalName", &upn)) return Fail(Wrap("decode graph /me", e));
  // A mail value without "@" is refused, not replaced by the principal name.
  std::string value(TrimSpace(mail));
  // Graph returns null for mail on accounts without one; that reads as "", as does a value of only
  // spaces, and the principal name is used.
  if (value.empty()) value = std::string(TrimSpace(upn));
  return MailboxFrom(value, what);
}

Result<std::string> GoogleMailboxAddress(const Context& ctx, const std::string& access_token) {
  const char* what = "gmail profile";
  auto doc = GetIdentity(ctx, CurrentSettings().endpoints.google_profile_url, access_token, what);
  if (!doc) return Fail(doc.error());
  std::string address;
  if (Error e = ReadString(*doc, "emailAddress", &address)) return Fail(Wrap("decode gmail profile", e));
  // A missing emailAddress arrives here as "" and is refused, so a successful result is never
  // empty.
  return MailboxFrom(address, what);
}

}  // namespace kestiva::oauth
