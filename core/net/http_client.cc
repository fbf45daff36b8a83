// HTTP client over libcurl. See http_client.h.
//
// Each hop of a request (the first URL and every redirect) gets its own easy
// handle driven by a multi handle that no other request uses meanwhile, so
// that a context's end can wake the transfer at once through
// curl_multi_wakeup. libcurl keeps a finished transfer's connection in the
// multi handle's cache; a multi handle left holding one goes back to the
// client's ConnectionPool, keyed by scheme, host and port, and the next hop
// to that key takes it and so reuses the connection (HTTP/2 ones included). Redirects are followed
// here rather than by libcurl so that the caller's policy sees each one and
// the name of every hop goes through our own resolver (cancellable, with the
// resolver's error code kept). The address guard runs again in the
// open-socket callback on the address of each connection attempt.
#include "core/net/http_client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::net {

const Error ErrBodyTooLarge = Error::New("response body too large");
const Error ErrUseLastResponse = Error::New("use last response");

namespace {
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
}  // namespace

// The idle connections of a Client and its copies, one per multi handle
// (whose cache holds it), oldest first. A multi handle is either here or
// with exactly one hop. Handles are closed outside the lock: closing a TLS
// connection writes to it.
class ConnectionPool {
 public:
  explicit ConnectionPool(const ClientOptions& o)
      : max_idle_(o.max_idle_conns), max_per_host_(o.max_idle_conns_per_host), idle_timeout_(o.idle_conn_timeout) {}

