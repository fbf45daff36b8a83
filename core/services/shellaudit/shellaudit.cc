/*
 * Checks that the Lumbet web code served to phones is the code of the signed release, and
 * remembers the result per hub. RunAndRecord finds the address with TargetNow, lets Audit fetch
 * and compare everything, then saves the hub's latch as JSON in an app setting, logs and emits the
 * outcome. LumbetShellAudit only reports what was last saved and uses no network. One mutex keeps
 * runs one at a time; the other covers just the loading and saving of latches, so a report never
 * waits for a download. StartLumbetShellAudit repeats the run in the background.
 */
#include "core/services/shellaudit/shellaudit.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/events/emitter.h"
#include "core/keys/bytes.h"
#include "core/services/detached/detached.h"
#include "core/services/update/update.h"
#include "core/version/version.h"

namespace kestiva::services::shellaudit {

// Audit tells these two apart with Is: a network failure ends as "unavailable" and can be tried
// again, while an oversized answer ends as "tampered" and raises the alert.
const Error ErrShellNetwork = Error::New("lumbet shell: network");
const Error ErrShellTooLarge = Error::New("lumbet shell: too large");

namespace {

// Sizes in bytes: 8 << 20 is 8 MiB and 256 << 10 is 256 KiB. The total is needed beside the limit
// per file: five files of 7 MiB each pass kFileLimit, but the fifth brings the sum to 35 MiB, over
// the 32 MiB of kTotalLimit.
constexpr size_t kStartPageLimit = 8 << 20;
constexpr size_t kManifestLimit = 256 << 10;
constexpr size_t kSignatureLimit = 4096;
constexpr size_t kFileLimit = 8 << 20;
constexpr size_t kTotalLimit = 32 << 20;
constexpr size_t kMaxFiles = 500;
// The first bounds one request, the second the whole run with its many requests.
constexpr auto kFetchLimit = std::chrono::seconds(30);
constexpr auto kAuditLimit = std::chrono::seconds(180);

// Sent together with the values of AcceptFor, so that a server which varies its answer by these
// headers is checked on what it gives a phone.
constexpr char kPhoneAgent[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.6 Mobile/15E148 Safari/604.1";
constexpr char kUnreachable[] = "The check could not reach the relay. It tries again later.";

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A status of 0 means that no response head has arrived.
struct Fetched {
  int status = 0;
  std::string body;
};

// GET as the phone's browser does; every transport or server failure is
// ErrShellNetwork, a body over the limit ErrShellTooLarge. Statuses below
// 500 are answered.
Result<Fetched> Fetch(const Context& ctx, const std::optional<net::Client>& client, const std::string& url,
                      const std::string& accept, size_t limit) {
  auto [fctx, cancel] = WithTimeout(ctx, kFetchLimit);
  net::Request req;
  req.url = url;
  req.headers.Set("User-Agent", kPhoneAgent);
  req.headers.Set("Accept", accept);
  req.headers.Set("Accept-Language", "en-US,en;q=0.9");
  Fetched out;
  bool too_large = false;
  // Made anew for each call and returned by on_chunk, so that Is can later tell this deliberate
  // abort from a real transport error.
  const Error stop = Error::New("stop reading");
  // The status has to be stored before the body arrives, because on_chunk chooses its limit by it.
  req.on_head = [&](const net::Response& head) -> Error {
    out.status = head.status;
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    // A server error's body is not wanted; 64 KiB of it are read at most.
    const size_t cap = out.status >= 500 ? 64 << 10 : limit;
    // One byte more than the cap may be stored, which separates a full body from one that is too
    // long. With a cap of 4096 and 4000 bytes held, a chunk of 200 is cut to 97 and the size
    // becomes 4097, so reading stops; a body of exactly 4096 passes. The min keeps the unsigned
    // subtraction from wrapping.
    const size_t room = cap + 1 - std::min(cap + 1, out.body.size());
    out.body.append(chunk.substr(0, room));
    if (out.body.size() > cap) {
      // The 64 KiB cut of a server error must not count as too large, or an outage of the relay
      // would be reported as tampering.
      too_large = out.status < 500;
      return stop;
    }
    return {};
  };
  net::Client c = client ? *client : net::HTTPClient(kFetchLimit);
  auto resp = c.Do(fctx, std::move(req));
  cancel();
  // Tested before resp, because the abort that set the flag can make the request itself fail, and
  // that would then be taken for a network error.
  if (too_large) return Fail(ErrShellTooLarge);
  // The two fixed values only sort the outcome; the cause is neither shown
  // nor logged.
  if (!resp && !(out.status >= 500 && Is(resp.error(), stop))) return Fail(ErrShellNetwork);
  // Keeps ErrShellNetwork as the cause, so Is still matches while the message names the status. A
  // 503 is therefore a failed result, whereas a 404 is a successful one whose status the caller
  // must test.
  if (out.status >= 500) return Fail(Error::WithCause(Errorf("HTTP %d", out.status).Message(), ErrShellNetwork));
  return out;
}

// The build is text such as "b42", and files maps each name to its SHA-256 digest in hex.
struct ShellManifest {
  int64_t schema = 0;
  std::string kind;
  std::string build;
  std::map<std::string, std::string> files;
};

// False when the bytes are not such an object; members of the wrong type
// count as absent.
bool DecodeShellManifest(std::string_view bytes, ShellManifest* m) {
  auto j = ParseJSON(bytes);
  if (!j || !j->is_object()) return false;
  if (auto it = j->find("schema"); it != j->end() && it->is_number_integer()) m->schema = it->get<int64_t>();
  if (auto it = j->find("kind"); it != j->end() && it->is_string()) m->kind = it->get<std::string>();
  if (auto it = j->find("build"); it != j->end() && it->is_string()) m->build = it->get<std::string>();
  // This member is treated more strictly than the others: a files value that isn't an object, or
  // one digest that isn't a string, fails the whole decode. Members read before that stay in m, so
  // Audit can still name the build of a list it turns down.
  if (auto it = j->find("files"); it != j->end()) {
    if (!it->is_object()) return false;
    for (const auto& [name, digest] : it->items()) {
      if (!digest.is_string()) return false;
      m->files[name] = digest.get<std::string>();
    }
  }
  return true;
}

// LatchFromJSON reads these same keys back from the app setting, so renaming one loses what was
// saved under the old name.
Json LatchJSON(const Latch& l) {
  return Json{{"signedSeen", l.signedSeen}, {"highestBuild", l.highestBuild}, {"last", Json(ToJSON(l.last))}};
}

// Lenient on purpose of loading: a missing or wrongly typed member keeps the value a new Latch
// has, and the others are still read.
Latch LatchFromJSON(const Json& j) {
  Latch l;
  if (!j.is_object()) return l;
  if (auto it = j.find("signedSeen"); it != j.end() && it->is_boolean()) l.signedSeen = it->get<bool>();
  if (auto it = j.find("highestBuild"); it != j.end() && it->is_number_integer()) l.highestBuild = it->get<int64_t>();
  if (auto it = j.find("last"); it != j.end()) l.last = InfoFromJSON(*it);
  return l;
}

// The steps depend on their order. The path is cut first, so an "@" inside it isn't taken for the
// end of user information. Brackets are looked for before the port, because an IPv6 host contains
// colons itself; it keeps its brackets. Without a closing bracket, npos + 1 wraps to 0 and the
// result is empty. "host:8443/path" gives "host".
std::string HostOf(std::string_view address) {
  std::string_view s = TrimSpace(address);
  if (size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') return std::string(s.substr(0, s.find(']') + 1));
  return std::string(s.substr(0, s.find(':')));
}

}  // namespace

// Serves both the event and the saved latch, so a change of keys affects stored data too.
// InfoFromJSON is its counterpart.
OrderedJson ToJSON(const Info& i) {
  return OrderedJson{{"state", i.state},         {"build", i.build},       {"highestBuild", i.highestBuild},
                     {"detail", i.detail},       {"checkedAt", i.checkedAt}, {"lastOkAt", i.lastOkAt},
                     {"hubId", i.hubId},         {"alert", i.alert}};
}

// Never fails: a missing or wrongly typed member becomes "", 0 or false, so an incomplete saved
// record still loads.
Info InfoFromJSON(const Json& j) {
  Info i;
  if (!j.is_object()) return i;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  i.state = text("state");
  i.build = text("build");
  i.highestBuild = text("highestBuild");
  i.detail = text("detail");
  i.checkedAt = num("checkedAt");
  i.lastOkAt = num("lastOkAt");
  i.hubId = text("hubId");
  auto a = j.find("alert");
  i.alert = a != j.end() && a->is_boolean() && a->get<bool>();
  return i;
}

// Only scripts and style sheets at the top level get a query. With build number "42", "app.js"
// gives "?v=42", while "index.html" and "icons/a.js" give "". The number comes without its leading
// b.
std::string ShellQuery(std::string_view name, std::string_view build_number) {
  if (build_number.empty() || name.find('/') != std::string_view::npos) return "";
  if (!name.ends_with(".js") && !name.ends_with(".css")) return "";
  return "?v=" + std::string(build_number);
}

// Audit appends the name directly to the base address, so a name must neither climb out of it nor
// alter the URL's structure. Each part between slashes is tested: "icons/../sw.js" fails on "..",
// and "a//b" and "icons/" fail on an empty part. Percent signs are refused too, which rules out
// encoded dots and slashes.
bool SafeShellPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of("?#\\%") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Accepts b and a positive number, with white space around it: "b42" gives 42. "42", "b", "b0",
// "b-3" and "b4x" give nothing, and so does a number too large for int64_t, which from_chars
// reports as an error.
std::optional<int64_t> ParseShellBuild(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() < 2 || s.front() != 'b') return std::nullopt;
  s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

// Audit lower-cases the listed digest before it compares, so the hex from here has to be in lower
// case.
std::string ShellSHA256Hex(std::string_view bytes) { return keys::Hex(keys::SHA256({bytes})); }

// The extension is taken from the last path part only, so a dot in a folder name doesn't count:
// "v1.2/app" has none and is asked for like a page.
std::string AcceptFor(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : ToLowerASCII(base.substr(dot));
  if (ext.empty() || ext == ".html") return "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  if (ext == ".css") return "text/css,*/*;q=0.1";
  if (ext == ".png" || ext == ".svg") return "image/webp,image/avif,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";
  return "*/*";
}

// Gives a value from a up to but not including b; the - 1 is there because the distribution
// includes its upper end. An empty or reversed range returns a, since the distribution may not be
// given an upper end below 0.
Duration JitterBetween(Duration a, Duration b) {
  if (a >= b) return a;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, (b - a).count() - 1);
  return a + Duration(d(rng));
}

// A PubKey that is set takes precedence over the built-in release key; one of white space only
// counts as unset. An empty result switches the check off.
std::string LumbetShellAuditService::Key() const {
  std::string k(TrimSpace(PubKey));
  if (k.empty()) k = std::string(TrimSpace(version::ReleasePublicKey()));
  return k;
}

// Exactly one kind of answer comes back: on with hub_id and base filled, no_server,
// awaiting_relay, or no flag at all, which means that the relay isn't used. LumbetShellAudit picks
// its "off" text by these flags.
LumbetShellAuditService::Where LumbetShellAuditService::TargetNow() {
  Where w;
  if (!Target) {
    w.no_server = true;
    return w;
  }
  auto mode = Target->DeviceSyncMode();
  if (!mode || mode->no_server) {
    w.no_server = true;
    return w;
  }
  w.hub_id = std::string(TrimSpace(mode->hub_id));
  const std::string relay(TrimSpace(mode->relay_address));
  if (w.hub_id.empty()) {
    w.awaiting_relay = mode->mode == "local_server" && !relay.empty();
    return w;
  }
  // A local server with a hub but without a relay address has nothing to check; the fresh Where
  // leaves all flags unset.
  if (mode->mode == "local_server" && relay.empty()) return Where{};
  if (BaseURLFor) {
    w.base = BaseURLFor(w.hub_id);
  } else {
    std::optional<std::string> env;
    if (Env) {
      env = Env("KESTIVA_LUMBET_HOST");
    } else if (const char* v = std::getenv("KESTIVA_LUMBET_HOST")) {
      env = std::string(v);
    }
    // Set but empty means no Lumbet host: the shell comes from the relay.
    const std::string lumbet = env ? std::string(TrimSpace(*env)) : DefaultLumbetHost;
    // The hub id is a path part on a Lumbet host but a sub-domain on a relay. Both forms end in a
    // slash, which Audit relies on when it appends file names.
    if (!lumbet.empty()) {
      w.base = "https://" + lumbet + "/" + w.hub_id + "/lumbet/";
    } else {
      std::string host = relay.empty() ? DefaultRelayHost : HostOf(relay);
      w.base = "https://" + w.hub_id + "." + host + "/lumbet/";
    }
  }
  w.on = true;
  return w;
}

// The caller must hold latch_mu_. No database, no setting, blank text and unreadable JSON all give
// an empty map, the same as before the first run.
std::map<std::string, Latch> LumbetShellAuditService::LoadLatchesLocked() {
  std::map<std::string, Latch> out;
  if (!DB) return out;
  auto v = db::GetAppSetting(*DB, kSettingKey);
  if (!v || TrimSpace(v->value).empty()) return out;
  auto j = ParseJSON(v->value);
  if (!j || !j->is_object()) return out;
  for (const auto& [hub, latch] : j->items()) out[hub] = LatchFromJSON(latch);
  return out;
}

// Works on its own copy of the latch and returns it beside the result; saving is left to
// RunAndRecord. Nothing the list says about the files is acted on until its signature holds.
std::pair<Info, Latch> LumbetShellAuditService::Audit(const Context& ctx, const std::string& base,
                                                      const std::string& key, Latch latch) {
  Info info;
  // Each exit goes through here. It captures latch by reference, so the returned pair includes the
  // changes made up to that point.
  auto end = [&](const std::string& state, const std::string& detail, const std::string& build = "") {
    info.state = state;
    info.detail = detail;
    info.build = build;
    return std::make_pair(info, latch);
  };
  auto failed = [](const Result<Fetched>& r, const Error& which) { return !r && Is(r.error(), which); };

  auto page = Fetch(ctx, HTTPClient, base, AcceptFor("index.html"), kStartPageLimit);
  // The specific error is tested before the general one, as both are failed results; the other way
  // round an oversized page would end as "unavailable". The same order is used for each fetch
  // below.
  if (failed(page, ErrShellTooLarge)) return end("tampered", "The relay serves a Lumbet start page that is too large.");
  if (!page) return end("unavailable", kUnreachable);

  auto list = Fetch(ctx, HTTPClient, base + "manifest.json", "*/*", kManifestLimit);
  if (failed(list, ErrShellTooLarge)) return end("tampered", "The relay serves a Lumbet code list that is too large.");
  if (!list) return end("unavailable", kUnreachable);
  if (list->status != 200) {
    // What a missing list means depends on the past: once a signed one was seen for this hub it is
    // an alert, before that merely "unavailable". The missing signature further down is handled in
    // the same way.
    if (latch.signedSeen) return end("tampered", "The relay does not serve the signed Lumbet code list any more. Before, it did.");
    return end("unavailable", "The relay does not serve a Lumbet code list yet.");
  }

  ShellManifest m;
  const bool decoded = DecodeShellManifest(list->body, &m);
  auto sig = Fetch(ctx, HTTPClient, base + "manifest.json.sig", "*/*", kSignatureLimit);
  if (failed(sig, ErrShellTooLarge)) return end("tampered", "The Lumbet code list signature is not valid.", m.build);
  if (!sig) return end("unavailable", kUnreachable);
  if (sig->status != 200) {
    if (latch.signedSeen) return end("tampered", "The Lumbet code list has no signature now. Before, it had one.", m.build);
    return end("unsigned", "The Lumbet code list has no signature. The check cannot prove the code.", m.build);
  }
  // A returned error means that the signature failed. It is checked over the bytes as received,
  // not over the decoded manifest, because writing the JSON out again could change them.
  if (update::VerifyManifestSignature(list->body, sig->body, key)) {
    return end("tampered", "The Lumbet code list signature is not valid.", m.build);
  }
  if (!decoded || m.kind != "kestiva-lumbet-shell" || m.schema != 1) {
    return end("tampered", "The signed Lumbet code list has an incorrect format.", m.build);
  }
  const std::optional<int64_t> n = ParseShellBuild(m.build);
  if (!n) return end("tampered", "The signed Lumbet code list has an incorrect build number.", m.build);
  // Set as soon as signature, format and build number hold, and kept even if a later step fails.
  // From then on a missing list or signature counts as tampering.
  latch.signedSeen = true;

  for (const char* required : {"index.html", "app.js", "sw.js"}) {
    if (!m.files.count(required)) {
      return end("tampered", std::string("The signed Lumbet code list does not include ") + required + ".", m.build);
    }
  }
  if (m.files.size() > kMaxFiles) return end("tampered", "The signed Lumbet code list has too many files.", m.build);
  // All names are checked before the first file is requested, so one bad name stops the run
  // without any of the listed files being fetched.
  for (const auto& [name, digest] : m.files) {
    if (!SafeShellPath(name)) return end("tampered", "The signed Lumbet code list has an incorrect file name.", m.build);
  }
  // std::map keeps the names in ascending byte order.
  if (page->status != 200) return end("tampered", "The relay does not serve the Lumbet start page.", m.build);
  // The loop over required names has shown that this entry exists, so operator[] doesn't insert an
  // empty one.
  if (ShellSHA256Hex(page->body) != ToLowerASCII(TrimSpace(m.files["index.html"]))) {
    return end("tampered", "The Lumbet start page does not agree with the signed code list.", m.build);
  }

  const std::string number = std::to_string(*n);
  size_t total = 0;
  // The list includes index.html, so it is fetched again under its own name: the page at the base
  // address and the named file must both match the digest.
  for (const auto& [name, digest] : m.files) {
    auto f = Fetch(ctx, HTTPClient, base + name + ShellQuery(name, number), AcceptFor(name), kFileLimit);
    if (failed(f, ErrShellTooLarge)) {
      return end("tampered", "The relay serves a Lumbet file that is too large: " + name + ".", m.build);
    }
    if (!f) return end("unavailable", kUnreachable);
    if (f->status != 200) return end("tampered", "The relay does not serve the Lumbet file " + name + ".", m.build);
    // Added up as the files arrive, so the run stops at the file that passes the limit and doesn't
    // fetch the rest.
    total += f->body.size();
    if (total > kTotalLimit) return end("tampered", "The Lumbet code is too large.", m.build);
    if (ShellSHA256Hex(f->body) != ToLowerASCII(TrimSpace(digest))) {
      return end("tampered", "The Lumbet file " + name + " does not agree with the signed code list.", m.build);
    }
  }
  // Comes after the file checks, so "rollback" means a complete, correctly signed but older
  // release. With 42 as the highest build, b40 is reported and the latch stays at 42; b42 again is
  // fine. A highest build of 0 means that none was recorded.
  if (latch.highestBuild > 0 && *n < latch.highestBuild) {
    return end("rollback",
               "The relay serves an older Lumbet build (" + m.build + ") than before (b" +
                   std::to_string(latch.highestBuild) + ").",
               m.build);
  }
  // Reached only when everything agreed, so a build that failed a check never raises the mark.
  latch.highestBuild = std::max(latch.highestBuild, *n);
  return end("ok", "The Lumbet code from the relay agrees with the signed release.", m.build);
}

// Answers at once from the saved state; it starts no check.
Info LumbetShellAuditService::LumbetShellAudit() {
  Where w = TargetNow();
  Info info;
  if (!w.on) {
    info.state = "off";
    info.detail = w.no_server ? "There is no phone app to check: this computer is not paired with a sync server yet."
                  : w.awaiting_relay
                      ? "Lumbet goes through the relay, but this computer's sync server is not registered with the "
                        "relay yet. The check runs once it is."
                      : "Lumbet does not go through the relay on this device. No check is necessary.";
    return info;
  }
  if (Key().empty()) {
    info.state = "off";
    info.hubId = w.hub_id;
    info.detail = "This build has no release key. The check is off.";
    return info;
  }
  std::lock_guard lk(latch_mu_);
  auto latches = LoadLatchesLocked();
  // For a hub not seen before this adds a default latch to the local map only; nothing is written
  // to the database.
  const Latch& l = latches[w.hub_id];
  info = l.last;
  info.hubId = w.hub_id;
  if (l.highestBuild > 0) info.highestBuild = "b" + std::to_string(l.highestBuild);
  return info;
}

// Holds run_mu_ from start to end, so a second caller waits and then does a run of its own.
Info LumbetShellAuditService::RunAndRecord(const Context& ctx) {
  std::lock_guard run(run_mu_);
  Where w = TargetNow();
  const std::string key = Key();
  // With nothing to check, the "off" text is returned and nothing is saved, logged or emitted. The
  // call takes latch_mu_, which isn't held at this point.
  if (!w.on || key.empty()) return LumbetShellAudit();
  auto [actx, cancel] = WithTimeout(ctx, kAuditLimit);
  Latch latch;
  {
    std::lock_guard lk(latch_mu_);
    latch = LoadLatchesLocked()[w.hub_id];
  }
  // Kept aside because Audit starts from an empty Info; without it a failed run would erase the
  // time of the last good one.
  const int64_t previous_ok = latch.last.lastOkAt;
  auto [info, next] = Audit(actx, w.base, key, latch);
  cancel();
  info.hubId = w.hub_id;
  info.checkedAt = UnixMillis(Now ? Now() : RealClock().Now());
  info.lastOkAt = info.state == "ok" ? info.checkedAt : previous_ok;
  // "unsigned" and "unavailable" don't raise the alert.
  info.alert = info.state == "tampered" || info.state == "rollback";
  info.highestBuild = next.highestBuild > 0 ? "b" + std::to_string(next.highestBuild) : "";
  next.last = info;
  {
    std::lock_guard lk(latch_mu_);
    // Loaded again rather than reused, so that only this hub's entry is replaced and those of
    // other hubs are written back as stored.
    auto latches = LoadLatchesLocked();
    latches[w.hub_id] = next;
    if (DB) {
      Json all = Json::object();
      for (const auto& [hub, l] : latches) all[hub] = LatchJSON(l);
      // A failed save is only logged: the result is still emitted and returned, but the next run
      // starts from the older latch.
      if (Error e = db::SetAppSetting(*DB, kSettingKey, DumpJSON(all), false)) {
        Logf("lumbet shell audit: save state: %s", e.Message().c_str());
      }
    }
  }
  // The build is text from the served list and may come from one that failed its checks. JSON
  // quoting escapes line breaks and quotes, so the log entry stays on one line.
  const std::string quoted = Json(info.build).dump();
  if (info.alert) {
    Logf("lumbet shell audit: ALERT %s for hub %s (build %s): %s", info.state.c_str(), info.hubId.c_str(),
         quoted.c_str(), info.detail.c_str());
  } else {
    Logf("lumbet shell audit: %s for hub %s (build %s)", info.state.c_str(), info.hubId.c_str(), quoted.c_str());
  }
  // Emitted for good results too, while run_mu_ is still held: a handler must not wait for another
  // RunAndRecord.
  if (Events) Events->Emit(kEventName, Json(ToJSON(info)));
  return info;
}

// The task holds its own shared_ptr, so the service lives as long as the loop. A null service
// starts nothing.
void StartLumbetShellAudit(const Context& ctx, std::shared_ptr<LumbetShellAuditService> svc) {
  if (!svc) return;
  GoDetached("global", "lumbet shell audit", [svc, ctx](const Context& task) {
    // Ends with the program's background work or with ctx, on ctx's clock.
    auto [c, cancel] = WithCancel(WithClock(task, ctx.clock()));
    auto stop = ctx.OnCancel(cancel);
    // The first check comes 2 to 6 minutes after the start, later ones 5 to 7 hours after the
    // previous run has ended. A new random wait is drawn each time.
    Duration wait = JitterBetween(std::chrono::minutes(2), std::chrono::minutes(6));
    while (SleepFor(c, wait)) {
      svc->RunAndRecord(c);
      wait = JitterBetween(std::chrono::hours(5), std::chrono::hours(7));
    }
  });
}

}  // namespace kestiva::services::shellaudit
