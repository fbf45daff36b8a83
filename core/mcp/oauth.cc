// OAuth discovery, registration, PKCE, the authorization URL, the
// loopback receiver and the token endpoint; see oauth.h.
//
// Metadata documents and token answers come from servers we do not
// control: bodies are read up to 1 MiB (a longer one is cut and fails to
// decode), decoding never throws, and peer texts that reach our errors are
// made valid UTF-8 and cut.
#include "core/mcp/oauth.h"

#include <mutex>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mcp/internal.h"
#include "core/mcp/mcp.h"
#include "core/mcp/urls.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"
#include "core/oauth/oauth.h"

namespace kestiva::mcp {

using internal::Member;
using internal::PeerText;

// These three values are meant for comparison with Is. ErrNoRegistrationEndpoint is returned as it
// stands, while the two mismatch values are the cause beneath a longer text that names the address
// and both sides of the disagreement.
const Error ErrNoRegistrationEndpoint = Error::New("mcp: authorization server has no registration endpoint");
const Error ErrResourceMismatch = Error::New("mcp: the protected-resource metadata is for another server");
const Error ErrIssuerMismatch = Error::New("mcp: the authorization-server metadata names another issuer");

namespace {

// A private signal from the chunk callback in Fetch to stop reading. Fetch recognises it and turns
// it into a normal result, so callers never see it.
const Error kStopRead = Error::New("mcp: document too large");
// How a token without an expiry is written by EncodeToken. DecodeToken maps the same text back to
// TimePoint{}, so the two must keep using one constant.
const char kZeroTime[] = "0001-01-01T00:00:00Z";

// What Fetch hands back. The status stays 0 until a response head has been seen, and the body
// never holds more than the caller's limit.
struct Fetched {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// One request whose body is read up to `limit` bytes; the rest is never
// read.
Result<Fetched> Fetch(const Context& ctx, const net::Client* http, net::Request req, size_t limit) {
  // Declared outside the if block because http may point into it until Do has returned.
  std::optional<net::Client> own;
  if (!http) {
    own.emplace(GuardedHTTPClient(kOAuthExchangeTimeout));
    http = &*own;
  }
  Fetched f;
  // Status and headers are copied as soon as they arrive: when on_chunk stops the read, Do returns
  // an error and there is no response object to take them from.
  req.on_head = [&f](const net::Response& head) {
    f.status = head.status;
    f.headers = head.headers;
    return Error();
  };
  req.on_chunk = [&f, limit](std::string_view chunk) {
    // The body never grows past limit, so this subtraction cannot wrap. With a limit of 65536,
    // 65000 bytes held and a chunk of 1000, room is 536: that many bytes are kept and the read
    // stops. A chunk that exactly fills the room is accepted whole.
    size_t room = limit - f.body.size();
    if (chunk.size() > room) {
      f.body.append(chunk.substr(0, room));
      return kStopRead;
    }
    f.body.append(chunk);
    return Error();
  };
  auto resp = http->Do(ctx, std::move(req));
  if (!resp) {
    // Hitting the limit counts as a successful fetch with a cut body. Callers that parse the body
    // find the cut when decoding fails; the 401 probe needs only the status and headers.
    if (Is(resp.error(), kStopRead)) return f;
    return Fail(resp.error());
  }
  if (f.status == 0) {  // a redirect, which is never followed
    f.status = resp->status;
    f.headers = resp->headers;
  }
  return f;
}

// Missing and null both give an empty list without an error, whereas one element that is not a
// string discards the whole list. err is set on failure and never cleared, so a caller can decode
// several fields with one Error and test it once at the end; the last failure is the one reported.
std::vector<std::string> TextList(const Json& obj, std::string_view name, Error* err) {
  std::vector<std::string> out;
  const Json* v = Member(obj, name);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    *err = Error::New("cannot decode " + std::string(name) + " as a list of strings");
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      *err = Error::New("cannot decode " + std::string(name) + " as a list of strings");
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Follows the same err convention as TextList. A missing field, a null and an empty string all
// come back as "", so callers that require a field test for emptiness.
std::string Text(const Json& obj, std::string_view name, Error* err) {
  const Json* v = Member(obj, name);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    *err = Error::New("cannot decode " + std::string(name) + " as a string");
    return "";
  }
  return v->get<std::string>();
}

// GET a JSON document; the error texts of the getJSON steps.
Result<Json> GetJSON(const Context& ctx, const net::Client* http, const std::string& url) {
  // Checked here, before any request, because some addresses come from a server's challenge header
  // and not from our own construction.
  if (Error e = CheckSecureURL(url, "metadata address")) return Fail(e);
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto f = Fetch(ctx, http, std::move(req), kMaxDocumentBytes);
  if (!f) return Fail(Wrap("mcp: get " + url, f.error()));
  // Redirects are not followed by the default client, so a 3xx ends here as a failure like any
  // other status outside 200 to 299.
  if (f->status < 200 || f->status >= 300) {
    return Fail(Error::New("mcp: get " + url + ": http " + std::to_string(f->status)));
  }
  auto j = ParseJSON(f->body);
  if (!j) return Fail(Wrap("mcp: decode " + url, j.error()));
  if (!j->is_object()) return Fail(Error::New("mcp: decode " + url + ": not a JSON object"));
  return std::move(*j);
}

// Only a field of the wrong type fails the decoding. Absent fields come out empty, and
// DiscoverProtectedResource decides which of those it can accept.
Result<ProtectedResourceMetadata> DecodePRM(const Json& j, const std::string& url) {
  Error err;
  ProtectedResourceMetadata m;
  m.Resource = Text(j, "resource", &err);
  m.AuthorizationServers = TextList(j, "authorization_servers", &err);
  m.ScopesSupported = TextList(j, "scopes_supported", &err);
  if (err) return Fail(Wrap("mcp: decode " + url, err));
  return m;
}

// As with DecodePRM, absent fields are left empty. DiscoverAuthServer insists on the token
// endpoint and the issuer, and RegisterClient on the registration endpoint.
Result<AuthServerMetadata> DecodeASM(const Json& j, const std::string& url) {
  Error err;
  AuthServerMetadata m;
  m.Issuer = Text(j, "issuer", &err);
  m.AuthorizationEndpoint = Text(j, "authorization_endpoint", &err);
  m.TokenEndpoint = Text(j, "token_endpoint", &err);
  m.RegistrationEndpoint = Text(j, "registration_endpoint", &err);
  m.ScopesSupported = TextList(j, "scopes_supported", &err);
  if (err) return Fail(Wrap("mcp: decode " + url, err));
  return m;
}

// A path of "/" becomes "", which lets callers treat a bare origin with and without its slash
// alike.
std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// scheme://host[:port], lower-cased, with the default port left out.
std::string CanonicalOrigin(const URLParts& p) {
  std::string host = ToLowerASCII(p.host);
  if ((p.scheme == "https" && host.ends_with(":443")) || (p.scheme == "http" && host.ends_with(":80"))) {
    // The test above has shown that the host ends in a port, so the last colon is the port's and
    // any earlier ones are kept.
    host.resize(host.rfind(':'));
  }
  return p.scheme + "://" + host;
}

// A resource stands for the endpoint when it has the endpoint's origin and
// its path is the endpoint's path or a whole-segment prefix of it
// (RFC 8707 lets a resource cover the server's paths below it).
bool ResourceCovers(const std::string& resource, const std::string& endpoint) {
  auto r = SplitURL(resource);
  auto e = SplitURL(endpoint);
  // An address that cannot be parsed covers nothing, and neither does a resource with a query.
  if (!r || !e || r->has_query) return false;
  if (CanonicalOrigin(*r) != CanonicalOrigin(*e)) return false;
  std::string rp = StripTrailingSlashes(r->path);
  std::string ep = StripTrailingSlashes(e->path);
  // A resource without a path covers the whole origin.
  if (rp.empty() || rp == ep) return true;
  // The character after the prefix must be a slash, so "/mcp" covers "/mcp/v1" but not "/mcp2".
  // The size test comes first and keeps the index ep[rp.size()] inside the string.
  return ep.size() > rp.size() && ep.starts_with(rp) && ep[rp.size()] == '/';
}

// The metadata address from a 401 to an unauthenticated initialize.
std::string ProbeResourceMetadataURL(const Context& ctx, const net::Client* http, const std::string& endpoint,
                                     const std::string& origin) {
  // Every failure in this probe returns "", which the caller takes as having no further address to
  // try.
  if (CheckSecureURL(endpoint, "endpoint")) return "";
  net::Request req;
  req.method = "POST";
  req.url = endpoint;
  // The id can be fixed at 1 because the answer's body is never parsed; the request only has to
  // provoke the challenge.
  req.body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Kestiva","version":""}}})";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  auto f = Fetch(ctx, http, std::move(req), 64 * 1024);
  if (!f || f->status != 401) return "";
  std::string value = AuthServerFromChallenge(f->headers.Get("WWW-Authenticate"));
  if (value.empty()) return "";
  if (value.front() == '/') return origin + value;
  return value;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  return oauth::FormEncode(fields);
}

// A failure here only means that the body is not an OAuth error object. Callers then fall back to
// an error built from the HTTP status and the start of the body.
Result<OAuthError> ParseOAuthError(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return Fail(Error::New("not an oauth error"));
  Error err;
  OAuthError e;
  e.Code = Text(*j, "error", &err);
  e.Description = Text(*j, "error_description", &err);
  // The code is required and the description is optional, but a description of the wrong type also
  // disqualifies the body.
  if (err || e.Code.empty()) return Fail(Error::New("not an oauth error"));
  // Both texts come from the peer and end up in our error messages, so they are cut here, before
  // the OAuthError is handed out.
  e.Code = PeerText(e.Code, 256);
  e.Description = PeerText(e.Description, 1024);
  return e;
}

// Fills whatever the answer holds and reports wrong types through err. The caller must test err
// and the access token before using the result.
OAuthToken TokenFromResponse(const Json& j, const std::string& previous_refresh, TimePoint now, Error* err) {
  OAuthToken t;
  t.AccessToken = Text(j, "access_token", err);
  t.RefreshToken = Text(j, "refresh_token", err);
  t.TokenType = Text(j, "token_type", err);
  t.Scope = Text(j, "scope", err);
  // A server may leave the refresh token out of a refresh answer, meaning that the old one stays
  // valid. Without this line the first such answer would lose it and the user would have to
  // authorise again.
  if (t.RefreshToken.empty()) t.RefreshToken = previous_refresh;
  int64_t expires_in = 0;
  if (const Json* v = Member(j, "expires_in"); v && !v->is_null()) {
    // Only a JSON integer is accepted: 3600 passes, while "3600" and 3600.0 are decoding errors.
    if (!v->is_number_integer()) {
      *err = Error::New("cannot decode expires_in as an integer");
    } else {
      expires_in = v->get<int64_t>();
    }
  }
  // The relative lifetime becomes an absolute time: 3600 received at 12:00 gives 13:00. When it is
  // absent, zero or negative, Expiry stays TimePoint{}, which Expired reads as no known expiry.
  if (expires_in >= 1) t.Expiry = now + std::chrono::seconds(expires_in);
  return t;
}

// The shared path of ExchangeCode and RefreshToken, which differ only in their form fields and in
// previous_refresh.
Result<OAuthToken> PostToken(const Context& ctx, const net::Client* http, const std::string& token_endpoint,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::string& previous_refresh, TimePoint now) {
  // The form carries codes, refresh tokens and perhaps a client secret, so the address is checked
  // before the request is built.
  if (Error e = CheckSecureURL(token_endpoint, "token endpoint")) return Fail(e);
  net::Request req;
  req.method = "POST";
  req.url = token_endpoint;
  req.body = FormBody(fields);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  auto f = Fetch(ctx, http, std::move(req), kMaxDocumentBytes);
  if (!f) return Fail(Wrap("mcp: token request", f.error()));
  if (f->status >= 200 && f->status < 300) {
    auto j = ParseJSON(f->body);
    if (!j) return Fail(Wrap("mcp: decode token response", j.error()));
    if (!j->is_object()) return Fail(Error::New("mcp: decode token response: not a JSON object"));
    Error err;
    OAuthToken t = TokenFromResponse(*j, previous_refresh, now, &err);
    if (err) return Fail(Wrap("mcp: decode token response", err));
    if (t.AccessToken.empty()) return Fail(Error::New("mcp: token response has no access_token"));
    return t;
  }
  // A well-formed OAuth error is returned with its OAuthError as payload, so a caller can tell
  // cases such as "invalid_grant" apart without reading the text.
  if (auto oe = ParseOAuthError(f->body)) return Fail(oe->AsError());
  return Fail(Error::New("mcp: token request: http " + std::to_string(f->status) + ": " +
                         PeerText(TrimSpace(f->body), 512)));
}

}  // namespace

// ---- Tokens.

bool OAuthToken::Expired(TimePoint now) const {
  // An unset expiry must be handled first: compared as a time, TimePoint{} would make the token
  // look long expired.
  if (Expiry == TimePoint{}) return false;
  // The token counts as expired from kExpiryLeeway before its real end, that instant included, so
  // that it is renewed before the server starts to refuse it.
  return now >= Expiry - kExpiryLeeway;
}

bool OAuthToken::Valid(TimePoint now) const { return !AccessToken.empty() && !Expired(now); }

std::string EncodeToken(const OAuthToken& t) {
  OrderedJson j;
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["token_type"] = t.TokenType;
  j["scope"] = t.Scope;
  // TimePoint{} is written as the fixed zero time, so the field is always present and DecodeToken
  // can restore the unset state.
  j["expiry"] = t.Expiry == TimePoint{} ? std::string(kZeroTime) : FormatRFC3339(t.Expiry, true);
  return DumpJSON(j);
}

// The inverse of EncodeToken. Missing fields are tolerated and come out empty, so a decoded token
// may still fail Valid.
Result<OAuthToken> DecodeToken(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("a token is a JSON object"));
  Error err;
  OAuthToken t;
  t.AccessToken = Text(*j, "access_token", &err);
  t.RefreshToken = Text(*j, "refresh_token", &err);
  t.TokenType = Text(*j, "token_type", &err);
  t.Scope = Text(*j, "scope", &err);
  std::string expiry = Text(*j, "expiry", &err);
  if (err) return Fail(err);
  // An empty expiry and the zero time both leave Expiry unset; neither is parsed as a date.
  if (!expiry.empty() && expiry != kZeroTime) {
    auto when = ParseRFC3339(expiry);
    if (!when) return Fail(Wrap("expiry", when.error()));
    t.Expiry = *when;
  }
  return t;
}

std::string OAuthError::Text() const {
  if (Description.empty()) return "mcp: oauth error " + Quote(Code);
  return "mcp: oauth error " + Quote(Code) + ": " + Description;
}

// The whole object travels as the payload, which keeps Code and Description available separately
// from the text.
Error OAuthError::AsError() const { return Error::WithPayload(Text(), *this); }

// ---- Discovery.

std::string AuthServerFromChallenge(std::string_view h) {
  size_t from = 0;
  for (;;) {
    size_t at = h.find("resource_metadata", from);
    if (at == std::string_view::npos) return "";
    size_t i = at + std::string_view("resource_metadata").size();
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
    if (i < h.size() && h[i] == '=') {
      ++i;
      while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
      std::string_view rest = h.substr(i);
      if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        // A quoted value runs to the next quote, or to the end of the header when none follows.
        // Backslash escapes are not interpreted.
        size_t q = rest.find('"');
        return std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
      }
      // An unquoted value ends at the first space, comma or tab.
      size_t end = rest.find_first_of(" ,\t");
      return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
    }
    // The name was found without an equals sign after it, for example as the start of
    // "resource_metadata_x". Moving one past the match guarantees progress and lets a later, real
    // parameter be found.
    from = at + 1;
  }
}

