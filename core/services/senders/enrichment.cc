// Sender enrichment: when a profile read starts the device's own pass, the
// pass itself (the richest signature of the sender's ten newest messages,
// and an avatar), and the applier of the hub's records. Hub results win
// the text columns; both writers leave the user's curation alone.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/enrichment.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/internal.h"
#include "core/services/senders/profile.h"
#include "core/services/senders/signature.h"

namespace kestiva::services::senders {

namespace {

constexpr Duration kWeek = std::chrono::hours(24 * 7);
constexpr Duration kAvatarBound = std::chrono::seconds(10);

// Enrichment written before this instant came from an older parser.
TimePoint CutOver() {
  static const TimePoint t = *ParseRFC3339("2026-11-05T00:00:00Z");
  return t;
}

// Empty links are left out, and the ordered object fixes the key order, so equal links give equal
// text.
std::string SocialText(const Social& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.LinkedIn.empty()) j["linkedin"] = s.LinkedIn;
  if (!s.Twitter.empty()) j["twitter"] = s.Twitter;
  if (!s.Website.empty()) j["website"] = s.Website;
  if (!s.GitHub.empty()) j["github"] = s.GitHub;
  return DumpJSON(j);
}

// Counts the filled fields, from 0 to 8, so that enrichSender can compare signatures by richness.
int Score(const ParsedSignature& p) {
  int n = 0;
  for (const std::string* f : {&p.Phone, &p.Title, &p.Company, &p.Tagline, &p.LinkedIn, &p.Twitter, &p.GitHub,
                               &p.Website}) {
    n += !f->empty();
  }
  return n;
}

// The process's local passes in progress, one per database, group and
// address.
RunningKeys& enrichingNow() {
  static RunningKeys r;
  return r;
}

}  // namespace

bool enrichmentStale(const std::optional<db::SenderProfileRow>& row, TimePoint now) {
  if (!row) return true;
  // This comes before the time checks, so a hub row without EnrichedAt doesn't start a local pass
  // that could replace hub values.
  if (row->EnrichmentOrigin == "hub") return false;
  if (!row->EnrichedAt) return true;
  if (*row->EnrichedAt < CutOver()) return true;
  // An age of exactly one week still counts as fresh.
  return now - *row->EnrichedAt > kWeek;
}

bool avatarStale(const std::optional<db::SenderProfileRow>& row, TimePoint now) {
  // Only hub rows without a cached picture qualify. For other rows the avatar is fetched as part
  // of the full local pass, which enrichmentStale governs.
  if (!row || row->EnrichmentOrigin != "hub" || !row->AvatarCachePath.empty()) return false;
  return !row->AvatarCheckedAt || now - *row->AvatarCheckedAt > kWeek;
}

// Stored links win field by field and the signature fills the gaps: stored LinkedIn A with parsed
// LinkedIn B and GitHub C gives A and C. Stored text that is blank or not a JSON object counts as
// having no links.
std::string mergeSocialJSON(const std::string& stored, const ParsedSignature& parsed) {
  Social s;
  if (!TrimSpace(stored).empty()) {
    if (auto j = ParseJSON(stored); j && j->is_object()) {
      auto text = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The values are passed by position, so their order must match the order in which Social
      // takes them.
      s = {text("linkedin"), text("twitter"), text("website"), text("github")};
    }
  }
  if (s.LinkedIn.empty()) s.LinkedIn = parsed.LinkedIn;
  if (s.Twitter.empty()) s.Twitter = parsed.Twitter;
  if (s.GitHub.empty()) s.GitHub = parsed.GitHub;
  if (s.Website.empty()) s.Website = parsed.Website;
  return SocialText(SafeSocial(s));
}

void SenderProfileService::fetchAvatarOnly(const Context& ctx, int64_t group_id, const std::string& address,
                                           const std::optional<db::SenderProfileRow>& row) {
  if (!AvatarsEnabled || !FetchAvatar || (row && !row->AvatarCachePath.empty())) return;
  auto [actx, cancel] = WithTimeout(ctx, kAvatarBound);
  AvatarFetch got = FetchAvatar(actx, address);
  cancel();
  // This tests the caller's context, not the timed one: a fetch that ran out of its ten seconds is
  // still stamped, while a cancelled pass writes nothing.
  if (ctx.Done()) return;
  // A fetch that found nothing is stamped too, so the next try waits a week.
  Ignore(db::UpdateSenderAvatar(*DB, group_id, address, got.Source, got.Path));
}

