// Client-configuration lookups. See autoconfig.h.
#include "core/services/autoconfig/autoconfig.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "core/base/text.h"
#include "core/netguard/netguard.h"

namespace kestiva::services::autoconfig {

// Finds the IMAP and SMTP servers of a mail domain from a published XML configuration.
// LookupAutoconfig sets a deadline and turns a miss into an empty optional; Lookup answers from a
// cache by domain, or asks the domain's own address first and the shared ISP database second. Both
// sources pass through fetchAndParse, which caps the download, and ParseClientConfig, which
// insists on a complete server of each kind. The cache is guarded by mu_, which is not held during
// requests.
const Error ErrNoAutoconfig = Error::New("autoconfig: no config found for domain");

namespace {

// Stops a download once the document cap is reached; what came so far is
// kept and parsed.
const Error kCapReached = Error::New("autoconfig: document cap reached");
// Stops a download whose status is not 200 before its body is read.
const Error kBadStatus = Error::New("autoconfig: status not 200");

// Works byte by byte and keeps only the unreserved URL characters: "/" becomes %2F, and a two-byte
// UTF-8 letter becomes two escapes. The bytes must be unsigned, or the shift for values from 128
// up could give a negative index into kHex.
std::string PathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern
// does not loop. The pattern must not be empty, since an empty one matches at every position.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The type check is needed because other node kinds have names too. The comparison is
// case-sensitive.
bool NameIs(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The text directly inside an element; entity references are not followed
// (there are none: documents with a DTD are refused).
std::string TextOf(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

// An empty hostname and port 0 mean "not given"; ParseClientConfig checks for them once it has
// chosen a server.
struct Server {
  std::string type, hostname;
  int64_t port = 0;
};

// Missing parts are left at their defaults, but a malformed port is an error and fails the whole
// document, even on a server that would not have been chosen. When an element is repeated, the
// last one counts.
Result<Server> ReadServer(const xmlNode* n) {
  Server s;
  // xmlGetProp returns a copy that the caller owns, so it is freed once its text has been taken
  // over.
  if (xmlChar* t = xmlGetProp(n, reinterpret_cast<const xmlChar*>("type"))) {
    s.type = reinterpret_cast<const char*>(t);
    xmlFree(t);
  }
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (NameIs(c, "hostname")) {
      s.hostname = std::string(TrimSpace(TextOf(c)));
    } else if (NameIs(c, "port")) {
      const std::string raw = TextOf(c);  // the trimmed view below points into it
      std::string_view text = TrimSpace(raw);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character it cannot use and still reports success, so the
      // end has to be compared: "993x" reads as 993 but is refused. Blank text fails through the
      // error code.
      if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) {
        return Fail(Errorf("parse xml: port %s is not a port number", Quote(text).c_str()));
      }
      s.port = v;
    }
  }
  return s;
}

// A server name as a form could use it: a DNS name of letters, digits and
// hyphens (labels of 1 to 63, 253 in all, one trailing dot allowed) or a
// literal address. Anything else (blanks, line breaks, "%EMAILDOMAIN%",
// a URL, a user name) is a document we do not understand.
bool ValidHostName(std::string_view host) {
  if (!netguard::ParseIP(host).empty()) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    // Runs one step past the end so that the last label is checked as if a dot followed. In
    // "mail.-x.org" the dot at index 7 closes a label of length 2, whose first character at index
    // 5 is a hyphen, so the name is refused. Testing for length 0 first keeps i - 1 from going
    // below the start.
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// Lets unique_ptr release the libxml2 document on each return path of ParseClientConfig; CtxtFree
// does the same for the parser context.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return ToLowerASCII(TrimSpace(address.substr(at + 1)));
}

Result<AutoconfigResult> ParseClientConfig(std::string_view xml) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (xml.size() > kMaxDocumentBytes) xml = xml.substr(0, kMaxDocumentBytes);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Fail(Error::New("parse xml: out of memory"));
  // No network, no entity substitution, no external DTD, nothing printed.
  // Depth and text sizes stay under libxml2's default limits (no HUGE).
  int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, flags));
  if (!doc) {
    // The error belongs to the parser context, so its text is copied while the context is still
    // alive.
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string why = e && e->message ? std::string(TrimSpace(e->message)) : "not a well-formed document";
    return Fail(Error::New("parse xml: " + why));
  }
  // Client configurations need no document type; one could only declare
  // entities, which are the usual way to make a small document huge.
  if (doc->intSubset || doc->extSubset) {
    return Fail(Error::New("parse xml: document type declarations are not accepted"));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  std::vector<Server> incoming, outgoing;
  for (const xmlNode* p = root ? root->children : nullptr; p; p = p->next) {
    if (!NameIs(p, "emailProvider")) continue;
    for (const xmlNode* s = p->children; s; s = s->next) {
      bool in = NameIs(s, "incomingServer"), out = NameIs(s, "outgoingServer");
      if (!in && !out) continue;
      auto server = ReadServer(s);
      if (!server) return Fail(server.error());
      (in ? incoming : outgoing).push_back(std::move(*server));
    }
  }
  if (incoming.empty() || outgoing.empty()) return Fail(Error::New("incomplete config (no servers)"));
  const Server* imap = nullptr;
  // The first IMAP entry in document order wins, and other types such as POP3 are passed over. The
  // pointer refers into the vector, which must not grow from here on.
  for (const auto& s : incoming) {
    if (EqualFoldASCII(s.type, "imap")) {
      imap = &s;
      break;
    }
  }
  if (!imap) return Fail(Error::New("no IMAP server in config"));
  const Server* smtp = nullptr;
  for (const auto& s : outgoing) {
    if (EqualFoldASCII(s.type, "smtp")) {
      smtp = &s;
      break;
    }
  }
  if (!smtp) return Fail(Error::New("no SMTP server in config"));
  // Only the two chosen servers are checked. A first IMAP entry without a port fails the document
  // even if a complete one follows.
  if (imap->hostname.empty() || imap->port == 0 || smtp->hostname.empty() || smtp->port == 0) {
    return Fail(Error::New("config missing host/port"));
  }
  for (const Server* server : {imap, smtp}) {
    if (!ValidHostName(server->hostname)) {
      return Fail(Errorf("config has an invalid host name %s", Quote(server->hostname).c_str()));
    }
  }
  AutoconfigResult r;
  r.IMAPHost = imap->hostname;
  r.IMAPPort = imap->port;
  r.SMTPHost = smtp->hostname;
  r.SMTPPort = smtp->port;
  return r;
}

