// The model client; see llm.h.
#include "core/agent/llm/llm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"

namespace kestiva::agent::llm {

const Error ErrNoCompleter = Error::New("agent: no completer configured");
// A function-local static, because it wraps an error object defined in netguard: the order in
// which globals of different source files are built is not fixed, and this one is built at first
// use. Keeping the cause lets Is() still find ErrPrivateAddress.
const Error& ErrPublicEndpoint() {
  static const Error kErr =
      Error::WithCause("The sync server only connects to public AI endpoints.", netguard::ErrPrivateAddress);
  return kErr;
}
const Error ErrKeyOverPlainHTTP = Error::New(
    "llm: this endpoint would receive the API key unencrypted over http:// at a public address — use https");
const Error ErrCrossOriginRedirect = Error::New(
    "llm: the endpoint redirected to another server, which Kestiva does not follow — use the final address as the "
    "base URL");

namespace {

// Set on every shared client, so it also bounds model lists while they are being read. ListModels
// then applies its own smaller cap to the finished body.
constexpr size_t kCompletionBodyCap = 8 * 1024 * 1024;
constexpr size_t kModelListBodyCap = 4 * 1024 * 1024;
constexpr int kMaxRedirects = 5;

// The API domains that name a provider, tested in this order.
constexpr std::array<std::pair<const char*, const char*>, 4> kProviderDomains = {{
    {"api.openai.com", "openai"},
    {"api.anthropic.com", "anthropic"},
    {"openrouter.ai", "openrouter"},
    {"api.groq.com", "groq"},
}};

// Atomic because it may be switched while calls run on other threads. Complete and ListModels each
// read it once per call, so a change affects later calls and not one that has already chosen its
// client.
std::atomic<bool> g_public_only{false};

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Scheme and host are held in lower case and an IPv6 host without its brackets, so two origins can
// be compared as plain text.
struct Origin {
  std::string scheme, host, port;
};

// Scheme, host and port of an absolute URL (the port as written, or the
// scheme's default).
std::optional<Origin> OriginOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The authority is cut out before the search for '@', so an '@' in the path or query is not
  // mistaken for the end of the user part. For "u:p@Host:8443" the result is host "host" and port
  // "8443".
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 literal is handled first, because the colons inside it would otherwise be
  // taken for the start of a port.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') o.port = std::string(after.substr(1));
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    o.host = std::string(authority.substr(0, c));
    o.port = std::string(authority.substr(c + 1));
  } else {
    o.host = std::string(authority);
  }
  o.host = ToLowerASCII(o.host);
  // Filling in the default makes an https URL without a port equal to one with :443. Other schemes
  // keep an empty port.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// A URL that has no scheme yields no origin and therefore never matches, even against itself.
bool SameOriginURLs(std::string_view from_url, std::string_view to_url) {
  auto to = OriginOf(to_url);
  auto from = OriginOf(from_url);
  return to && from && to->scheme == from->scheme && to->host == from->host && to->port == from->port;
}

// Redirects stay on the endpoint's own scheme, host and port: a hop to
// another server would carry the key and the mail text there.
Error SameOriginOnly(const net::Request& next, const std::vector<std::string>& via) {
  // Up to five earlier URLs are accepted and a sixth is refused, with the same error as a change
  // of server. An empty history is refused too, since there is nothing to compare with.
  if (via.empty() || static_cast<int>(via.size()) > kMaxRedirects) return ErrCrossOriginRedirect;
  // Compares with the first URL, not the latest one, so a chain cannot drift away step by step.
  return SameOriginURLs(via.front(), next.url) ? Error() : ErrCrossOriginRedirect;
}

// The host of "host:port" or "[v6]:port".
std::string HostOfAddress(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // Taking close - 1 characters from position 1 drops both brackets: in "[::1]:443" the bracket
    // closes at 4, which leaves the three characters "::1".
    return std::string(address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t c = address.rfind(':');
  return std::string(address.substr(0, c));
}

bool AddressIsPublic(std::string_view address) {
  std::vector<uint8_t> ip = netguard::ParseIP(HostOfAddress(address));
  return !ip.empty() && netguard::IsPublicIP(ip);
}

// One of the four clients: with or without the hub's public-only guard, and
// with or without the guard that keeps a key sent over http: off public
// addresses.
const net::Client& ClientFor(bool public_only, bool key_in_clear) {
  static std::once_flag once;
  static std::array<std::optional<net::Client>, 4> clients;
  // All four clients are built together on first use and live until the program ends, so the
  // returned reference stays valid and connections can be reused between calls.
  std::call_once(once, [] {
    for (int i = 0; i < 4; ++i) {
      // Bit 0 selects the public-only guard and bit 1 the key guard. The return statement builds
      // its index the same way, so both must change together; a key over plain http with
      // public-only off gives 0 | 2 = 2.
      const bool pub = i & 1, clear = i & 2;
      net::ClientOptions o = net::Transport();
      o.timeout = std::chrono::seconds(120);
      o.connect_timeout = std::chrono::seconds(15);
      o.keep_alive = std::chrono::seconds(30);
      o.tls_handshake_timeout = std::chrono::seconds(15);
      o.max_idle_conns = 4;
      o.max_idle_conns_per_host = 2;
      o.idle_conn_timeout = std::chrono::seconds(60);
      o.expect_continue_timeout = std::chrono::seconds(2);
      o.max_body_bytes = kCompletionBodyCap;
      o.redirect_policy = SameOriginOnly;
      netguard::ConnectionHook guard = pub ? net::PublicAddressesOnly() : netguard::ConnectionHook();
      if (clear) {
        // The public-only guard is captured by value because the hook outlives this loop. It runs
        // first, so with both guards on a private address is reported as such, and a public one is
        // then refused for the unencrypted key.
        o.control = [guard](std::string_view network, std::string_view address) -> Error {
          if (guard) {
            if (Error e = guard(network, address)) return e;
          }
          if (AddressIsPublic(address)) return ErrKeyOverPlainHTTP;
          return {};
        };
      } else {
        o.control = guard;
      }
      clients[i].emplace(std::move(o));
    }
  });
  return *clients[(public_only ? 1 : 0) | (key_in_clear ? 2 : 0)];
}

bool IsPlainHTTP(std::string_view url) { return StartsWithFold(TrimSpace(url), "http://"); }

// A transport failure as this Part words it.
Error CallError(const Error& err, std::string_view prefix) {
  // These known refusals are returned without a prefix, because their texts are complete messages
  // for the user. They must be tested before the general wrapping at the end.
  if (Is(err, ErrKeyOverPlainHTTP)) return ErrKeyOverPlainHTTP;
  if (Is(err, ErrCrossOriginRedirect)) return ErrCrossOriginRedirect;
  if (Is(err, netguard::ErrPrivateAddress)) return ErrPublicEndpoint();
  const net::TransportError* te = net::FindTransportError(err);
  // An answer over the size cap failed while being read, not while calling, so it gets its own
  // prefix instead of the caller's.
  if (te && te->kind == net::TransportErrorKind::kBodyTooLarge) return Wrap("llm: read", err);
  return Wrap(prefix, err);
}

// The member `key` of an object: the exact spelling first, else one that
// differs only in letter case; nullptr when there is none.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The result points into obj, so it must not be used after obj is changed or destroyed.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads a text member; a member of another type is a decoding failure.
Error ReadText(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Field(obj, key);
  // A missing or null member is a success that leaves *out untouched, so callers must initialise
  // it to the value that means absent.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("json: cannot read %s: want a string", std::string(key).c_str());
  *out = v->get<std::string>();
  return {};
}

Error ReadInt(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  // A number written as 12.0 is a float to the parser and is refused here, just like a string.
  if (!v->is_number_integer()) return Errorf("json: cannot read %s: want an integer", std::string(key).c_str());
  *out = v->get<int64_t>();
  return {};
}

struct ChatResponse {
  std::string model;
  std::vector<std::string> contents;  // one per choice
  int64_t prompt_tokens = 0, completion_tokens = 0;
  std::string error_message;
};

// Tolerant of absent and null members but strict about types: one member of the wrong type fails
// the whole answer. A body holding just an error object decodes well, with no contents and
// error_message set.
Result<ChatResponse> DecodeChat(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("json: the answer is not an object"));
  ChatResponse out;
  if (Error e = ReadText(j, "model", &out.model)) return Fail(e);
  if (const Json* choices = Field(j, "choices"); choices && !choices->is_null()) {
    if (!choices->is_array()) return Fail(Error::New("json: cannot read choices: want a list"));
    for (const Json& c : *choices) {
      // A null choice, a null message or null content still adds an empty string, so contents has
      // one entry per choice. Complete relies on this to tell an empty completion from no
      // completion at all.
      std::string content;
      if (!c.is_null()) {
        if (!c.is_object()) return Fail(Error::New("json: cannot read a choice: want an object"));
        if (const Json* m = Field(c, "message"); m && !m->is_null()) {
          if (!m->is_object()) return Fail(Error::New("json: cannot read message: want an object"));
          if (Error e = ReadText(*m, "content", &content)) return Fail(e);
        }
        // The value is thrown away; reading it serves to reject an answer whose finish_reason is
        // not text. The error type below is handled the same way.
        std::string finish;
        if (Error e = ReadText(c, "finish_reason", &finish)) return Fail(e);
      }
      out.contents.push_back(std::move(content));
    }
  }
  if (const Json* usage = Field(j, "usage"); usage && !usage->is_null()) {
    if (!usage->is_object()) return Fail(Error::New("json: cannot read usage: want an object"));
    if (Error e = ReadInt(*usage, "prompt_tokens", &out.prompt_tokens)) return Fail(e);
    if (Error e = ReadInt(*usage, "completion_tokens", &out.completion_tokens)) return Fail(e);
  }
  // Some answers may carry the error as a plain string. That fails decoding here, and Complete
  // then falls back to the status and raw body when the status is not 2xx.
  if (const Json* err = Field(j, "error"); err && !err->is_null()) {
    if (!err->is_object()) return Fail(Error::New("json: cannot read error: want an object"));
    if (Error e = ReadText(*err, "message", &out.error_message)) return Fail(e);
    std::string type;
    if (Error e = ReadText(*err, "type", &type)) return Fail(e);
  }
  return out;
}

// Removes a single slash, so that appending a path to a base ending in "v1/" does not produce a
// double one.
std::string WithoutTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool SameOrigin(const std::string& from, const std::string& to) { return SameOriginURLs(from, to); }

void SetPublicEndpointsOnly(bool on) { g_public_only.store(on); }
bool PublicEndpointsOnly() { return g_public_only.load(); }

// Known domains are searched for anywhere in the lower-cased text and come before the local names.
// The label is more than display text: "anthropic" changes what Complete and ListModels send.
std::string providerFor(const std::string& base_url) {
  std::string lower = ToLowerASCII(base_url);
  for (const auto& [domain, label] : kProviderDomains) {
    if (lower.find(domain) != std::string::npos) return label;
  }
  if (lower.find("localhost") != std::string::npos || lower.find("127.0.0.1") != std::string::npos) return "local";
  std::string_view rest = lower;
  if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
  }
  if (size_t cut = rest.find_first_of("/:"); cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
  return rest.empty() ? "unknown" : std::string(rest);
}

std::string httpErrorText(int status, const std::string& body) {
  std::string hint;
  if (status == 401 || status == 403) {
    hint = " — check the API key";
  } else if (status == 404) {
    hint = " — check the base URL and the model name";
  } else if (status == 429) {
    hint = " — rate limited by the provider";
  }
  std::string text = Trimmed(body);
  // The limit counts bytes, not characters, which is why the cut goes through a UTF-8 helper and
  // not a plain substr that could split a character.
  if (text.size() > 200) text = std::string(CutUTF8(text, 200)) + "…";
  std::string out = "provider returned " + std::to_string(status) + hint;
  // The body comes from the network and may hold any bytes, so it is made valid UTF-8 before it
  // enters the message. An empty body leaves out the colon as well.
  if (!text.empty()) out += ": " + ToValidUTF8(text);
  return out;
}

std::string RedactedBase(const std::string& base_url) {
  std::string url = Trimmed(base_url);
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) url = url.substr(0, start) + "REDACTED@" + url.substr(at + 1);
  if (size_t q = url.find('?'); q != std::string::npos) url = url.substr(0, q) + "?REDACTED";
  return url;
}

