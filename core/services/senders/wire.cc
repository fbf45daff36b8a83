/*
 * Turns sender records into the page's JSON and reads the page's requests back into structs. The
 * functions share no state: the writers only build a value from their argument, and
 * SenderPanelJSON assembles its answer from the smaller writers in the same file. Keys go out in
 * the order of the assignments, so moving a line changes the output. The readers at the end hand a
 * fill lambda to ReadPageObject, which deals with null, with a non-object and with exceptions
 * thrown while the keys are read.
 */
#include "core/services/senders/wire.h"

#include "core/base/text.h"
#include "core/wire/wire.h"

namespace kestiva::services::senders {

// No stored decision gives JSON null rather than an object with blank fields. The keys here are
// snake_case while the sender lists below use camelCase; both spellings are fixed by the page, so
// they can't be unified on this side alone.
OrderedJson SenderPreferenceJSON(const std::optional<db::SenderPreference>& p) {
  if (!p) return nullptr;
  OrderedJson j;
  j["account_id"] = p->AccountID;
  j["sender_email"] = p->SenderEmail;
  j["decision"] = p->Decision;
  j["source"] = p->Source;
  j["decided_at"] = p->DecidedAt;
  return j;
}

// Starting from array() matters for an empty list: the page then gets [] where a default-built
// value would be null.
OrderedJson VIPSendersJSON(const std::vector<db::VIPSenderInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : list) {
    out.push_back({{"senderEmail", v.SenderEmail}, {"displayName", v.DisplayName}, {"emailCount", v.EmailCount}});
  }
  return out;
}

// Has the keys of VIPSendersJSON plus "important", which is written for false as well as true.
OrderedJson AutoVIPSendersJSON(const std::vector<db::AutoVIPSenderInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : list) {
    out.push_back({{"senderEmail", v.SenderEmail},
                   {"displayName", v.DisplayName},
                   {"emailCount", v.EmailCount},
                   {"important", v.Important}});
  }
  return out;
}

// The account key is "accountId" here but "account_id" in SenderPreferenceJSON, so code that reads
// one form can't be reused for the other.
OrderedJson MutedSendersJSON(const std::vector<db::MutedSender>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : list) {
    out.push_back({{"accountId", m.AccountID}, {"senderEmail", m.SenderEmail}, {"mutedAt", m.MutedAt}});
  }
  return out;
}

namespace {

// A link that is empty leaves its key out, so a sender with only a website gives {"website": ...}.
// With no links at all the result is still {}, because j starts as an object and not as null.
OrderedJson PageSocialJSON(const Social& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.LinkedIn.empty()) j["linkedin"] = s.LinkedIn;
  if (!s.Twitter.empty()) j["twitter"] = s.Twitter;
  if (!s.Website.empty()) j["website"] = s.Website;
  if (!s.GitHub.empty()) j["github"] = s.GitHub;
  return j;
}

// Only "kind" is certain to be there. A count of 0 is dropped like an empty date: Samples 3
// without a date gives kind and samples, Samples 0 without a date gives kind alone.
OrderedJson PageSourceJSON(const FieldSource& f) {
  OrderedJson j;
  j["kind"] = f.Kind;
  if (!f.EmailDate.empty()) j["email_date"] = f.EmailDate;
  if (f.Samples) j["samples"] = f.Samples;
  return j;
}

// Both arms are wrapped in OrderedJson because the two branches of ?: need one common type; a
// string and nullptr have none.
OrderedJson PageTimeOrNull(const std::optional<TimePoint>& t) {
  return t ? OrderedJson(FormatRFC3339(*t)) : OrderedJson(nullptr);
}

