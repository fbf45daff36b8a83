// The signed manifest and the rules of every request to the update server.
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/services/update/update.h"
#include "core/services/update/internal.h"

namespace kestiva::services::update {

// Fetches the release manifest and its detached signature, and turns them into a Manifest only
// after the signature, channel and version order have passed. FetchManifest drives this: GetBytes
// downloads through NewRequest, VerifyManifestSignature checks the raw bytes, ParseManifest reads
// them, and CheckReplay compares the version with the highest one seen for that channel. That
// record lives in highest_signed_ under mu_, is mirrored in one application setting and is read
// back by LoadHighestSigned at construction. Refusals carry a second sentence for the user, which
// the check later shows as its notice. RequestRules gives both HTTP clients their timeout and
// redirect limits.
const Error ErrTooManyRedirects = Error::New("too many redirects");
const Error ErrRedirectDowngrade = Error::New("redirect downgrades https to http — refused");

namespace {

// Bounds the manifest and the signature alike at 1 MiB (1048576 bytes). A longer manifest is cut
// there, so its signature no longer matches what was kept.
constexpr size_t kManifestLimit = 1 << 20;
constexpr char kHighestSignedKey[] = "update.highest_signed";
// Returned by a body sink that has all it wants: the transfer stops there
// and what was kept counts as the body.
const Error kEnough = Error::New("enough of the body");

}  // namespace

// The message stays the error's own text for the log and LastError, while the notice travels
// beside it as a payload. FailCheck takes it out again through RefusalNotice.
Error Refused(std::string message, std::string notice, Error cause) {
  return Error::WithPayload(std::move(message), Refusal{std::move(notice)}, std::move(cause));
}

std::string RefusalNotice(const Error& err) {
  const Refusal* r = FindPayload<Refusal>(err);
  return r ? r->notice : std::string();
}

OrderedJson ToJSON(const UpdateStatus& s) {
  // The keys are written out by hand, so a field added to UpdateStatus reaches readers of the JSON
  // only once it is listed here too. Empty texts and zeros are written like other values.
  return OrderedJson{{"enabled", s.Enabled},
                     {"autoCheck", s.AutoCheck},
                     {"currentVersion", s.CurrentVersion},
                     {"channel", s.Channel},
                     {"installKind", s.InstallKind},
                     {"installedFrom", s.InstalledFrom},
                     {"canSelfUpdate", s.CanSelfUpdate},
                     {"state", s.State},
                     {"availableVersion", s.AvailableVersion},
                     {"manualHint", s.ManualHint},
                     {"lastCheckedAt", s.LastCheckedAt},
                     {"lastError", s.LastError},
                     {"canDownload", s.CanDownload},
                     {"received", s.Received},
                     {"total", s.Total},
                     {"downloadedPath", s.DownloadedPath},
                     {"installMethod", s.InstallMethod},
                     {"installCommand", s.InstallCommand},
                     {"installFailed", s.InstallFailed},
                     {"notice", s.Notice},
                     {"restartVersion", s.RestartVersion}};
}

// Tries the stricter reading first and keeps the last error for the caller. Text that is empty
// after trimming fails at once, so a missing key or signature cannot decode to zero bytes.
Result<std::string> DecodeB64(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return Fail(Error::New("empty"));
  auto padded = encryption::Base64Decode(t);
  if (padded) return padded;
  Error last = padded.error();
  // A length of 4n+1 cannot be base64, because the last character would hold only 6 bits.
  // Otherwise the missing padding is filled in: 86 characters give 86 % 4 = 2, so two signs are
  // added, and a multiple of 4 gets none because of the outer % 4.
  if (t.find('=') == std::string::npos && t.size() % 4 != 1) {
    auto unpadded = encryption::Base64Decode(t + std::string((4 - t.size() % 4) % 4, '='));
    if (unpadded) return unpadded;
    last = unpadded.error();
  }
  // The padded URL-safe form is tried without its padding. Only a length that is a multiple of 4
  // qualifies and at most two signs are taken off, so text ending in three of them still has one
  // left.
  if (t.size() % 4 == 0 && t.back() == '=') {
    std::string stripped = t;
    int pads = 0;
    while (!stripped.empty() && stripped.back() == '=' && pads < 2) {
      stripped.pop_back();
      ++pads;
    }
    if (auto url = keys::DecodeBase64URL(stripped)) return url;
  }
  auto url = keys::DecodeBase64URL(t);
  if (url) return url;
  return Fail(url.error() ? url.error() : last);
}

Error VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string_view pub_key) {
  auto key = DecodeB64(pub_key);
  if (!key) return Wrap("update public key is not valid base64", key.error());
  // Lengths are checked before the verifier sees the buffers, and a bad length gets its own
  // message instead of reading as a failed signature.
  if (key->size() != keys::kEd25519PublicSize) {
    return Errorf("update public key is %zu bytes, want %zu", key->size(), keys::kEd25519PublicSize);
  }
  auto sig = DecodeB64(signature);
  if (!sig) return Wrap("signature is not valid base64", sig.error());
  if (sig->size() != keys::kEd25519SignatureSize) {
    return Errorf("signature is %zu bytes, want %zu", sig->size(), keys::kEd25519SignatureSize);
  }
  // The signature covers the bytes as they were received. Parsing and writing the JSON again
  // before this call could change spacing or key order and break a good signature.
  if (!keys::Ed25519Verify(*key, manifest, *sig)) return Error::New("manifest signature does not verify");
  return {};
}