Result<ProtectedResourceMetadata> DiscoverProtectedResource(const Context& ctx, const net::Client* http,
                                                            const std::string& endpoint) {
  auto u = SplitURL(endpoint);
  if (!u) return Fail(Wrap("mcp: parse endpoint", u.error()));
  if (u->scheme.empty() || u->host.empty()) {
    return Fail(Error::New("mcp: endpoint " + Quote(endpoint) + " missing scheme or host"));
  }
  std::string origin = u->scheme + "://" + u->host;
  std::string path = StripTrailingSlashes(u->path);
  std::vector<std::string> candidates;
  if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
  candidates.push_back(origin + "/.well-known/oauth-protected-resource");

  Error mismatch;
  // Fetches and judges one address. Every failure gives nullopt so that the next address is tried;
  // only a document for another resource is remembered, in mismatch.
  auto judge = [&](const std::string& url) -> std::optional<ProtectedResourceMetadata> {
    auto j = GetJSON(ctx, http, url);
    if (!j) return std::nullopt;
    auto m = DecodePRM(*j, url);
    if (!m || m->AuthorizationServers.empty()) return std::nullopt;
    // A document that names no resource is taken to describe the endpoint it was looked up for, so
    // later steps have a resource value to send.
    if (m->Resource.empty()) {
      m->Resource = endpoint;
    } else if (!ResourceCovers(m->Resource, endpoint)) {
      mismatch = Error::WithCause("mcp: the protected-resource metadata at " + url + " is for " +
                                      Quote(PeerText(m->Resource, 256)) + ", not " + Quote(endpoint),
                                  ErrResourceMismatch);
      return std::nullopt;
    }
    return std::move(*m);
  };
  for (const auto& c : candidates) {
    if (auto m = judge(c)) return *m;
  }
  // The probe sends a POST to the server itself, so it runs only after the well-known addresses
  // have given nothing usable.
  std::string probed = ProbeResourceMetadataURL(ctx, http, endpoint, origin);
  if (!probed.empty()) {
    if (auto m = judge(probed)) return *m;
  }
  // A mismatch is reported in preference to the general text, because it tells the user that
  // metadata was found but belongs elsewhere.
  if (mismatch) return Fail(mismatch);
  return Fail(Error::New("mcp: no protected-resource metadata for " + endpoint +
                         " (tried the path and root well-known and the 401 challenge)"));
}