  // A multi handle with an idle connection to key, most recently used
  // first, or a new one. The time is read under the lock: read before it,
  // a request finishing a moment earlier than another that takes the lock
  // first would see that one's entry as stamped in the future, and drop it
  // with every other "expired" connection.
  Multi Take(const std::string& key, const Clock& clock) {
    std::vector<Multi> expired;
    Multi found;
    {
      std::lock_guard lk(mu_);
      expired = DropExpired(clock.Now());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = std::move(it->multi);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    Multi fresh(curl_multi_init());
    // One connection per handle: it serves one transfer at a time.
    if (fresh) curl_multi_setopt(fresh.get(), CURLMOPT_MAXCONNECTS, 1L);
    return fresh;
  }

  // Keeps multi, whose last transfer left its connection open, for key.
  void Put(const std::string& key, Multi multi, const Clock& clock) {
    std::vector<Multi> closing;
    {
      std::lock_guard lk(mu_);
      const TimePoint now = clock.Now();
      closing = DropExpired(now);
      int same = 0;
      for (const Entry& e : idle_) same += e.key == key;
      if (max_idle_ <= 0 || max_per_host_ <= 0 || same >= max_per_host_) {
        closing.push_back(std::move(multi));
      } else {
        idle_.push_back(Entry{key, std::move(multi), now});
        while (static_cast<int>(idle_.size()) > max_idle_) {
          closing.push_back(std::move(idle_.front().multi));
          idle_.pop_front();
        }
      }
    }
  }

  void CloseAll() {
    std::list<Entry> closing;
    std::lock_guard lk(mu_);
    closing.swap(idle_);
  }

 private:
  struct Entry {
    std::string key;
    Multi multi;
    TimePoint since;
  };

  std::vector<Multi> DropExpired(TimePoint now) {
    std::vector<Multi> out;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= idle_timeout_ || now < it->since) {
        out.push_back(std::move(it->multi));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  const int max_idle_, max_per_host_;
  const Duration idle_timeout_;
  std::mutex mu_;  // guards idle_
  std::list<Entry> idle_;
};

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// Text prefix of every error of a request: `Get "https://host/path?token=REDACTED"`.
std::string ErrPrefix(const std::string& method, const std::string& url) {
  std::string m = method.empty() ? "Get" : method.substr(0, 1) + Lower(method.substr(1));
  return m + " " + Quote(RedactURL(url)) + ": ";
}

// The record of a request that ended without an answer: nothing answered
// (refused, unreachable, reset, closed early, silent, a TLS handshake cut
// off), or something that is not the server answered (bytes that are no
// TLS, a certificate that is not the server's), or the name service said
// the name does not exist. None for this program's own ends (a cancelled
// request, the address guard's refusal, a body over its cap, a redirect
// refused). `detail` is the TLS library's own wording of its failure.
std::optional<AttemptOutcome> TransportOutcome(const TransportError& te, std::string_view detail) {
  using Said = AttemptOutcome::Said;
  using Stage = AttemptOutcome::Stage;
  AttemptOutcome o;
  o.protocol = AttemptOutcome::Protocol::kHTTP;
  switch (te.kind) {
    case TransportErrorKind::kTimeout:
    case TransportErrorKind::kConnectionReset: o.said = Said::kNothing; return o;
    case TransportErrorKind::kConnectionRefused:
    case TransportErrorKind::kConnect:
      o.said = Said::kNothing;
      o.stage = Stage::kConnect;
      return o;
    case TransportErrorKind::kDNS:
      o.stage = Stage::kConnect;
      if (netguard::ResolveError{"", te.gai_code}.IsNotFound()) {
        o.said = Said::kAnswer;
        o.protocol = AttemptOutcome::Protocol::kDNS;
      } else {
        o.said = Said::kNothing;
      }
      return o;
    case TransportErrorKind::kTLS: {
      o.stage = Stage::kConnect;
      const std::string lower = ToLowerASCII(detail);
      const bool not_tls = lower.find("wrong version number") != std::string::npos ||
                           lower.find("http request") != std::string::npos ||
                           lower.find("packet length too long") != std::string::npos;
      o.said = te.curl_code == CURLE_PEER_FAILED_VERIFICATION || not_tls ? Said::kForeign : Said::kNothing;
      return o;
    }
    default: return std::nullopt;
  }
}

Error TransportFail(const std::string& prefix, std::string detail, TransportError te, Error cause = {}) {
  std::optional<AttemptOutcome> o = TransportOutcome(te, detail);
  Error err = Error::WithPayload(prefix + detail, te, std::move(cause));
  return o ? WithOutcome(err, std::move(*o)) : err;
}

struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Target {
  std::string scheme, host;  // host without brackets
  uint16_t port = 0;
};

Result<Target> ParseTarget(const std::string& url) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return Fail(Error::New("invalid URL"));
  Target t;
  t.scheme = Lower(u.Get(CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(Error::New("unsupported protocol scheme " + Quote(t.scheme)));
  }
  t.host = u.Get(CURLUPART_HOST);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail(Error::New("no host in URL"));
  t.port = static_cast<uint16_t>(std::atoi(u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str()));
  return t;
}

// The Location of a redirect resolved against the URL that answered it.
Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return Fail(Error::New("failed to parse Location header " + Quote(RedactURL(location))));
  }
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  return u.Get(CURLUPART_URL);
}

// scheme://host[:port] of a URL, for a log line that must not carry its path.
std::string URLOrigin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(url)";
  std::string out = url.substr(0, url.find_first_of("/?#", scheme + 3));
  if (size_t at = out.rfind('@'); at != std::string::npos && at > scheme) out.erase(scheme + 3, at - scheme - 2);
  return out;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials stay with the host they were meant for (or its subdomains).
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  std::string f = Lower(from), t = Lower(to);
  return t == f || (t.size() > f.size() && t.ends_with("." + f));
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  const Request* req = nullptr;
  const ClientOptions* opts = nullptr;
  CURL* easy = nullptr;
  bool streaming = false;
  Response resp;
  bool body_started = false;
  bool redirect = false;  // a redirect answer: its body is dropped
  size_t body_bytes = 0;
  bool too_large = false;
  Error callback_error;
  Error refusal;  // first attempt the guard refused
  // Sockets opened for new connections, with their inode numbers so that a
  // descriptor libcurl closed (and the process reused) is not mistaken for
  // one of them.
  std::vector<std::pair<int, ino_t>> sockets;
  bool ready = false;  // the connection is set up (TLS done); the request goes out
  bool head_started = false;  // a status line has arrived
};