// Absent and null members keep their defaults, while a member of the wrong type fails the whole
// manifest. The result is not yet trusted for a channel or against older releases; FetchManifest
// does that afterwards.
Result<Manifest> ParseManifest(std::string_view bytes) {
  auto j = ParseJSON(bytes);
  if (!j) return Fail(Wrap("parse manifest", j.error()));
  if (!j->is_object()) return Fail(Error::New("parse manifest: not a JSON object"));
  Manifest m;
  // An empty Error means success, so the callers below enter their if only on failure. The object
  // is a parameter because the same reader serves the top level and each artifact.
  auto text = [](const Json& o, const char* key, std::string* out) -> Error {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("parse manifest: %s is not a text", key);
    *out = it->get<std::string>();
    return {};
  };
  auto integer = [](const Json& o, const char* key, int64_t* out) -> Error {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    auto v = ExactInteger<int64_t>(*it);
    if (!v) return Errorf("parse manifest: %s is not an integer", key);
    *out = *v;
    return {};
  };
  if (Error e = integer(*j, "schema", &m.Schema)) return Fail(e);
  if (Error e = text(*j, "channel", &m.Channel)) return Fail(e);
  if (Error e = text(*j, "version", &m.Version)) return Fail(e);
  if (Error e = text(*j, "published_at", &m.PublishedAt)) return Fail(e);
  // A manifest without artifacts still parses. CheckOnce then finds no file for this copy and ends
  // idle instead of failing.
  if (auto arts = j->find("artifacts"); arts != j->end() && !arts->is_null()) {
    if (!arts->is_object()) return Fail(Error::New("parse manifest: artifacts is not an object"));
    for (auto it = arts->begin(); it != arts->end(); ++it) {
      if (!it->is_object()) return Fail(Errorf("parse manifest: artifact %s is not an object", it.key().c_str()));
      Artifact a;
      if (Error e = text(*it, "filename", &a.Filename)) return Fail(e);
      if (Error e = text(*it, "sha256", &a.SHA256)) return Fail(e);
      if (Error e = integer(*it, "size", &a.Size)) return Fail(e);
      if (Error e = text(*it, "url", &a.URL)) return Fail(e);
      m.Artifacts[it.key()] = std::move(a);
    }
  }
  // A missing schema is still 0 here and is refused like any other number than 1. The check comes
  // after the members are read, so a member of the wrong type is reported first.
  if (m.Schema != 1) return Fail(Errorf("unsupported manifest schema %lld", static_cast<long long>(m.Schema)));
  if (TrimSpace(m.Version).empty()) return Fail(Error::New("manifest has no version"));
  return m;
}

std::string PathOf(std::string_view url) {
  size_t scheme = url.find("//");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t slash = url.find('/', scheme + 2);
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash));
}

net::ClientOptions RequestRules(const std::string& base_url, Duration timeout, const std::string& ca_file) {
  net::ClientOptions o = net::Transport();
  o.timeout = timeout;
  o.ca_file = ca_file;
  // Streaming callers bound what they keep themselves.
  o.max_body_bytes = 0;
  // NewRequest decides about the token for the first address only. A redirect can lead to another
  // host afterwards, which is why the header is also declared as bound to its host.
  o.host_bound_headers = {std::string(kBetaTokenHeader)};
  o.redirect_policy = [](const net::Request& next, const std::vector<std::string>& via) -> Error {
    // The list starts with the original address, so five entries mean four redirects were already
    // followed and this would be the fifth.
    if (via.size() >= 5) return ErrTooManyRedirects;
    auto first = version::ParseURL(via.front());
    auto to = version::ParseURL(next.url);
    // The target is compared with the first address, not the previous hop, so a chain that began
    // with https has to stay on it throughout. A target that does not parse is refused as well; a
    // chain that began with http may go on.
    if (first && first->Scheme == "https" && (!to || to->Scheme != "https")) return ErrRedirectDowngrade;
    return {};
  };
  (void)base_url;
  return o;
}

net::Request UpdateService::NewRequest(const std::string& url) const {
  net::Request req;
  req.method = "GET";
  req.url = url;
  // Other hosts, such as one that serves artifacts, get the request without the token.
  if (!cfg_.Token.empty() && version::SameHost(url, cfg_.BaseURL)) req.headers.Set(std::string(kBetaTokenHeader), cfg_.Token);
  return req;
}

