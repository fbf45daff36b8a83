// Profiles: the merge of enrichment, the hub's record and the user's
// curation; the profile read with its background refresh; the curation
// write with its record for other devices; name overrides and recent
// conversations; and the checks that keep links in profiles web links.
#include "core/services/senders/profile.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/platform/open.h"
#include "core/services/content/avatars.h"
#include "core/services/detached/detached.h"
#include "core/services/senders/addresses.h"

namespace kestiva::services::senders {

namespace {

// Builds a sender's profile from layers, with the user's overrides above the stored row, and
// writes the user's curation back. Small readers throw on a wrongly typed JSON value, and the
// parsers around them turn the throw into an empty result, so damaged stored text never fails a
// read. mergeSenderProfile combines the layers without touching the database; GetSenderProfileFull
// adds the cached avatar and the VIP flag and may start a refresh that a later read shows.
// SetSenderCuration stores first and then queues the same values for other devices.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Missing and null both read as empty text. Any other type throws, and since the callers' catch
// lies around the whole parse, one bad field there discards the entire document.
std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Json::type_error::create(302, std::string(key) + " is not text", &j);
  return it->get<std::string>();
}

// Missing and null read as 0; a value that ExactInteger can't give as a 64-bit whole number throws
// like a wrong type in TextOf.
int64_t IntOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (auto v = ExactInteger<int64_t>(*it)) return *v;
  throw Json::type_error::create(302, std::string(key) + " is not a whole number", &j);
}

// Null means no links, but any other non-object throws, so a text or list in this place fails the
// document that holds it.
Social SocialFrom(const Json& j) {
  Social s;
  if (!j.is_object()) {
    if (j.is_null()) return s;
    throw Json::type_error::create(302, "social is not an object", &j);
  }
  s.LinkedIn = TextOf(j, "linkedin");
  s.Twitter = TextOf(j, "twitter");
  s.Website = TextOf(j, "website");
  s.GitHub = TextOf(j, "github");
  return s;
}

// A source that isn't an object is taken as empty, yet a wrong type inside one still throws: "x"
// gives an empty source, while {"kind": 5} fails the whole record.
FieldSource SourceFrom(const Json& j) {
  FieldSource f;
  if (!j.is_object()) return f;
  f.Kind = TextOf(j, "kind");
  f.EmailDate = TextOf(j, "email_date");
  f.Samples = IntOf(j, "samples");
  return f;
}

// Blank text, broken JSON and a wrongly typed link all give no links; one bad link therefore loses
// the other three too.
Social ParseSocialText(const std::string& text) {
  if (Blank(text)) return {};
  auto j = ParseJSON(text);
  if (!j) return {};
  try {
    return SocialFrom(*j);
  } catch (const std::exception&) {
    return {};
  }
}

// No value means there are no readable overrides, which the merge treats like a sender the user
// never edited.
std::optional<SenderOverrides> ParseOverrides(const std::string& text) {
  if (Blank(text)) return std::nullopt;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    SenderOverrides o;
    o.Name = TextOf(*j, "name");
    o.Title = TextOf(*j, "title");
    o.Company = TextOf(*j, "company");
    o.Phone = TextOf(*j, "phone");
    o.AvatarURL = TextOf(*j, "avatar_url");
    // Links stays unset when "social" is missing or null, so the merge can skip links altogether.
    if (auto it = j->find("social"); it != j->end() && !it->is_null()) o.Links = SocialFrom(*it);
    if (auto it = j->find("custom"); it != j->end() && it->is_array()) {
      for (const auto& c : *it) o.Custom.push_back({TextOf(c, "label"), TextOf(c, "value")});
    }
    return o;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// More lenient than the other parsers: entries that aren't text are skipped one by one, so ["a",
// 3, "b"] gives a and b.
std::vector<std::string> ParseTags(const std::string& text) {
  std::vector<std::string> out;
  auto j = ParseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const auto& t : *j) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

// Empty links are left out, and the ordered object keeps the keys in the order written here.
OrderedJson SocialJSON(const Social& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.LinkedIn.empty()) j["linkedin"] = s.LinkedIn;
  if (!s.Twitter.empty()) j["twitter"] = s.Twitter;
  if (!s.Website.empty()) j["website"] = s.Website;
  if (!s.GitHub.empty()) j["github"] = s.GitHub;
  return j;
}