// A status line starts a new header block (after 1xx answers too).
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop->head_started = true;
    hop->resp.headers = Headers();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    hop->resp.headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

Error StartBody(Hop* hop) {
  hop->body_started = true;
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  hop->resp.status = static_cast<int>(status);
  hop->redirect = IsRedirectStatus(hop->resp.status) && hop->resp.headers.Has("Location");
  if (hop->streaming && !hop->redirect && hop->req->on_head) return hop->req->on_head(hop->resp);
  return {};
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  if (!hop->body_started) {
    if (Error e = StartBody(hop)) {
      hop->callback_error = e;
      return 0;
    }
  }
  if (hop->redirect) return len;
  hop->body_bytes += len;
  if (hop->opts->max_body_bytes > 0 && hop->body_bytes > hop->opts->max_body_bytes) {
    hop->too_large = true;
    return 0;
  }
  if (hop->streaming) {
    if (hop->req->on_chunk) {
      if (Error e = hop->req->on_chunk(std::string_view(data, len))) {
        hop->callback_error = e;
        return 0;
      }
    }
  } else {
    hop->resp.body.append(data, len);
  }
  return len;
}

curl_socket_t OnOpenSocket(void* p, curlsocktype /*purpose*/, curl_sockaddr* addr) {
  auto* hop = static_cast<Hop*>(p);
  if (hop->opts->control) {
    std::string label = netguard::SockaddrString(&addr->addr);
    if (Error e = hop->opts->control(addr->family == AF_INET6 ? "tcp6" : "tcp4", label)) {
      if (!hop->refusal) hop->refusal = e;
      Debugf("http: refused connection to %s", label.c_str());
      return CURL_SOCKET_BAD;
    }
  }
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) hop->sockets.emplace_back(fd, st.st_ino);
  return fd;
}

int OnPrereq(void* p, char*, char*, int, int) {
  static_cast<Hop*>(p)->ready = true;
  return CURL_PREREQFUNC_OK;
}