Result<std::string> UpdateService::GetBytes(const Context& ctx, const net::Client& client, const std::string& url,
                                            size_t limit) {
  net::Request req = NewRequest(url);
  std::string body;
  int status = 0;
  // A status other than 200 ends the transfer before an error page can be collected as the body.
  // The callbacks hold references to locals of this function, so they are valid only while Do
  // runs.
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    if (status != 200) return Errorf("%s: HTTP %d", PathOf(url).c_str(), status);
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    // The subtraction cannot wrap, because the body never grows past the limit. With a limit of 10
    // and 8 bytes kept, a chunk of 5 adds 2 and the transfer ends.
    size_t room = limit - body.size();
    body.append(chunk.substr(0, room));
    return body.size() >= limit ? kEnough : Error();
  };
  auto resp = client.Do(ctx, std::move(req));
  // Stopping at the limit surfaces as an error from Do, but it is the expected end here and the
  // kept bytes are returned.
  if (!resp && !Is(resp.error(), kEnough)) return Fail(resp.error());
  return body;
}

Result<Manifest> UpdateService::FetchManifest(const Context& ctx) {
  const std::string url = cfg_.BaseURL + "/updates/" + cfg_.Channel + "/manifest.json";
  auto bytes = GetBytes(ctx, meta_http_, url, kManifestLimit);
  if (!bytes) return Fail(Wrap("fetch manifest", bytes.error()));
  auto sig = GetBytes(ctx, meta_http_, url + ".sig", kManifestLimit);
  if (!sig) return Fail(Wrap("fetch signature", sig.error()));
  // Nothing in the manifest is read before this passes; even the channel and version checks below
  // rely on signed values.
  if (Error e = VerifyManifestSignature(*bytes, *sig, cfg_.PubKey)) {
    Logf("update: manifest signature rejected: %s", e.Message().c_str());
    return Fail(Refused(e.Message(),
                        "Kestiva refused the update server's list of releases: it is not signed with Kestiva's "
                        "release key. Nothing was installed; Kestiva checks again later.",
                        e));
  }
  auto m = ParseManifest(*bytes);
  if (!m) return Fail(m.error());
  // The signature alone does not tell channels apart, so a genuine manifest of another channel
  // gets this far. A build without a channel skips the comparison.
  if (!cfg_.Channel.empty() && m->Channel != cfg_.Channel) {
    return Fail(Refused(Errorf("manifest channel %s does not match build channel %s", Quote(m->Channel).c_str(),
                               Quote(cfg_.Channel).c_str())
                            .Message(),
                        "Kestiva refused the update server's list of releases: it is for the " + Quote(m->Channel) +
                            " channel, not this copy's " + Quote(cfg_.Channel) +
                            ". Nothing was installed; Kestiva checks again later."));
  }
  // This comes last because it also records the version: a manifest refused above must not raise
  // the mark.
  if (Error e = CheckReplay(*m)) return Fail(e);
  return m;
}

// A signed manifest stays valid for ever, so whoever sits between this
// program and the update server could keep serving an old one and hide
// every later release. The highest version signed for a channel is kept,
// and a manifest below it is refused instead of reading as up to date.
Error UpdateService::CheckReplay(const Manifest& m) {
  // The text is built under the lock but written after it is released, so status readers do not
  // wait for the database.
  std::string store_text;
  {
    std::lock_guard lk(mu_);
    std::string& highest = highest_signed_[m.Channel];
    // With 1.4.0 recorded, 1.3.0 is refused here, 1.4.0 passes below without a write, and 1.5.0
    // becomes the new mark. A channel seen for the first time has an empty entry and accepts any
    // version.
    if (!highest.empty() && version::IsNewer(highest, m.Version)) {
      return Refused(Errorf("manifest version %s is older than %s, which this channel already offered — refused",
                            Quote(m.Version).c_str(), Quote(highest).c_str())
                         .Message(),
                     "Kestiva refused the update server's list of releases: it offers Kestiva " + m.Version +
                         ", older than " + highest +
                         ", which it offered before. Nothing was installed; Kestiva checks again later.");
    }
    if (!highest.empty() && !version::IsNewer(m.Version, highest)) return {};
    highest = m.Version;
    Json all = Json::object();
    // All channels share one setting, so the whole map is written; saving just this channel would
    // drop the others.
    for (const auto& [channel, v] : highest_signed_) all[channel] = v;
    store_text = DumpJSON(all);
  }
  if (db_) {
    // A failed save does not fail the check. The mark still holds in memory for the rest of this
    // run.
    if (Error e = db::SetAppSetting(*db_, kHighestSignedKey, store_text, false)) {
      Logf("update: save the highest signed version: %s", e.Message().c_str());
    }
  }
  return {};
}

// Fills the map before the service is shared, so it takes no lock. A missing or unreadable record
// leaves the map empty, and the next accepted manifest starts the mark again.
void LoadHighestSigned(db::Database* db, std::map<std::string, std::string>* out) {
  if (!db) return;
  auto v = db::GetAppSetting(*db, kHighestSignedKey);
  if (!v || v->value.empty()) return;
  auto j = ParseJSON(v->value);
  if (!j || !j->is_object()) return;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Entries that are not a version are skipped, since CheckReplay has to compare what is stored
    // here.
    if (it->is_string() && version::Parse(it->get<std::string>()).OK) (*out)[it.key()] = it->get<std::string>();
  }
}

}  // namespace kestiva::services::update