Result<AuthServerMetadata> DiscoverAuthServer(const Context& ctx, const net::Client* http,
                                              const std::string& issuer) {
  std::string base = StripTrailingSlashes(issuer);
  std::vector<std::string> candidates = {base + "/.well-known/oauth-authorization-server",
                                         base + "/.well-known/openid-configuration"};
  if (auto u = SplitURL(base); u && !u->host.empty()) {
    std::string path = StripTrailingSlashes(u->path);
    if (!path.empty()) {
      std::string origin = u->scheme + "://" + u->host;
      candidates.push_back(origin + "/.well-known/oauth-authorization-server" + path);
      candidates.push_back(origin + "/.well-known/openid-configuration" + path);
      candidates.push_back(origin + "/.well-known/oauth-authorization-server");
      candidates.push_back(origin + "/.well-known/openid-configuration");
    }
  }
  // Every way of rejecting a candidate sets last, and the list is never empty, so a real error is
  // available whenever the loop ends without a return.
  Error last, mismatch;
  for (const auto& url : candidates) {
    auto j = GetJSON(ctx, http, url);
    if (!j) {
      last = j.error();
      continue;
    }
    auto m = DecodeASM(*j, url);
    if (!m) {
      last = m.error();
      continue;
    }
    if (m->TokenEndpoint.empty()) {
      last = Error::New("mcp: " + url + " has no token_endpoint");
      continue;
    }
    // A document that names no issuer, or another one, could send the
    // user's code to a server that is not the one the resource trusts.
    if (m->Issuer != issuer) {
      mismatch = last = Error::WithCause("mcp: " + url + " names the issuer " + Quote(PeerText(m->Issuer, 256)) + ", not " +
                                  Quote(issuer),
                              ErrIssuerMismatch);
      continue;
    }
    return *m;
  }
  // A document that named the wrong issuer says more than the addresses
  // tried after it.
  return Fail(mismatch ? mismatch : last);
}