// Claims the sender, starts from the stored values, lays the best recent signature over them,
// fills in an avatar and writes once at the end. A pass cancelled at one of its checks therefore
// leaves the row as it was.
void SenderProfileService::enrichSender(const Context& ctx, int64_t group_id, const std::string& raw) {
  if (!DB || group_id <= 0) return;
  const std::string address = lowerTrim(raw);
  if (address.empty()) return;
  const std::string key = DatabaseKey(*DB) + "|" + std::to_string(group_id) + ":" + address;
  // A second call for the same sender returns at once and doesn't wait for the first one's result.
  if (!enrichingNow().TryAdd(key)) return;
  // Frees the key on every return below. It is created only after TryAdd succeeds, so a refused
  // call can't release the key of the pass that is running.
  struct Release {
    std::string key;
    ~Release() { enrichingNow().Remove(key); }
  } release{key};
  db::Database& db = *DB;
  auto row = db::GetSenderProfileRow(db, group_id, address);
  if (!row) return;
  if (*row && (*row)->EnrichmentOrigin == "hub") {
    fetchAvatarOnly(ctx, group_id, address, *row);
    return;
  }
  const db::SenderProfileRow* r = row->has_value() ? &**row : nullptr;
  db::SenderEnrichment w;
  // Seeding with the stored values means that a pass that finds nothing hands them back instead of
  // blanks. Title, company and tagline are left out here because whether to keep them is decided
  // after the parse.
  if (r) {
    w.Phone = r->Phone;
    w.SocialLinks = r->SocialLinks;
    w.SignatureBlockText = r->SignatureBlockText;
    w.AvatarSource = r->AvatarSource;
    w.AvatarCachePath = r->AvatarCachePath;
  }
  std::optional<ParsedSignature> kept;
  // Starting below zero lets the first signature with contact data win even at a score of 0.
  int best = -1;
  if (auto bodies = db::GetRecentInboundBodies(db, group_id, address, 10)) {
    for (const auto& b : *bodies) {
      if (ctx.Done()) return;
      // An HTML-only body is read from its stored canonical text, the same
      // text the parse would make of the HTML.
      ParsedSignature p = !TrimSpace(b.Text).empty()      ? ParseSenderSignature(b.Text, address, b.SenderName)
                          : !TrimSpace(b.Canonical).empty() ? ParseSenderSignatureText(b.Canonical, address, b.SenderName)
                                                            : ParseSenderSignature(b.HTML, address, b.SenderName);
      if (!p.hasContact()) continue;
      int score = Score(p);
      // The strict comparison keeps the earlier body in the list when two score the same.
      if (score > best) {
        best = score;
        kept = std::move(p);
      }
    }
  }
  if (kept) {
    w.Title = kept->Title;
    w.Company = kept->Company;
    w.Tagline = kept->Tagline;
  }
  // The stored title, company and tagline return as a set when the parse gave no title, so they
  // are not mixed from two sources. Rows stamped before the cut-over are excluded, which lets
  // values from the older parser lapse.
  if ((!kept || kept->Title.empty()) && r && r->EnrichedAt && !(*r->EnrichedAt < CutOver())) {
    w.Title = r->Title;
    w.Company = r->Company;
    w.Tagline = r->Bio;
  }
  if (kept) {
    w.SignatureBlockText = kept->Raw;
    // A stored phone wins over the signature's, which only fills an empty one.
    if (w.Phone.empty()) w.Phone = kept->Phone;
    w.SocialLinks = mergeSocialJSON(r ? r->SocialLinks : "", *kept);
  }
  if (AvatarsEnabled && FetchAvatar && w.AvatarCachePath.empty()) {
    auto [actx, cancel] = WithTimeout(ctx, kAvatarBound);
    AvatarFetch got = FetchAvatar(actx, address);
    cancel();
    // An empty source means nothing was found, and the seeded avatar fields stay as they are.
    if (!got.Source.empty()) {
      w.AvatarSource = got.Source;
      w.AvatarCachePath = got.Path;
    }
  }
  if (ctx.Done()) return;
  // Nothing is returned to the caller, so a failed write shows only in the debug log.
  if (Error err = db::UpdateSenderEnrichment(db, group_id, address, w)) {
    Debugf("enrich sender %s: %s", address.c_str(), err.Message().c_str());
  }
}

