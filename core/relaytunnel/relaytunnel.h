// The client end of the relay service's tunnel, shared by every program
// that keeps one open: the hub's relay agent and the desktop's push
// doorbell. GET <relay>/agent/stream?id=<id> stays open as an event stream;
// each "req" event is one request, served with the caller's handler and
// answered with POST <relay>/agent/response?id=<id>&rid=<rid>. Comments
// keep an idle stream alive; past the idle limit without a line the client
// dials again.
// Every few minutes (and after each connect) the mailboxes the identity
// wants Gmail notices for go to POST <relay>/hub/mailboxes.
//
// The identity itself (an id and a token from POST <relay>/hub/register,
// kept in a small credentials file) is here too, as is what every relay
// request shares: URLs, the token's two forms, redaction, the client.
//
// Requests from the tunnel are outside input. Client headers named
// "X-Kestiva-Relay-*" are dropped: only the relay's own marks, carried in
// the event's "relayHeaders" member, set them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/http_client.h"
#include "core/net/http_handler.h"

namespace kestiva::relaytunnel {

// ---- addresses, authorisation, redaction

// A relay URL cut into the parts the endpoints are built from.
struct RelayParts {
  std::string scheme;  // lower case
  std::string host;    // with the port, when there is one
  std::string path;    // without trailing "/"
  std::string query;   // without "?"
};
// "RelayURL must be absolute (scheme + host)"; callers put their own
// prefix in front.
extern const Error ErrNotAbsolute;
Result<RelayParts> SplitRelayURL(const std::string& url);
// scheme://host + path + endpoint, the relay's own query kept when asked.
std::string EndpointURL(const RelayParts& p, const std::string& endpoint, bool keep_query);
std::string QueryEscape(std::string_view s);
// The host (with its port) of a relay or hub address; a text that does not
// parse loses its scheme and whatever follows the host.
std::string RelayHost(std::string_view address);
// "<code> <reason>", as the relay's answers are described in errors.
std::string StatusLine(int code);

// How the tunnel's requests carry the token: the "Authorization" header, or
// (old relays, only when allowed) the "token" query parameter.
class RelayAuth {
 public:
  RelayAuth(std::string token, bool allow_legacy) : token_(std::move(token)), allow_legacy_(allow_legacy) {}
  // The URL and headers of one request in the current form.
  void Apply(net::Request& req) const;
  // After a 401: flips the form when the legacy form is allowed; true when
  // the form is now the legacy one.
  bool NoteUnauthorized();
  void UseHeader() { legacy_.store(false); }
  bool legacy() const { return legacy_.load(); }

