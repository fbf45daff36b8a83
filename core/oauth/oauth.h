// OAuth 2.0 sign-in and token grants for Google and the Microsoft identity
// platform, shared by both programs.
//
// What lives here: where the client credentials come from (settings with
// built-in defaults, an installed override, the environment and a vetted
// `.env` file), the PKCE pair and CSRF state, the loopback-redirect sign-in
// that opens the user's browser and waits for the provider to call back on
// 127.0.0.1, the authorisation-code and refresh-token grants with their
// error classification (a dead refresh token wraps ErrRefreshTokenRevoked),
// and the read of the signed-in mailbox address (Gmail profile, Graph /me).
//
// The hub uses only the credential resolution, the refresh grants and the
// push topic; it never runs a loopback sign-in.
//
// Every host is a setting (Settings::endpoints) so that tests point the
// whole package at a loopback fake. Outbound requests still go through the
// HTTP client's address guard; tests allow loopback with
// netguard::SetAllowPrivateForTesting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::oauth {

// The decoded answer of a token endpoint. Unknown keys are ignored.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;  // may be empty on a refresh answer
  int64_t ExpiresIn = 0;     // seconds
  std::string TokenType;
  std::string Scope;

  // Absolute end of the access token: now plus ExpiresIn, or plus 55 minutes
  // when the provider reported no positive lifetime.
  TimePoint Expiry(TimePoint now) const;
};

struct PKCEPair {
  std::string Verifier;   // base64url of the random bytes (64 bytes: 86 characters)
  std::string Challenge;  // 43 characters, base64url of SHA-256(verifier)
};

// The refresh token (or code) can no longer be used: the user must sign in
// again. Token requests wrap it; test with Is(err, ErrRefreshTokenRevoked).
extern const Error ErrRefreshTokenRevoked;  // "oauth refresh token revoked"

// Where each provider's endpoints are. The defaults are the public hosts.
struct Endpoints {
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  // The Gmail profile of the signed-in user ("emailAddress").
  std::string google_profile_url = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  std::string microsoft_auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string microsoft_token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  // Graph's /me; the query "?$select=mail,userPrincipalName" is appended.
  std::string graph_me_url = "https://graph.microsoft.com/v1.0/me";
};

// Built-in values of the desktop build. The hub replaces them with empty
// strings (Settings::HubDefaults) and relies on its environment.
extern const char kDefaultGoogleClientID[];
extern const char kDefaultGoogleClientSecret[];
extern const char kDefaultMicrosoftClientID[];
extern const char kDefaultGmailPushTopic[];

// The package's settings. Each built-in client id and secret is a setting
// whose default is the built-in value, so a build or a test can replace it
// without a rebuild of this package.
struct Settings {
  std::string GoogleClientID = kDefaultGoogleClientID;
  std::string GoogleClientSecret = kDefaultGoogleClientSecret;
  std::string MicrosoftClientID = kDefaultMicrosoftClientID;
  std::string MicrosoftClientSecret;  // empty: none is sent
  std::string GmailPushTopic;         // build-time topic; empty: the default below
  std::string DefaultGmailPushTopic = kDefaultGmailPushTopic;
  Endpoints endpoints;
  // How long a loopback sign-in waits for the browser's callback.
  Duration sign_in_timeout = std::chrono::minutes(3);
  // Overall limit of one token request and of one identity read.
  Duration token_request_timeout = std::chrono::seconds(30);
  Duration identity_timeout = std::chrono::seconds(20);

  // The hub's build: no built-in client credentials.
  static Settings HubDefaults();
};

// Replaces the process's settings; safe from any thread, seen by the next
// call. Usually called once at start-up.
void SetSettings(Settings s);
Settings CurrentSettings();

// ---- Client credentials.

struct ClientPair {
  std::string id;
  std::string secret;
};

// Answers (pair, ok). The desktop installs one that reads the app settings
// "oauth.google.client_id" and "oauth.google.client_secret".
using CredentialOverride = std::function<std::optional<ClientPair>()>;
// Empty function: none installed.
void SetGoogleCredentialOverride(CredentialOverride fn);
void SetMicrosoftCredentialOverride(CredentialOverride fn);

// The resolved Google pair (override, then environment or `.env`, then the
// settings); fails with the "not configured" sentence when either half is
// still empty, and never returns half a pair.
Result<ClientPair> GoogleClientCredentials();
// The resolved Microsoft pair; only the id is required.
Result<ClientPair> MicrosoftClientCredentials();

// The Pub/Sub topic Gmail push notifications go to.
std::string ResolvedGmailPushTopic();
// False only when KESTIVA_CALENDAR_WRITE is "0", "no", "off" or "false"
// (trimmed, any case); read afresh on each call.
bool CalendarWriteEnabled();

// ---- The `.env` file.
//
// Only files owned by the user and not writable by group or others are
// read, and only the keys of this package are taken from them
// (KESTIVA_GOOGLE_CLIENT_ID, KESTIVA_GOOGLE_CLIENT_SECRET,
// KESTIVA_MICROSOFT_CLIENT_ID, KESTIVA_MICROSOFT_CLIENT_SECRET,
// KESTIVA_GMAIL_PUSH_TOPIC, KESTIVA_CALENDAR_WRITE). The values are kept
// inside the process rather than written to its environment; a variable
// present in the real environment (even empty) wins.