// Empty fields are left out, so overrides without any edit become exactly "{}".
// enqueueSenderCurationSync compares with that text to recognise an empty curation.
std::string OverridesJSON(const SenderOverrides& o) {
  OrderedJson j = OrderedJson::object();
  if (!o.Name.empty()) j["name"] = o.Name;
  if (!o.Title.empty()) j["title"] = o.Title;
  if (!o.Company.empty()) j["company"] = o.Company;
  if (!o.Phone.empty()) j["phone"] = o.Phone;
  if (!o.AvatarURL.empty()) j["avatar_url"] = o.AvatarURL;
  if (o.Links) j["social"] = SocialJSON(*o.Links);
  if (!o.Custom.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : o.Custom) list.push_back({{"label", c.Label}, {"value", c.Value}});
    j["custom"] = list;
  }
  return DumpJSON(j);
}

}  // namespace

// Returns the trimmed input, not the validator's result, or an empty string if the link is
// refused.
std::string SafeLink(const std::string& link) {
  std::string t(TrimSpace(link));
  if (t.empty()) return "";
  return platform::ValidateExternalURL(t) ? t : "";
}

// Filled by position, so the order here must follow the fields of Social; a reordered struct would
// silently swap links.
Social SafeSocial(const Social& s) {
  return {SafeLink(s.LinkedIn), SafeLink(s.Twitter), SafeLink(s.Website), SafeLink(s.GitHub)};
}

// Accepts inline image data, or an https link that also passes the validator; plain http is
// refused. The lower-case copy serves only the prefix tests, because the payload or path in the
// returned text may depend on case.
std::string SafeAvatarURL(const std::string& url) {
  std::string t(TrimSpace(url));
  std::string lower = ToLowerASCII(t);
  if (lower.rfind("data:image/", 0) == 0) return t;
  if (lower.rfind("https://", 0) == 0 && platform::ValidateExternalURL(t)) return t;
  return "";
}