// Used by both SenderPanelJSON and NoteWatchesJSON, so a key added here shows up in both answers.
// "retiredAt" is missing, not empty, when there is no such time.
OrderedJson PageWatchJSON(const db::WatchPrompt& w) {
  OrderedJson j;
  j["id"] = w.ID;
  j["groupId"] = w.GroupID;
  j["scope"] = w.Scope;
  j["scopeKey"] = w.ScopeKey;
  j["prompt"] = w.Prompt;
  j["isActive"] = w.IsActive;
  j["createdAt"] = w.CreatedAt;
  if (!w.RetiredAt.empty()) j["retiredAt"] = w.RetiredAt;
  return j;
}

// Reads the four keys that PageSocialJSON writes; a link added to one has to be added to the
// other. Anything but an object gives a Social with nothing read into it.
Social PageReadSocial(const Json& j) {
  Social s;
  if (!j.is_object()) return s;
  wire::ReadKey(j, "linkedin", s.LinkedIn);
  wire::ReadKey(j, "twitter", s.Twitter);
  wire::ReadKey(j, "website", s.Website);
  wire::ReadKey(j, "github", s.GitHub);
  return s;
}

}  // namespace

// Writes each key even when its value is empty, unlike the suggestion writers below, so the page
// can read a field without first testing that it exists.
OrderedJson SenderProfileFullJSON(const SenderProfileFull& p) {
  OrderedJson j;
  j["email"] = p.Email;
  j["name"] = p.Name;
  j["title"] = p.Title;
  j["company"] = p.Company;
  j["tagline"] = p.Tagline;
  j["phone"] = p.Phone;
  j["avatar"] = p.Avatar;
  j["avatar_source"] = p.AvatarSource;
  j["social"] = PageSocialJSON(p.Links);
  // The empty case is spelled out so that the page gets [] to loop over; "edited_fields" below
  // does the same.
  j["tags"] = p.Tags.empty() ? OrderedJson::array() : OrderedJson(p.Tags);
  j["note"] = p.Note;
  j["ai_instruction"] = p.AIInstruction;
  OrderedJson custom = OrderedJson::array();
  for (const auto& c : p.Custom) custom.push_back({{"label", c.Label}, {"value", c.Value}});
  j["custom"] = custom;
  j["edited_fields"] = p.EditedFields.empty() ? OrderedJson::array() : OrderedJson(p.EditedFields);
  j["is_vip"] = p.IsVIP;
  j["has_curation"] = p.HasCuration;
  OrderedJson facts = OrderedJson::array();
  for (const auto& f : p.Facts) facts.push_back({{"kind", f.Kind}, {"text", f.Text}, {"source", PageSourceJSON(f.Source)}});
  j["facts"] = facts;
  // An object keyed by the names in p.Sources, {} when there are none. Each value has the same
  // shape as the "source" inside a fact, since both come from PageSourceJSON.
  OrderedJson sources = OrderedJson::object();
  for (const auto& [k, v] : p.Sources) sources[k] = PageSourceJSON(v);
  j["sources"] = sources;
  j["enrichment_origin"] = p.EnrichmentOrigin;
  j["enriched_at"] = p.EnrichedAt;
  return j;
}

// The latency is written even when has_reply_latency is false, so a reader has to look at both
// keys before it shows the number. The two times are null when unset.
OrderedJson SenderStatsJSON(const SenderStatsDTO& s) {
  OrderedJson j;
  j["email_count"] = s.Stats.EmailCount;
  j["first_seen"] = PageTimeOrNull(s.Stats.FirstSeen);
  j["last_seen"] = PageTimeOrNull(s.Stats.LastSeen);
  j["thread_count"] = s.Stats.ThreadCount;
  j["reply_latency_minutes"] = s.Stats.ReplyLatencyMinutes;
  j["has_reply_latency"] = s.Stats.HasReplyLatency;
  j["relationship_type"] = s.RelationshipType;
  j["relationship_source"] = s.RelationshipSource;
  j["is_vip"] = s.IsVIP;
  return j;
}