// Judges literal IP addresses without any lookup; a host name gives false. KeyWouldTravelInClear
// is the variant that resolves names and may therefore wait on the network.
bool PlainHTTPToPublicLiteral(const std::string& base_url) {
  if (!IsPlainHTTP(base_url)) return false;
  auto origin = OriginOf(Trimmed(base_url));
  if (!origin) return false;
  std::vector<uint8_t> ip = netguard::ParseIP(origin->host);
  return !ip.empty() && netguard::IsPublicIP(ip);
}

bool KeyWouldTravelInClear(const Context& ctx, const std::string& base_url) {
  if (!IsPlainHTTP(base_url)) return false;
  auto origin = OriginOf(Trimmed(base_url));
  if (!origin || origin->host.empty()) return false;
  std::vector<uint8_t> ip = netguard::ParseIP(origin->host);
  if (!ip.empty()) return netguard::IsPublicIP(ip);
  auto addrs = netguard::Resolve(ctx, origin->host, 80);
  // A failed lookup answers false, so false does not prove that the name is private. For the
  // shared clients the connection hook checks the address again when connecting.
  if (!addrs) return false;
  // One public address among several is enough, since the connection might use any of them.
  for (const auto& a : *addrs) {
    if (netguard::IsPublicIP(a.sa())) return true;
  }
  return false;
}