struct DotenvSearch {
  std::string explicit_path;  // KESTIVA_DOTENV_PATH
  std::string working_dir;
  std::string config_home;  // XDG_CONFIG_HOME or ~/.config
  std::string home;
};
// The search inputs of this process.
DotenvSearch DotenvSearchFromEnvironment();
// The first acceptable `.env` along the search, or "" for none.
std::string FindDotenv(const DotenvSearch& search);
// Parses one file: the OAuth keys it sets, in file order. Empty when the
// file is not acceptable (owner, mode) or cannot be opened.
std::vector<std::pair<std::string, std::string>> LoadDotenvFile(const std::string& path);
// The value of an OAuth variable: the real environment first, then the
// `.env` file (found and loaded once per process).
std::optional<std::string> LookupVariable(const std::string& name);
// Forgets the loaded `.env` so the next lookup searches again (tests).
void ResetDotenvForTesting();

// ---- PKCE, state and authorisation URLs.

// A verifier of `random_bytes` random bytes (RFC 7636 allows 32 to 96).
Result<PKCEPair> NewPKCEPair(size_t random_bytes = 64);
Result<std::string> RandomState();
// Form encoding as a browser would send it: keys sorted, values escaped,
// blanks as "+".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& form);

std::string BuildAuthURL(const std::string& redirect_uri, const std::string& state, const std::string& challenge,
                         const std::string& login_hint);
std::string BuildMicrosoftAuthURL(const std::string& redirect_uri, const std::string& state,
                                  const std::string& challenge, const std::string& login_hint);

// Scope lists, joined by single blanks.
std::string GoogleScopes();
std::string MicrosoftMailScopes();
std::string MicrosoftCalendarWriteScopes();

// ---- Token grants.

Result<TokenResponse> ExchangeCode(const Context& ctx, const std::string& code, const std::string& redirect_uri,
                                   const std::string& verifier);
Result<TokenResponse> ExchangeCodeWithClient(const Context& ctx, const std::string& client_id,
                                             const std::string& client_secret, const std::string& code,
                                             const std::string& redirect_uri, const std::string& verifier);
Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& refresh_token);

Result<TokenResponse> ExchangeMicrosoftCode(const Context& ctx, const std::string& code, const std::string& verifier,
                                            const std::string& redirect_uri);
// scoped: send the scope list (calendar-write set or mail set); without it
// the server issues whatever the user granted.
Result<TokenResponse> RefreshMicrosoftAccessTokenScoped(const Context& ctx, const std::string& refresh_token,
                                                        bool scoped);

// True when a Microsoft token error means the stored sign-in is dead.
bool IsMicrosoftRevocation(std::string_view error_code, std::string_view description);
// True when the error says a requested scope was never consented to.
bool IsMicrosoftConsentMissing(const Error& err);

// ---- Identity of the signed-in user.

// Graph /me: "mail", else "userPrincipalName", lower-cased; refuses a value
// without "@".
Result<std::string> MicrosoftMailboxAddress(const Context& ctx, const std::string& access_token);
// Gmail profile: "emailAddress", lower-cased; refuses a value without "@".
Result<std::string> GoogleMailboxAddress(const Context& ctx, const std::string& access_token);

// ---- Loopback sign-in.

// Hands the authorisation URL to the user's browser. The desktop passes one
// that runs its URL opener (xdg-open); tests pass one that plays the browser.
using BrowserOpener = std::function<Error(const std::string& url)>;

using URLBuilder = std::function<std::string(const std::string& redirect_uri, const std::string& state,
                                             const std::string& challenge, const std::string& login_hint)>;
using CodeExchanger = std::function<Result<TokenResponse>(
    const Context& ctx, const std::string& code, const std::string& redirect_uri, const std::string& verifier)>;

// The provider-neutral flow: credential check, a listener on
// 127.0.0.1:0 with one "/callback" route, the browser, then the first of
// the callback's outcome, the sign-in time-out and the end of ctx. The
// listener is closed when this returns.
Result<TokenResponse> RunLoopbackFlowWith(const Context& ctx, const std::string& login_hint,
                                          const std::function<Error()>& credential_check, const URLBuilder& build_url,
                                          const CodeExchanger& exchange, const BrowserOpener& open_browser);

// Google sign-in.
Result<TokenResponse> RunLoopbackFlow(const Context& ctx, const std::string& login_hint,
                                      const BrowserOpener& open_browser);
// Microsoft sign-in.
Result<TokenResponse> RunMicrosoftLoopbackFlow(const Context& ctx, const std::string& login_hint,
                                               const BrowserOpener& open_browser);

// A sign-in and the mailbox it signed in, for the account service.
struct SignIn {
  TokenResponse tokens;
  std::string address;  // lower-cased; read with the new access token
};
// Runs the sign-in and reads the signed-in address. A failed identity read
// fails the whole sign-in: the caller never stores tokens it cannot name.
Result<SignIn> SignInGoogle(const Context& ctx, const std::string& login_hint, const BrowserOpener& open_browser);
Result<SignIn> SignInMicrosoft(const Context& ctx, const std::string& login_hint, const BrowserOpener& open_browser);

}  // namespace kestiva::oauth