// Signals that hold their default value are left out, and with none set the result is {}. A reader
// must take a missing key as zero: a ReplyRate of 0 with 12 samples yields only
// "replyRateSamples": 12.
OrderedJson SuggestionSignalsJSON(const SuggestionSignals& s) {
  OrderedJson j = OrderedJson::object();
  auto put = [&](const char* k, auto v) {
    // decltype(v){} is the zero value of whatever type was passed, so the one lambda serves fields
    // of different types without a cast.
    if (v != decltype(v){}) j[k] = v;
  };
  put("replyRate", s.ReplyRate);
  put("replyRateSamples", s.ReplyRateSamples);
  put("repliedThreads", s.RepliedThreads);
  put("userReplyLatencyMinutes", s.UserReplyLatencyMinutes);
  put("userReplyLatencySamples", s.UserReplyLatencySamples);
  put("archiveUnreadRate", s.ArchiveUnreadRate);
  put("archiveUnreadSamples", s.ArchiveUnreadSamples);
  put("messageCount", s.MessageCount);
  put("threadCount", s.ThreadCount);
  if (!s.SubjectKey.empty()) j["subjectKey"] = s.SubjectKey;
  put("subjectGroup", s.SubjectGroup);
  put("subjectSamples", s.SubjectSamples);
  put("subjectKeys", s.SubjectKeys);
  put("domainSenders", s.DomainSenders);
  put("domainMessages", s.DomainMessages);
  return j;
}

// None is null. Otherwise the keys from "kind" to "stopLabel" are written even when empty, the
// ones that go through put only when they hold text, and "signals" in each case, if only as {}.
OrderedJson SenderSuggestionJSON(const std::optional<SenderSuggestionDTO>& o) {
  if (!o) return nullptr;
  const SenderSuggestionDTO& s = *o;
  OrderedJson j;
  j["kind"] = s.Kind;
  j["target"] = s.Target;
  j["evidence"] = s.Evidence;
  j["headline"] = s.Headline;
  j["notForLabel"] = s.NotForLabel;
  j["notForHint"] = s.NotForHint;
  j["stopLabel"] = s.StopLabel;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("subject", s.Subject);
  put("splitQuery", s.SplitQuery);
  put("splitName", s.SplitName);
  put("emailId", s.EmailID);
  put("tabId", s.TabID);
  put("tabName", s.TabName);
  // Written as true or not at all; the page never receives "ai": false.
  if (s.AI) j["ai"] = true;
  j["signals"] = SuggestionSignalsJSON(s.Signals);
  return j;
}

// The timestamp goes out as RFC 3339 text, in the same form as first_seen and last_seen of the
// stats, but it has no null form here.
OrderedJson RecentConversationsJSON(const std::vector<db::RecentConversation>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& c : list) {
    out.push_back({{"thread_id", c.ThreadID},
                   {"head_email_id", c.HeadEmailID},
                   {"subject", c.Subject},
                   {"snippet", c.Snippet},
                   {"timestamp", FormatRFC3339(c.Timestamp)}});
  }
  return out;
}

OrderedJson NoteWatchesJSON(const std::vector<db::WatchPrompt>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& w : list) out.push_back(PageWatchJSON(w));
  return out;
}

// Three parts can be null: stats, preference and suggestion. Stats and suggestion each have a
// pending flag beside them, which has to be sent along with the null. The lists are [] when empty.
OrderedJson SenderPanelJSON(const SenderPanelDTO& p) {
  OrderedJson j;
  j["profile"] = SenderProfileFullJSON(p.Profile);
  j["stats"] = p.Stats ? SenderStatsJSON(*p.Stats) : OrderedJson(nullptr);
  j["recent"] = RecentConversationsJSON(p.Recent);
  j["preference"] = SenderPreferenceJSON(p.Preference);
  j["muted"] = p.Muted;
  j["suggestion"] = SenderSuggestionJSON(p.Suggestion);
  j["suggestionPending"] = p.SuggestionPending;
  j["statsPending"] = p.StatsPending;
  OrderedJson watches = OrderedJson::array();
  for (const auto& w : p.NoteWatches) watches.push_back(PageWatchJSON(w));
  j["noteWatches"] = watches;
  return j;
}