bool OpenAICompatible::Configured() const { return !TrimSpace(BaseURL).empty() && !TrimSpace(Model).empty(); }

Result<CompletionResp> OpenAICompatible::Complete(const Context& ctx, const CompletionReq& req) const {
  if (!Configured()) return Fail(ErrNoCompleter);
  const std::string base = Trimmed(BaseURL);
  const std::string provider = providerFor(base);

  OrderedJson messages = OrderedJson::array();
  if (std::string sys = Trimmed(req.SystemPrompt); !sys.empty()) {
    messages.push_back({{"role", "system"}, {"content", sys}});
  }
  for (const Message& m : req.Messages) messages.push_back({{"role", m.Role}, {"content", m.Content}});
  // A system prompt alone is enough to send; the error comes when it is blank and there are no
  // messages either.
  if (messages.empty()) return Fail(Error::New("llm: nothing to send"));

  OrderedJson body = OrderedJson::object();
  body["model"] = Model;
  body["messages"] = std::move(messages);
  // Zero means no limit was chosen, so the member is left out and the provider's default applies.
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (provider != "anthropic") {
    // A whole number goes out as one ("temperature": 0), as services
    // document it.
    double t = req.Temperature;
    // The bound of 1e15 keeps the cast within int64_t and exact. 1.0 is sent as 1, while 0.7 takes
    // the other branch and stays a fraction.
    if (std::isfinite(t) && t == std::floor(t) && std::fabs(t) < 1e15) {
      body["temperature"] = static_cast<int64_t>(t);
    } else {
      body["temperature"] = t;
    }
  }
  // DecodeChat expects one complete JSON object, which a streamed answer would not be.
  body["stream"] = false;

  net::Request http;
  http.method = "POST";
  http.url = WithoutTrailingSlash(base) + "/chat/completions";
  http.headers.Set("Content-Type", "application/json");
  const std::string key = Trimmed(APIKey);
  if (!key.empty()) http.headers.Set("Authorization", "Bearer " + key);
  http.body = DumpJSON(body);

  const bool public_only = PublicEndpointsOnly();
  const bool key_in_clear = !key.empty() && IsPlainHTTP(base);
  // A client supplied by the caller is used while public-only is off. When it is on, the shared
  // guarded client takes its place, so the setting cannot be bypassed by injecting a client.
  const net::Client& client = public_only || !Client ? ClientFor(public_only, key_in_clear) : *Client;
  auto resp = client.Do(ctx, std::move(http));
  if (!resp) return Fail(CallError(resp.error(), "llm: call"));

  // The body is decoded before the status is judged, because a provider's own error message says
  // more than the status code. If decoding fails, a bad status is reported first, and a decoding
  // error is reported just for 2xx.
  auto decoded = DecodeChat(resp->body);
  const bool ok_status = resp->status >= 200 && resp->status <= 299;
  if (!decoded) {
    if (!ok_status) return Fail(Error::New("llm: " + httpErrorText(resp->status, resp->body)));
    return Fail(Wrap("llm: decode", decoded.error()));
  }
  // An error message in the body wins even when the status is 200.
  if (!decoded->error_message.empty()) return Fail(Error::New("llm: " + ToValidUTF8(decoded->error_message)));
  if (!ok_status) return Fail(Error::New("llm: " + httpErrorText(resp->status, resp->body)));
  if (decoded->contents.empty()) return Fail(Error::New("llm: the provider returned no completion"));

  CompletionResp out;
  out.Content = std::move(decoded->contents.front());
  // Falls back to the requested model when the answer names none, so the result does not lose
  // track of what was asked for.
  out.Model = decoded->model.empty() ? Model : decoded->model;
  out.Provider = provider;
  out.PromptTokens = decoded->prompt_tokens;
  out.CompletionTokens = decoded->completion_tokens;
  return out;
}