db::HubEnrichmentColumns recordColumns(const std::string& payload, const SenderEnrichmentRecord& record) {
  db::HubEnrichmentColumns c;
  c.Title = record.Title;
  c.Company = record.Company;
  c.Tagline = record.Tagline;
  c.Phone = record.Phone;
  c.SocialLinks = SocialText(SafeSocial(record.Links));
  c.SignatureBlockText = record.Signature;
  c.RelationshipType = record.Relationship;
  // The payload is kept whole beside the columns, so details without a column, such as the stats
  // SenderContextFor reads, can be parsed from it later.
  c.EnrichmentJSON = payload;
  // This mark is what makes enrichmentStale and enrichSender leave the text columns to the hub.
  c.Origin = "hub";
  c.Version = record.Parser;
  return c;
}

Error ApplySyncedSenderEnrichment(db::Database& db, int64_t group_id, const std::string& raw,
                                  const std::string& payload, bool deleted) {
  const std::string address = lowerTrim(raw);
  if (group_id <= 0 || address.empty()) return Error();
  // Deletion is handled before parsing, so it works without a readable payload.
  if (deleted) return db::ClearSenderHubEnrichment(db, group_id, address);
  auto parsed = ParseJSON(payload);
  if (!parsed) return Wrap("sender_enrichment: bad payload", parsed.error());
  auto record = parseEnrichmentJSON(payload);
  // The text is already known to be valid JSON here, so a failure can be reported as a matter of
  // field types.
  if (!record) return Wrap("sender_enrichment: bad payload", Error::New("a field has the wrong type"));
  // A record without an address is accepted under its key. One that names another address is
  // refused, so it can't be filed under the wrong sender; case and outer blanks don't matter.
  if (!record->Email.empty() && !EqualFoldASCII(TrimSpace(record->Email), address)) {
    return Error::New("sender_enrichment: key/payload address mismatch");
  }
  return db::UpdateSenderHubEnrichment(db, group_id, address, recordColumns(payload, *record));
}

Error ApplySyncedSenderSuggestion(db::Database& db, const std::string& key, const std::string& payload,
                                  bool deleted) {
  size_t first = key.find('|');
  size_t last = key.rfind('|');
  if (first == std::string::npos || last == first) return Error();
  std::string target = lowerTrim(key.substr(first + 1, last - first - 1));
  std::string kind(TrimSpace(key.substr(last + 1)));
  if (target.empty() || kind.empty()) return Error();
  auto id = db::AccountIDByEmail(db, key.substr(0, first));
  if (!id) return id.error();
  // An unknown account is an error, unlike a malformed key, so the caller learns that the record
  // was not applied.
  if (!*id || **id == 0) return Error::New("sender_suggestion: no account for " + key.substr(0, first));
  if (deleted) {
    auto gone = db::ClearSenderSuggestionState(db, **id, target, kind);
    return gone ? Error() : gone.error();
  }
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return Error::New("sender_suggestion: bad payload");
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string state = text("state");
  std::string decided = text("decided_at");
  // Other states, including a missing one, are ignored without an error and leave the stored
  // answer alone.
  if (state != "accepted" && state != "dismissed") return Error();
  auto stored = db::GetSenderSuggestionState(db, **id, target, kind);
  if (!stored) return stored.error();
  // Applying the same record again writes nothing. The same state with another decision time does
  // get written.
  if (*stored && (*stored)->State == state && (*stored)->DecidedAt == decided) return Error();
  return db::SetSenderSuggestionState(db, **id, target, kind, state, decided);
}

}  // namespace kestiva::services::senders