// True while one of the hop's new connections has finished its TCP connect
// and not yet its TLS handshake. libcurl tells neither step apart (its
// connect time covers both), so the sockets are asked.
bool InTLSHandshake(const Hop& hop, const Target& target) {
  if (target.scheme != "https" || hop.ready) return false;
  for (const auto& [fd, ino] : hop.sockets) {
    struct stat st;
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (fstat(fd, &st) == 0 && st.st_ino == ino && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      return true;
    }
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& s) { list.reset(curl_slist_append(list.release(), s.c_str())); }

// Lets a context's cancel callback wake the transfer loop; the callback may
// outlive the loop, so the multi handle is cleared under the lock first.
struct Wakeup {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

bool IsTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Why a finished transfer failed, as a typed error.
Error TransferError(const Hop& hop, CURLcode code, const char* errbuf, const std::string& prefix,
                    const Target& target) {
  long os_errno = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &os_errno);
  int sys = static_cast<int>(os_errno);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  TransportError te{TransportErrorKind::kOther, sys, 0, static_cast<int>(code)};
  std::string addr = netguard::JoinHostPort(target.host, target.port);

  if (hop.too_large) {
    te.kind = TransportErrorKind::kBodyTooLarge;
    bool encoded = !hop.resp.headers.Get("Content-Encoding").empty();
    return TransportFail(prefix,
                         "response body larger than " + std::to_string(hop.opts->max_body_bytes) + " bytes" +
                             (encoded ? " once decompressed" : ""),
                         te, ErrBodyTooLarge);
  }
  if (hop.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)) {
    te.kind = TransportErrorKind::kPrivateAddress;
    return TransportFail(prefix, hop.refusal.Message(), te, hop.refusal);
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      te.kind = TransportErrorKind::kTimeout;
      return TransportFail(prefix, "dial tcp " + addr + ": i/o timeout", te, kErrDeadlineExceeded);
    case CURLE_COULDNT_RESOLVE_HOST:
      te.kind = TransportErrorKind::kDNS;
      te.gai_code = EAI_NONAME;
      return TransportFail(prefix, "lookup " + target.host + ": no such host", te);
    case CURLE_COULDNT_CONNECT: {
      te.kind = sys == ECONNREFUSED ? TransportErrorKind::kConnectionRefused : TransportErrorKind::kConnect;
      if (sys == 0) return TransportFail(prefix, "dial tcp " + addr + ": " + detail, te);
      return TransportFail(prefix, "dial tcp " + addr + ": connect: " + Lower(std::strerror(sys)), te,
                           Error::WithPayload(Lower(std::strerror(sys)), netguard::SystemError{sys}));
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (sys == ECONNRESET || sys == EPIPE) {
        te.kind = TransportErrorKind::kConnectionReset;
        return TransportFail(prefix, "read tcp " + addr + ": " + Lower(std::strerror(sys)), te,
                             Error::WithPayload(Lower(std::strerror(sys)), netguard::SystemError{sys}));
      }
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      te.kind = TransportErrorKind::kConnectionReset;
      return TransportFail(prefix, "connection closed early: " + detail, te);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      break;
    default:
      if (IsTLSCode(code)) {
        te.kind = TransportErrorKind::kTLS;
        return TransportFail(prefix, "tls: " + detail, te);
      }
  }
  return TransportFail(prefix, detail, te);
}

Error ContextFail(const Context& caller, const Context& rctx, const std::string& prefix) {
  Error cause = rctx.Err();
  TransportError te{Is(cause, kErrDeadlineExceeded) ? TransportErrorKind::kTimeout : TransportErrorKind::kCanceled};
  // Our own limit passed while the caller's context is still live.
  if (!caller.Done() && Is(cause, kErrDeadlineExceeded)) {
    return TransportFail(prefix, "context deadline exceeded (Client.Timeout exceeded)", te, cause);
  }
  return TransportFail(prefix, cause.Message(), te, cause);
}

// Runs one hop: no redirect following here.
Result<Response> RunHop(const Context& caller, const Context& rctx, const ClientOptions& opts, ConnectionPool& pool,
                        const Request& req) {
  const std::string prefix = ErrPrefix(req.method, req.url);
  auto target = ParseTarget(req.url);
  if (!target) return Fail(TransportFail(prefix, target.error().Message(), {TransportErrorKind::kOther}));

  // Resolve here: the lookup can be cancelled and keeps the resolver's code.
  Slist resolve;
  if (netguard::ParseIP(target->host).empty()) {
    auto addrs = netguard::Resolve(rctx, target->host, target->port);
    if (!addrs) {
      if (rctx.Done()) return Fail(ContextFail(caller, rctx, prefix));
      const auto* re = FindPayload<netguard::ResolveError>(addrs.error());
      TransportError te{TransportErrorKind::kDNS, 0, re ? re->code : 0};
      return Fail(TransportFail(prefix, "dial tcp: " + addrs.error().Message(), te, addrs.error()));
    }
    std::string entry = target->host + ":" + std::to_string(target->port) + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      std::string a = netguard::SockaddrString((*addrs)[i].sa());
      a = a.substr(0, a.rfind(':'));  // keep the brackets of IPv6
      entry += (i ? "," : "") + a;
    }
    Append(resolve, entry);
  }

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Fail(TransportFail(prefix, "cannot create transfer", {TransportErrorKind::kOther}));
  CURL* e = easy.get();
  Hop hop;
  hop.req = &req;
  hop.opts = &opts;
  hop.easy = e;
  hop.streaming = static_cast<bool>(req.on_chunk);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.connect_timeout).count()));
  curl_easy_setopt(
      e, CURLOPT_EXPECT_100_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.expect_continue_timeout).count()));
  if (opts.keep_alive > Duration::zero()) {
    long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.keep_alive).count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!opts.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    // libcurl reads its own bundle path, not OpenSSL's variable: the same
    // roots as the mail connections', which honour it.
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  Slist headers;
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is how libcurl sends a header with an empty value.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise label every body as a form.
  if (!req.body.empty() && !req.headers.Has("Content-Type")) Append(headers, "Content-Type:");
  if (!req.headers.Has("User-Agent") && !opts.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  const std::string pool_key = target->scheme + "://" + netguard::JoinHostPort(target->host, target->port);
  Multi multi = pool.Take(pool_key, rctx.clock());
  if (!multi) return Fail(TransportFail(prefix, "cannot create transfer", {TransportErrorKind::kOther}));
  curl_multi_add_handle(multi.get(), e);
  auto wake = std::make_shared<Wakeup>();
  wake->multi = multi.get();
  auto wake_up = [wake] {
    std::lock_guard lk(wake->mu);
    if (wake->multi) curl_multi_wakeup(wake->multi);
  };
  CancelRegistration reg = rctx.OnCancel(wake_up);
  // Armed once a new connection's TCP connect is done and its TLS
  // handshake under way.
  std::optional<Context> handshake;
  CancelFunc stop_handshake = [] {};
  CancelRegistration handshake_reg;
  // Armed once the request goes out, until the answer's status line.
  std::optional<Context> header_wait;
  CancelFunc stop_header_wait = [] {};
  CancelRegistration header_wait_reg;

  if (DebugEnabled()) {
    Debugf("http: %s %s", method.c_str(), (opts.log_url_path ? RedactURL(req.url) : URLOrigin(req.url)).c_str());
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool handshake_timed_out = false;
  bool handshake_over = false;
  bool header_timed_out = false;
  CURLMcode mc = CURLM_OK;
  while (!rctx.Done()) {
    int running = 0;
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (opts.tls_handshake_timeout > Duration::zero() && !handshake_over) {
      bool in_handshake = InTLSHandshake(hop, *target);
      if (!handshake && in_handshake) {
        Context hctx;
        std::tie(hctx, stop_handshake) = WithTimeout(rctx, opts.tls_handshake_timeout);
        handshake_reg = hctx.OnCancel(wake_up);
        handshake = hctx;
      } else if (handshake && !in_handshake) {
        handshake_over = true;
        handshake_reg.Stop();
        stop_handshake();
      } else if (handshake && handshake->Done()) {
        // Ended with the request's own context: that, not the limit, ends it.
        handshake_timed_out = !rctx.Done();
        break;
      }
    }
    if (opts.response_header_timeout > Duration::zero() && !hop.head_started) {
      if (!header_wait && hop.ready) {
        Context wctx;
        std::tie(wctx, stop_header_wait) = WithTimeout(rctx, opts.response_header_timeout);
        header_wait_reg = wctx.OnCancel(wake_up);
        header_wait = wctx;
      } else if (header_wait && header_wait->Done()) {
        header_timed_out = !rctx.Done();
        break;
      }
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  {
    std::lock_guard lk(wake->mu);
    wake->multi = nullptr;
  }
  reg.Stop();
  handshake_reg.Stop();
  stop_handshake();
  header_wait_reg.Stop();
  stop_header_wait();
  // The connection stays open for the next request when the transfer ended
  // well and libcurl kept it (a connection the server closes, or one cut
  // short, is gone).
  curl_socket_t kept = CURL_SOCKET_BAD;
  bool reusable = finished && result == CURLE_OK && !hop.callback_error &&
                  curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK && kept != CURL_SOCKET_BAD;
  curl_multi_remove_handle(multi.get(), e);
  if (reusable) {
    pool.Put(pool_key, std::move(multi), rctx.clock());
  } else {
    multi.reset();
  }

  if (handshake_timed_out) {
    TransportError te{TransportErrorKind::kTimeout};
    return Fail(TransportFail(prefix, "tls handshake timeout", te, kErrDeadlineExceeded));
  }
  if (header_timed_out) {
    TransportError te{TransportErrorKind::kTimeout};
    return Fail(TransportFail(prefix, "timeout awaiting response headers", te, kErrDeadlineExceeded));
  }
  if (hop.callback_error) return Fail(hop.callback_error);
  if (!finished) {
    if (rctx.Done()) return Fail(ContextFail(caller, rctx, prefix));
    return Fail(TransportFail(prefix, curl_multi_strerror(mc), {TransportErrorKind::kOther}));
  }
  if (result != CURLE_OK) return Fail(TransferError(hop, result, errbuf, prefix, *target));

  if (!hop.body_started) {
    if (Error err = StartBody(&hop)) return Fail(err);
  }
  // The body was decoded for the caller; the encoding's framing no longer
  // describes it.
  if (!hop.resp.headers.Get("Content-Encoding").empty()) {
    hop.resp.headers.Del("Content-Encoding");
    hop.resp.headers.Del("Content-Length");
  }
  hop.resp.url = req.url;
  return std::move(hop.resp);
}

}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

const TransportError* FindTransportError(const Error& err) { return FindPayload<TransportError>(err); }

Client::Client() : Client(ClientOptions()) {}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_)) {}