// ---- Registration.

Result<ClientRegistration> RegisterClient(const Context& ctx, const net::Client* http, const std::string& redirect_uri,
                                          const std::string& client_name, const AuthServerMetadata& md) {
  if (md.RegistrationEndpoint.empty()) return Fail(ErrNoRegistrationEndpoint);
  if (Error e = CheckSecureURL(md.RegistrationEndpoint, "registration endpoint")) return Fail(e);
  // The client registers as a public one: the method "none" means that it does not authenticate
  // with a secret at the token endpoint, and the PKCE verifier ties the code to this client
  // instead.
  Json body = {{"client_name", client_name},
               {"grant_types", {"authorization_code", "refresh_token"}},
               {"redirect_uris", {redirect_uri}},
               {"response_types", {"code"}},
               {"token_endpoint_auth_method", "none"}};
  net::Request req;
  req.method = "POST";
  req.url = md.RegistrationEndpoint;
  req.body = DumpJSON(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  auto f = Fetch(ctx, http, std::move(req), kMaxDocumentBytes);
  if (!f) return Fail(Wrap("mcp: register client", f.error()));
  if (f->status >= 200 && f->status < 300) {
    auto j = ParseJSON(f->body);
    if (!j) return Fail(Wrap("mcp: decode registration response", j.error()));
    if (!j->is_object()) return Fail(Error::New("mcp: decode registration response: not a JSON object"));
    Error err;
    ClientRegistration r;
    r.client_id = Text(*j, "client_id", &err);
    // A secret is optional. When it is empty, ExchangeCode and RefreshToken leave the field out of
    // their forms.
    r.client_secret = Text(*j, "client_secret", &err);
    if (err) return Fail(Wrap("mcp: decode registration response", err));
    if (r.client_id.empty()) return Fail(Error::New("mcp: registration response has no client_id"));
    return r;
  }
  if (auto oe = ParseOAuthError(f->body)) return Fail(oe->AsError());
  return Fail(Error::New("mcp: register client: http " + std::to_string(f->status) + ": " +
                         PeerText(TrimSpace(f->body), 512)));
}

// ---- PKCE, state, authorization URL.

Result<PKCE> GeneratePKCE() {
  // The challenge goes into AuthorizeURL and the verifier into ExchangeCode. Both must come from
  // the same pair, or the server rejects the code.
  auto p = oauth::NewPKCEPair(32);
  if (!p) return Fail(Wrap("mcp: pkce random", p.error()));
  return PKCE{p->Verifier, p->Challenge};
}

Result<std::string> RandomState() {
  // The same value must be given to CallbackServer::Start and to AuthorizeURL, since the receiver
  // ignores callbacks that carry any other state.
  auto s = oauth::RandomState();
  if (!s) return Fail(Wrap("mcp: state random", s.error()));
  return *s;
}

std::string AuthorizeURL(const std::string& client_id, const std::string& redirect_uri, const std::string& resource,
                         const std::vector<std::string>& scopes, const AuthServerMetadata& md,
                         const std::string& state, const std::string& code_challenge) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"response_type", "code"}, {"client_id", client_id},          {"redirect_uri", redirect_uri},
      {"state", state},          {"code_challenge", code_challenge}, {"code_challenge_method", "S256"}};
  if (!scopes.empty()) {
    std::string joined;
    // Scopes form one space-separated parameter: "read" and "write" become "read write" before
    // encoding.
    for (size_t i = 0; i < scopes.size(); ++i) joined += (i ? " " : "") + scopes[i];
    q.emplace_back("scope", joined);
  }
  if (!resource.empty()) q.emplace_back("resource", resource);
  const std::string& ep = md.AuthorizationEndpoint;
  return ep + (ep.find('?') == std::string::npos ? "?" : "&") + oauth::FormEncode(q);
}