 private:
  std::string token_;
  bool allow_legacy_;
  std::atomic<bool> legacy_{false};
};

// "?token=" / "&t=" values become "[redacted]".
std::string RedactSecrets(std::string_view text);
// The redaction of relay errors: the query of a URL in the text goes, token
// parameters and the secret itself become "[redacted]". The same error
// comes back when nothing changed.
Error RedactErr(const Error& err, const std::string& secret);

// The client every relay request uses: no overall limit, 15 s to connect
// and for the handshake, keep-alive 30 s. The relay is one the user chose,
// often on the same network, so private addresses are allowed.
net::Client RelayClient(const std::string& ca_file = "");

// POSTs JSON with "Authorization: Bearer <token>" and "X-Hub-Id: <id>".
// A positive `timeout` bounds the whole request.
Result<net::Response> PostAsIdentity(const Context& ctx, const net::Client& client, const std::string& url,
                                     const std::string& body, const std::string& id, const std::string& token,
                                     Duration timeout = Duration::zero());

// ---- the identity

struct Identity {
  std::string ID, Token, Env;
};
// A hub id the relay may hand out: 1 to 63 of [a-z0-9-]. It becomes a host
// name.
bool ValidID(std::string_view id);
// A token: 1 to 4096 printable ASCII characters without blanks. It becomes
// a header value.
bool ValidToken(std::string_view token);
// "dev" and "push" as written (trimmed); anything else is "prod".
std::string NormalizeEnv(const std::string& env);
// A valid file only: readable JSON whose trimmed id and token have the
// forms above.
std::optional<Identity> ReadIdentity(const std::string& path);
// {"id", "token", "env"} (env left out when empty), mode 0600, written
// atomically; the folder is made when missing.
Error WriteIdentity(const std::string& path, const Identity& id);

struct Registration {
  Identity identity;
  std::string cert;  // the ownership certificate, when the relay sent one
  bool fresh = false;  // registered now rather than read from the file
};
// The identity for the environment: the stored one when the file is valid
// and names the same environment, else a new registration at the relay,
// stored before it is returned. A non-positive timeout is 15 s.
Result<Registration> EnsureRegistration(const std::string& relay_url, const std::string& creds_path,
                                        const std::string& env, Duration timeout, const std::string& ca_file = "");

// ---- the tunnel

// The busy answers in flight and the bytes of relayed bodies held, shared by
// every tunnel that points at the same limits.
struct ProcessLimits {
  std::atomic<int> busy{0};
  int max_busy = 16;
  std::atomic<int64_t> body_bytes{0};
  int64_t max_body_bytes = 256LL * 1024 * 1024;
};

// Limits of one run; tests shorten the timings.
struct Tuning {
  int workers = 64;  // requests served at once, shared by the run's connections
  // All workers taken: true waits for one (the stream is not read meanwhile,
  // which holds the relay back); false answers 503 "hub busy" within
  // `limits`, or drops the request without them.
  bool wait_for_worker = false;
  ProcessLimits* limits = nullptr;
  Duration idle = std::chrono::seconds(90);
  Duration first_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(30);
  Duration report_every = std::chrono::seconds(180);
  size_t max_line = 93323264;
  // Bounds each answer post and mailbox report; zero leaves them bounded
  // only by the connection.
  Duration post_timeout = Duration::zero();
};

// What the tunnel's caller learns about one served request.
struct RequestObserver {
  // After the handler, before the answer is posted.
  std::function<void(int status, int64_t bytes_in, int64_t bytes_out)> served;
  // The relay had given up on the request (its answer post got 404).
  std::function<void(int status)> late;
};

// Asks the running tunnel for its next mailbox report now, not at its next
// tick (the set of mailboxes changed); nothing while no tunnel reports.
class ReportTrigger {
 public:
  void Fire();
  // The running tunnel's wake-up; empty when it ends.
  void Bind(std::function<void()> wake);

 private:
  std::mutex mu_;  // guards wake_
  std::function<void()> wake_;
};

struct Config {
  std::string RelayURL;
  std::string TunnelID;
  std::string Token;  // empty: no authorisation, no mailbox reports
  std::function<std::vector<std::string>()> Mailboxes;  // absent: no reports
  std::shared_ptr<ReportTrigger> ReportNow;             // may be null
  // Adds the caller's own members to each mailbox report.
  std::function<void(OrderedJson& body)> DecorateReport;
  std::function<void()> OnConnect;
  std::function<void(const Error&)> OnDisconnect;
  // A "cert" event's data.
  std::function<void(std::string_view data)> OnCert;
  // After a refused stream (401): true when the credentials were restored
  // and the next dial should come at once in the header form.
  std::function<bool(const Context& ctx)> OnUnauthorized;
  // The error a refused stream ends with; empty: the status line error.
  Error UnauthorizedError;
  // Before each relayed request's handler; may replace the request's
  // context. Absent: the request runs under the connection's context.
  std::function<RequestObserver(net::ServerRequest& req)> Observe;
  // The old relays' query-parameter form of the token, tried after a 401
  // only when this is set: a token in a URL leaks into logs on the way.
  bool AllowLegacyToken = false;
  std::string CAFile;  // extra CA bundle for an https relay with a private CA
  std::string LogPrefix = "relaytunnel";  // of every log line and error
};

// Keeps the tunnel up until ctx ends; returns the context's error then, or
// at once a configuration error ("<prefix>: empty RelayURL", "<prefix>:
// empty TunnelID", "<prefix>: RelayURL must be absolute (scheme + host)").
Error Run(const Context& ctx, net::Handler handler, Config cfg, const Tuning& tuning = {});

// Threads joined when the group ends; finished ones are joined as new ones
// start, so a long-lived group holds only the running ones.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Start(std::function<void()> fn);
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace kestiva::relaytunnel