Result<std::vector<std::string>> ListModels(const Context& ctx, const std::string& base_url,
                                            const std::string& api_key) {
  const std::string base = WithoutTrailingSlash(Trimmed(base_url));
  if (base.empty()) return Fail(Error::New("llm: no endpoint"));
  const std::string provider = providerFor(base);
  net::Request http;
  http.method = "GET";
  http.url = base + "/models";
  if (provider == "anthropic") http.url += "?limit=1000";
  const std::string key = Trimmed(api_key);
  if (!key.empty()) {
    http.headers.Set("Authorization", "Bearer " + key);
    // This provider gets the key in its own header in addition to the bearer header, together with
    // an API version.
    if (provider == "anthropic") {
      http.headers.Set("x-api-key", key);
      http.headers.Set("anthropic-version", "2023-06-01");
    }
  }
  const bool public_only = PublicEndpointsOnly();
  auto resp = ClientFor(public_only, !key.empty() && IsPlainHTTP(base)).Do(ctx, std::move(http));
  if (!resp) {
    const net::TransportError* te = net::FindTransportError(resp.error());
    // An oversized list is passed on as the bare transport error; CallError would have added its
    // "llm: read" prefix.
    if (te && te->kind == net::TransportErrorKind::kBodyTooLarge) return Fail(resp.error());
    return Fail(CallError(resp.error(), "llm"));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error::New("llm: " + httpErrorText(resp->status, resp->body)));
  }
  const Error not_a_list = Error::New("llm: the endpoint did not return a model list");
  // A longer list is cut at the cap, which no decoder accepts.
  if (resp->body.size() > kModelListBodyCap) return Fail(not_a_list);
  auto parsed = ParseJSON(resp->body);
  if (!parsed || !parsed->is_object()) return Fail(not_a_list);
  std::vector<std::string> names;
  std::set<std::string> seen;
  // Reads one list layout into names. An absent or null list is fine and adds nothing, while a
  // wrong type anywhere in it makes the whole answer count as no model list.
  auto collect = [&](std::string_view list_key, std::string_view name_key) -> bool {
    const Json* list = Field(*parsed, list_key);
    if (!list || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const Json& entry : *list) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return false;
      std::string name;
      if (ReadText(entry, name_key, &name)) return false;
      name = Trimmed(name);
      // insert().second is true the first time a name appears, so a model found twice, or in both
      // lists, is returned once.
      if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
    return true;
  };
  // Both layouts are tried on every valid answer and their names merged. An object with neither
  // list gives an empty result, not an error.
  if (!collect("data", "id") || !collect("models", "name")) return Fail(not_a_list);
  // The order is by byte value, so upper-case names come before lower-case ones.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestiva::agent::llm