// Overrides are optional: when "overrides" is missing, null or not an object, r.Overrides is left
// untouched and no error is raised. The avatar key differs by direction: it is "avatar_url" here
// but "avatar" in SenderProfileFullJSON.
Result<std::optional<SetSenderCurationRequest>> ReadSetSenderCurationRequest(const Json& j) {
  return ReadPageObject<SetSenderCurationRequest>(j, "curation request", [](const Json& j, SetSenderCurationRequest& r) {
    wire::ReadKey(j, "groupId", r.GroupID);
    wire::ReadKey(j, "email", r.Email);
    if (auto it = j.find("overrides"); it != j.end() && it->is_object()) {
      // Filled as a local and moved into the request only when complete. If a read throws on the
      // way, ReadPageObject drops the whole request, so no half-read overrides get out.
      SenderOverrides o;
      wire::ReadKey(*it, "name", o.Name);
      wire::ReadKey(*it, "title", o.Title);
      wire::ReadKey(*it, "company", o.Company);
      wire::ReadKey(*it, "phone", o.Phone);
      wire::ReadKey(*it, "avatar_url", o.AvatarURL);
      if (auto s = it->find("social"); s != it->end() && s->is_object()) o.Links = PageReadSocial(*s);
      if (auto c = it->find("custom"); c != it->end() && c->is_array()) {
        // One detail is added per array element, in the page's order; repeats and blank labels are
        // kept. Two equal entries therefore give two details.
        for (const auto& d : *c) {
          CustomDetail detail;
          wire::ReadKey(d, "label", detail.Label);
          wire::ReadKey(d, "value", detail.Value);
          o.Custom.push_back(std::move(detail));
        }
      }
      r.Overrides = std::move(o);
    }
    wire::ReadKey(j, "tags", r.Tags);
    wire::ReadKey(j, "note", r.Note);
    wire::ReadKey(j, "aiInstruction", r.AIInstruction);
  });
}

// Only the JSON shape is judged here. Kind and state are not compared with a list of known values,
// so the receiver of the request has to do that.
Result<std::optional<AnswerSenderSuggestionRequest>> ReadAnswerSenderSuggestionRequest(const Json& j) {
  return ReadPageObject<AnswerSenderSuggestionRequest>(j, "suggestion answer",
                                                       [](const Json& j, AnswerSenderSuggestionRequest& r) {
                                                         wire::ReadKey(j, "accountId", r.AccountID);
                                                         wire::ReadKey(j, "target", r.Target);
                                                         wire::ReadKey(j, "kind", r.Kind);
                                                         wire::ReadKey(j, "state", r.State);
                                                       });
}

// JSON null succeeds with an empty optional, which the caller must test before use. An array such
// as [] fails with "sender preference request: want an object".
Result<std::optional<SetSenderPreferenceRequest>> ReadSetSenderPreferenceRequest(const Json& j) {
  return ReadPageObject<SetSenderPreferenceRequest>(j, "sender preference request",
                                                    [](const Json& j, SetSenderPreferenceRequest& r) {
                                                      wire::ReadKey(j, "accountId", r.AccountID);
                                                      wire::ReadKey(j, "senderEmail", r.SenderEmail);
                                                      wire::ReadKey(j, "decision", r.Decision);
                                                    });
}

// When reading a key throws, the error is "unblock request: a field has the wrong type"; it
// doesn't say which of the two keys was at fault.
Result<std::optional<UnblockSenderRequest>> ReadUnblockSenderRequest(const Json& j) {
  return ReadPageObject<UnblockSenderRequest>(j, "unblock request", [](const Json& j, UnblockSenderRequest& r) {
    wire::ReadKey(j, "accountId", r.AccountID);
    wire::ReadKey(j, "senderEmail", r.SenderEmail);
  });
}

}  // namespace kestiva::services::senders