void Client::CloseIdleConnections() const { pool_->CloseAll(); }

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  Context rctx = ctx;
  CancelFunc cancel_client = [] {}, cancel_request = [] {};
  if (options_.timeout > Duration::zero()) std::tie(rctx, cancel_client) = WithTimeout(rctx, options_.timeout);
  if (req.timeout > Duration::zero()) std::tie(rctx, cancel_request) = WithTimeout(rctx, req.timeout);
  struct CancelOnExit {
    CancelFunc& a;
    CancelFunc& b;
    ~CancelOnExit() {
      b();
      a();
    }
  } cancel_on_exit{cancel_client, cancel_request};

  std::vector<std::string> via;
  const auto first = ParseTarget(req.url);
  for (;;) {
    if (rctx.Done()) return Fail(ContextFail(ctx, rctx, ErrPrefix(req.method, req.url)));
    auto resp = RunHop(ctx, rctx, options_, *pool_, req);
    if (!resp) return resp;
    if (!IsRedirectStatus(resp->status) || !resp->headers.Has("Location")) return resp;

    const std::string prefix = ErrPrefix(req.method, req.url);
    auto next_url = ResolveReference(req.url, resp->headers.Get("Location"));
    if (!next_url) return Fail(TransportFail(prefix, next_url.error().Message(), {TransportErrorKind::kRedirect}));
    via.push_back(req.url);

    Request next = req;
    next.url = *next_url;
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (next.method != "GET" && next.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
        next.headers.Del("Content-Type");
        next.headers.Del("Content-Length");
      }
    }
    auto from = ParseTarget(req.url);
    auto to = ParseTarget(next.url);
    // Credentials follow only to the same site, and never out of TLS: on a
    // plain connection anyone on the path reads them.
    if (!from || !to || !SameOrSubdomain(from->host, to->host) || (from->scheme == "https" && to->scheme != "https")) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.Del(h);
    }
    if (!first || !to || !EqualFoldASCII(first->host, to->host) || first->port != to->port) {
      for (const auto& h : options_.host_bound_headers) next.headers.Del(h);
    }

    if (options_.redirect_policy) {
      if (Error e = options_.redirect_policy(next, via)) {
        if (Is(e, ErrUseLastResponse)) return resp;
        return Fail(TransportFail(ErrPrefix(next.method, next.url), e.Message(), {TransportErrorKind::kRedirect}, e));
      }
    } else if (static_cast<int>(via.size()) >= options_.max_redirects) {
      return Fail(TransportFail(ErrPrefix(next.method, next.url),
                                "stopped after " + std::to_string(options_.max_redirects) + " redirects",
                                {TransportErrorKind::kRedirect}));
    }
    req = std::move(next);
  }
}

netguard::ConnectionHook PublicAddressesOnly() { return netguard::DefaultDialer().control; }

ClientOptions Transport() {
  ClientOptions o;
  netguard::Dialer d = netguard::DefaultDialer();
  o.connect_timeout = d.timeout;
  o.keep_alive = d.keep_alive;
  o.control = d.control;
  return o;
}

Client HTTPClient(Duration timeout) {
  ClientOptions o = Transport();
  o.timeout = timeout;
  return Client(std::move(o));
}

}  // namespace kestiva::net