net::ClientOptions LookupClientOptions() {
  net::ClientOptions o = net::Transport();
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(15);
  o.keep_alive = std::chrono::seconds(30);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.user_agent = "Kestiva/1.0 (autoconfig lookup)";
  return o;
}

// http_ is built from options_, not from the parameter, which has been moved from by then;
// options_ therefore has to be declared before http_.
AutoconfigService::AutoconfigService(Options options) : options_(std::move(options)), http_(options_.http) {}

// Three outcomes: a configuration, an empty optional when neither source gave one, and an error,
// as for an address without a domain.
Result<std::optional<AutoconfigResult>> AutoconfigService::LookupAutoconfig(const std::string& address) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLookupLimit);
  auto r = Lookup(ctx, address);
  cancel();
  if (!r) {
    if (Is(r.error(), ErrNoAutoconfig)) return std::optional<AutoconfigResult>();
    return Fail(r.error());
  }
  return std::optional<AutoconfigResult>(std::move(*r));
}

Result<AutoconfigResult> AutoconfigService::Lookup(const Context& ctx, const std::string& address) {
  std::string domain = domainOf(address);
  if (domain.empty()) return Fail(Errorf("autoconfig: invalid email %s", Quote(address).c_str()));
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(domain);
    // An expired entry is not erased here; the new outcome overwrites it below. Misses are cached
    // like hits, so a domain without a configuration is not asked again until its entry expires.
    if (it != cache_.end() && RealClock().Now() < it->second.expiry) {
      if (it->second.err) return Fail(it->second.err);
      return *it->second.result;
    }
  }
  // Both sources share the caller's deadline; the first success wins and
  // the individual failures are not reported.
  Cached c;
  if (auto r = lookupDomainAutoconfig(ctx, domain)) {
    c.result = std::move(*r);
  } else if (auto r2 = lookupThunderbirdISPDB(ctx, domain)) {
    c.result = std::move(*r2);
  } else {
    c.err = ErrNoAutoconfig;
  }
  c.expiry = RealClock().Now() + kCacheLifetime;
  {
    // The lock was released during the requests, so two callers may look up the same domain at
    // once; the later one to finish replaces the entry.
    std::lock_guard<std::mutex> lock(mu_);
    cache_[domain] = c;
  }
  if (c.err) return Fail(c.err);
  return *c.result;
}

Result<AutoconfigResult> AutoconfigService::lookupDomainAutoconfig(const Context& ctx, const std::string& domain) {
  std::string d = PathEscape(domain);
  // The query carries the fixed local part "user", so the real one is not sent. For example.org it
  // ends in "?emailaddress=user%40example.org".
  std::string url = ReplaceAll(options_.domain_url, "{domain}", d) + "?emailaddress=user%40" + d;
  auto r = fetchAndParse(ctx, url);
  if (!r) return Fail(Wrap("domain autoconfig", r.error()));
  r->Source = "domain-autoconfig";
  return r;
}

Result<AutoconfigResult> AutoconfigService::lookupThunderbirdISPDB(const Context& ctx, const std::string& domain) {
  auto r = fetchAndParse(ctx, options_.ispdb_base + "/v1.1/" + PathEscape(domain));
  if (!r) return Fail(Wrap("thunderbird ispdb", r.error()));
  r->Source = "thunderbird-ispdb";
  return r;
}

Result<AutoconfigResult> AutoconfigService::fetchAndParse(const Context& ctx, const std::string& url) {
  net::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "Kestiva/1.0 (autoconfig lookup)");
  int status = 0;
  std::string body;
  // The status is kept in a local because a download stopped here comes back as an error, and the
  // message below still needs the number.
  req.on_head = [&status](const net::Response& head) -> Error {
    status = head.status;
    return status == 200 ? Error() : kBadStatus;
  };
  req.on_chunk = [&body](std::string_view chunk) -> Error {
    // The chunk is cut to the room left, so the body never exceeds the cap. With 10 bytes left, a
    // larger chunk adds 10 and ends the download.
    size_t room = kMaxDocumentBytes - body.size();
    body.append(chunk.substr(0, room));
    // The rest is not read; a cut document usually fails to parse.
    return body.size() >= kMaxDocumentBytes ? kCapReached : Error();
  };
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) {
    if (Is(resp.error(), kBadStatus)) return Fail(Errorf("http %d", status));
    // Reaching the cap also arrives as an error, but it falls through so that the part already
    // received is parsed.
    if (!Is(resp.error(), kCapReached)) return Fail(Wrap("http", resp.error()));
  } else if (resp->status != 200) {
    return Fail(Errorf("http %d", resp->status));
  }
  auto parsed = ParseClientConfig(body);
  if (!parsed) return parsed;
  return parsed;
}

}  // namespace kestiva::services::autoconfig