// ---- Token endpoint.

Result<OAuthToken> ExchangeCode(const Context& ctx, const net::Client* http, const std::string& client_id,
                                const std::string& client_secret, const std::string& code,
                                const AuthServerMetadata& md, const std::string& verifier,
                                const std::string& redirect_uri, const std::string& resource, TimePoint now) {
  // redirect_uri must be the string that was sent in the authorization URL, because the server
  // compares the two.
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", code},
                                                           {"redirect_uri", redirect_uri},
                                                           {"client_id", client_id},
                                                           {"code_verifier", verifier}};
  if (!resource.empty()) form.emplace_back("resource", resource);
  if (!client_secret.empty()) form.emplace_back("client_secret", client_secret);
  // A first exchange has no earlier refresh token to fall back on, hence the empty string.
  return PostToken(ctx, http, md.TokenEndpoint, form, "", now);
}

Result<OAuthToken> RefreshToken(const Context& ctx, const net::Client* http, const std::string& client_id,
                                const std::string& client_secret, const std::string& refresh_token,
                                const AuthServerMetadata& md, const std::string& resource, TimePoint now) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}};
  if (!resource.empty()) form.emplace_back("resource", resource);
  if (!client_secret.empty()) form.emplace_back("client_secret", client_secret);
  // The current refresh token is passed a second time so that it survives an answer that brings no
  // new one.
  return PostToken(ctx, http, md.TokenEndpoint, form, refresh_token, now);
}