// All or nothing: blank text, a non-object or one wrongly typed field gives no record, never a
// half-filled one.
std::optional<SenderEnrichmentRecord> parseEnrichmentJSON(const std::string& text) {
  if (Blank(text)) return std::nullopt;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    SenderEnrichmentRecord r;
    r.Email = TextOf(*j, "email");
    r.Name = TextOf(*j, "name");
    r.Title = TextOf(*j, "title");
    r.Company = TextOf(*j, "company");
    r.Tagline = TextOf(*j, "tagline");
    r.Phone = TextOf(*j, "phone");
    if (auto it = j->find("social"); it != j->end()) r.Links = SocialFrom(*it);
    r.Signature = TextOf(*j, "signature");
    r.Relationship = TextOf(*j, "relationship");
    r.Parser = IntOf(*j, "parser");
    if (auto it = j->find("stats"); it != j->end() && it->is_object()) r.StatsJSON = DumpJSON(*it);
    // HasFacts tells an empty list from a missing one: "facts": [] sets it, while a missing or
    // null value leaves it false. Anything else that isn't a list rejects the record.
    if (auto it = j->find("facts"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      r.HasFacts = true;
      for (const auto& f : *it) {
        SenderFact fact;
        fact.Kind = TextOf(f, "kind");
        fact.Text = TextOf(f, "text");
        if (auto s = f.find("source"); s != f.end()) fact.Source = SourceFrom(*s);
        r.Facts.push_back(std::move(fact));
      }
    }
    // Keys are field names such as "title"; the merge compares them with the fields the user
    // edited.
    if (auto it = j->find("sources"); it != j->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) r.Sources[k] = SourceFrom(v);
    }
    r.ComputedAt = TextOf(*j, "computed_at");
    r.V = IntOf(*j, "v");
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works on its arguments alone. A missing row is normal and leaves the hint and the address to
// fill the name; an empty address gives an empty profile, even with a hint.
SenderProfileFull mergeSenderProfile(const std::optional<db::SenderProfileRow>& row, const std::string& address,
                                     const std::string& hint) {
  SenderProfileFull p;
  p.Email = address;
  if (address.empty()) return p;
  std::optional<SenderOverrides> o;
  Social social;
  std::optional<SenderEnrichmentRecord> record;
  if (row) {
    o = ParseOverrides(row->UserOverrides);
    social = ParseSocialText(row->SocialLinks);
    record = parseEnrichmentJSON(row->EnrichmentJSON);
  }
  SenderOverrides ov = o.value_or(SenderOverrides{});
  std::set<std::string> edited;
  // The name.
  std::string stored = row ? row->Name : "";
  bool stored_counts = !stored.empty() && !EqualFoldASCII(TrimSpace(stored), address);
  std::string candidate = stored_counts ? stored : (record ? record->Name : "");
  // The first that isn't blank wins: the user's name, the stored or enriched one, the caller's
  // hint, then a name taken from the address. Only the first marks the field as edited.
  if (!Blank(ov.Name)) {
    p.Name = ov.Name;
    edited.insert("name");
  } else if (!Blank(candidate)) {
    p.Name = candidate;
  } else if (!Blank(hint)) {
    p.Name = hint;
  } else {
    p.Name = localPart(address);
  }
  // Prefers the user's value and notes the field as edited; a blank override falls back to the
  // stored value, and a blank stored value becomes empty.
  auto pick = [&](const std::string& override_value, const std::string& stored_value, const char* field) {
    if (!Blank(override_value)) {
      edited.insert(field);
      return override_value;
    }
    return Blank(stored_value) ? std::string() : stored_value;
  };
  p.Title = pick(ov.Title, row ? row->Title : "", "title");
  p.Company = pick(ov.Company, row ? row->Company : "", "company");
  p.Phone = pick(ov.Phone, row ? row->Phone : "", "phone");
  p.Tagline = row ? row->Bio : "";
  // A company set by the user isn't shown next to the tagline of the stored row.
  if (!ov.Company.empty()) p.Tagline.clear();
  if (ov.Links) {
    // Links are replaced one at a time; an empty override keeps the stored link.
    if (!ov.Links->LinkedIn.empty()) social.LinkedIn = ov.Links->LinkedIn;
    if (!ov.Links->Twitter.empty()) social.Twitter = ov.Links->Twitter;
    if (!ov.Links->Website.empty()) social.Website = ov.Links->Website;
    if (!ov.Links->GitHub.empty()) social.GitHub = ov.Links->GitHub;
  }
  // Checked after the merge, so links from the stored row pass the same test as the user's.
  p.Links = SafeSocial(social);
  // Marking "avatar" as edited also stops GetSenderProfileFull from putting the cached picture
  // over this one.
  if (std::string avatar = SafeAvatarURL(ov.AvatarURL); !avatar.empty()) {
    p.Avatar = avatar;
    p.AvatarSource = "custom";
    edited.insert("avatar");
  }
  if (row) {
    p.Tags = ParseTags(row->Tags);
    p.Note = row->UserNotes;
    p.AIInstruction = row->AIInstruction;
    // Follows the curation's timestamp, not its contents, so a curation saved with empty fields
    // still counts.
    p.HasCuration = row->CurationUpdatedAt.has_value();
    p.EnrichmentOrigin = row->EnrichmentOrigin;
  }
  if (record) {
    if (record->HasFacts) p.Facts = record->Facts;
    p.EnrichedAt = record->ComputedAt;
    for (const auto& [k, v] : record->Sources) {
      // The source of an edited field would describe the value the user replaced. With "title"
      // edited, its source is dropped and the one for "phone" stays.
      if (!edited.count(k)) p.Sources[k] = v;
    }
  }
  p.Custom = ov.Custom;
  // The set gives sorted names without repeats, such as company, name, title.
  p.EditedFields.assign(edited.begin(), edited.end());
  return p;
}

TimePoint SenderProfileService::now() const { return clock ? clock->Now() : RealClock().Now(); }

// Hands on the same database, runner and clock, so a clock or runner set on this service also
// governs the feature service.
SenderFeatureService SenderProfileService::features() const {
  SenderFeatureService f;
  f.DB = DB;
  f.RunDetached = RunDetached;
  f.clock = clock;
  return f;
}

void SenderProfileService::startBackground(const std::string& scope, const std::string& name,
                                           std::function<void(const Context&)> fn) {
  // GoDetached is used only when no runner was set.
  auto run = RunDetached ? RunDetached : BackgroundRunner(GoDetached);
  run(scope, name, std::move(fn));
}

// An unknown sender still gets a profile, but a failed row read is returned as an error. An empty
// address or a missing database gives an empty profile without one.
Result<SenderProfileFull> SenderProfileService::GetSenderProfileFull(int64_t group_id, const std::string& raw,
                                                                     const std::string& hint) {
  std::string address = lowerTrim(raw);
  if (address.empty() || !DB) return mergeSenderProfile(std::nullopt, "", hint);
  auto row = db::GetSenderProfileRow(*DB, group_id, address);
  if (!row) return Fail(row.error());
  SenderProfileFull p = mergeSenderProfile(*row, address, hint);
  // The cached picture is used only if the user chose none, and *row is tested before it is read
  // because the sender may have no row.
  if (std::find(p.EditedFields.begin(), p.EditedFields.end(), "avatar") == p.EditedFields.end() && *row &&
      !(*row)->AvatarCachePath.empty()) {
    std::string url = content::AvatarDataURL((*row)->AvatarCachePath);
    // If the cached file gives no data URL, the profile keeps the avatar fields the merge left.
    if (!url.empty()) {
      p.Avatar = url;
      p.AvatarSource = Blank((*row)->AvatarSource) ? "favicon" : (*row)->AvatarSource;
    }
  }
  // A failed lookup leaves the flag as it was and doesn't cost the caller the profile.
  if (auto vip = db::IsSenderVIPInGroup(*DB, group_id, address)) p.IsVIP = *vip;
  const TimePoint t = now();
  // Stale pictures count only while avatars are enabled; stale enrichment counts regardless. The
  // task captures this, so the service has to outlive it.
  if (group_id > 0 && (enrichmentStale(*row, t) || (AvatarsEnabled && avatarStale(*row, t)))) {
    // The read does not wait: the next one shows what the pass found.
    startBackground(GroupScope(group_id), "enrich sender",
                    [this, group_id, address](const Context& ctx) { enrichSender(ctx, group_id, address); });
  }
  return p;
}

// Replaces the curation as a whole: a request without overrides stores "{}", and one without tags
// stores "[]".
Error SenderProfileService::SetSenderCuration(const SetSenderCurationRequest& req) {
  std::string address = lowerTrim(req.Email);
  if (address.empty() || req.GroupID == 0) return Error::New("set curation: groupId + email required");
  if (!DB) return Error::New("set curation: no database");
  SenderOverrides o = req.Overrides.value_or(SenderOverrides{});
  // What the page sent is kept only as web links.
  if (o.Links) o.Links = SafeSocial(*o.Links);
  o.AvatarURL = SafeAvatarURL(o.AvatarURL);
  std::string overrides = OverridesJSON(o);
  Json tags = Json::array();
  for (const auto& t : req.Tags) tags.push_back(t);
  std::string tags_json = DumpJSON(tags);
  // The local write comes first; if it fails, nothing is queued, so other devices don't receive a
  // curation this store lacks.
  if (Error err = db::UpsertSenderCuration(*DB, req.GroupID, address, overrides, tags_json, req.Note,
                                           req.AIInstruction)) {
    return err;
  }
  enqueueSenderCurationSync(req.GroupID, address, overrides, tags_json, req.Note, req.AIInstruction);
  return Error();
}

// Returns silently when sync is off for the app or the group, or the group has no UUID; the
// curation saved locally stands either way.
void SenderProfileService::enqueueSenderCurationSync(int64_t group_id, const std::string& address,
                                                     const std::string& overrides, const std::string& tags,
                                                     const std::string& note, const std::string& instruction) {
  if (!Metasync || !DB || group_id == 0 || address.empty()) return;
  if (!Metasync->SyncEnabled() || !Metasync->GroupConfigSyncs(group_id)) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  const std::string key = *uuid + "|" + lowerTrim(address);
  // "{}" and "[]" count as empty along with blank text. If all four parts are empty, the record is
  // sent as a deletion with no payload; a single tag is enough to send the full record.
  bool empty = (Blank(overrides) || TrimSpace(overrides) == "{}") && (Blank(tags) || TrimSpace(tags) == "[]") &&
               Blank(note) && Blank(instruction);
  if (empty) {
    Metasync->EnqueueChange("sender_curation", key, "", true);
    return;
  }
  OrderedJson p;
  // Overrides and tags travel as text that itself holds JSON, not as nested values, so a receiver
  // has to parse them a second time.
  p["user_overrides"] = Blank(overrides) ? "{}" : overrides;
  p["tags"] = Blank(tags) ? "[]" : tags;
  p["user_notes"] = note;
  p["ai_instruction"] = instruction;
  Metasync->EnqueueChange("sender_curation", key, DumpJSON(p), false);
}

Result<std::map<std::string, std::string>> SenderProfileService::GetSenderNameOverrides(int64_t group_id) {
  if (!DB) return std::map<std::string, std::string>{};
  auto got = db::GetSenderNameOverrides(*DB, group_id);
  if (!got) return got;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *got) {
    // Names are trimmed, and an override of blanks alone is dropped so that it can't hide a real
    // name.
    std::string name(TrimSpace(v));
    if (!name.empty()) out[k] = name;
  }
  return out;
}

Result<std::vector<db::RecentConversation>> SenderProfileService::GetRecentConversations(int64_t group_id,
                                                                                         const std::string& address,
                                                                                         int count) {
  if (!DB) return std::vector<db::RecentConversation>{};
  // A count out of range becomes 5 and isn't clamped to the nearest bound: 0 and 26 both give 5,
  // while 25 stays.
  if (count < 1 || count > 25) count = 5;
  return db::GetRecentConversations(*DB, group_id, lowerTrim(address), count);
}

// The link is validated again at the moment of opening, and the validator's result is opened, not
// the raw input. OpenURL, when set, takes the place of the platform call.
Error SenderProfileService::OpenSenderLink(const std::string& url) {
  auto checked = platform::ValidateExternalURL(TrimSpace(url));
  if (!checked) return checked.error();
  return OpenURL ? OpenURL(*checked) : platform::OpenURL(*checked);
}

}  // namespace kestiva::services::senders