// ---- Loopback receiver.

struct CallbackServer::Impl {
  // Set before the server starts and not changed afterwards, so handler threads read it without
  // the lock.
  std::string expected_state;
  std::mutex mu;  // guards result
  std::optional<CallbackResult> result;
  // Wakes Wait once a result is stored. Its capacity of one lets the handler signal even when
  // nobody is waiting yet.
  Channel<int> decided{1};
  std::unique_ptr<net::HttpServer> server;
};

namespace {

// The page holds only fixed text. Nothing from the request is echoed, so nothing needs HTML
// escaping.
void WritePage(net::ResponseWriter& w, bool ok) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(ok ? 200 : 400);
  Ignore(w.Write(std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestiva</title></head><body><p>") +
                 (ok ? "Connected. You can close this window." : "Authorization failed. You can close this window.") +
                 "</p></body></html>\n"));
}

}  // namespace

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(const std::string& expected_state) {
  auto impl = std::make_shared<Impl>();
  impl->expected_state = expected_state;
  // Impl owns the server, which holds the handler. A shared pointer in the handler would close
  // that circle and keep Impl alive for good.
  std::weak_ptr<Impl> weak = impl;
  net::HttpServerOptions opts;
  // Listens on the loopback address only, with port 0 so that the system picks a free port; the
  // actual number is read back for redirect_uri_ after the start.
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.max_body_bytes = 64 * 1024;
  opts.log_prefix = "mcp: callback: ";
  auto handler = [weak](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path != "/callback") return net::NotFound(r, w);
    // The locked pointer keeps Impl alive until this request has been answered.
    auto impl = weak.lock();
    if (!impl) return WritePage(w, false);
    std::string state = r.query.Get("state");
    // Only the flow's own state decides; a stray or forged callback (from
    // any local process or web page) gets the failure page and the flow
    // keeps waiting.
    if (state != impl->expected_state) return WritePage(w, false);
    CallbackResult res;
    res.State = state;
    std::string error = r.query.Get("error");
    std::string code = r.query.Get("code");
    // An error parameter outweighs a code, so a callback that carries both is a failure.
    if (!error.empty()) {
      res.Err = OAuthError{PeerText(error, 256), PeerText(r.query.Get("error_description"), 1024)}.AsError();
    } else if (code.empty()) {
      res.Err = Error::New("mcp: callback missing code");
    } else {
      res.Code = code;
    }
    bool first = false;
    {
      std::lock_guard lk(impl->mu);
      // The first callback with the right state decides. A repeat, such as a page reload, still
      // gets a page for its own parameters but cannot replace the stored result.
      if (!impl->result) {
        impl->result = res;
        first = true;
      }
    }
    // The page is written before the signal, because the woken caller may shut the server down at
    // once.
    WritePage(w, !res.Err);
    if (first) impl->decided.TrySend(1);
  };
  auto server = net::HttpServer::Start(opts, handler);
  if (!server) return Fail(Wrap("mcp: callback listen", server.error()));
  std::unique_ptr<CallbackServer> cs(new CallbackServer());
  cs->redirect_uri_ = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/callback";
  impl->server = std::move(*server);
  cs->impl_ = impl;
  return cs;
}

// An explicit Shutdown beforehand is fine: the destructor's call then finds no server and does
// nothing.
CallbackServer::~CallbackServer() { Ignore(Shutdown(std::chrono::seconds(1))); }

std::optional<CallbackResult> CallbackServer::Wait(const Context& ctx) {
  // Recv fails when the context ends first. The result is still read under the lock, since a
  // callback may have been stored at that very moment; nullopt means that none had decided the
  // flow.
  if (!impl_->decided.Recv(ctx)) {
    std::lock_guard lk(impl_->mu);
    return impl_->result;
  }
  std::lock_guard lk(impl_->mu);
  return impl_->result;
}

Error CallbackServer::Shutdown(Duration grace) {
  // Covers an object whose impl_ was never set as well as a repeated call; both report success.
  if (!impl_ || !impl_->server) return {};
  Error e = impl_->server->Stop(grace);
  // The server is released even when Stop reports an error, so a later call does not try again.
  impl_->server.reset();
  return e;
}

}  // namespace kestiva::mcp
