/*
 * Turns the loaded data of one sender into a profile record, and that record into JSON bytes and a
 * hash, without reading a database or a clock. BuildSenderEnrichment fills the signature fields
 * first, then the stats, the relationship and finally the facts, which read the finished stats.
 * contentHash goes through JSON(), so a change to its keys, their order or their formatting
 * changes the hashes of profiles whose data is the same, and these would then be published again.
 */
#include <openssl/sha.h>

#include <chrono>
#include <cmath>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/services/enrichment/enrichment.h"
#include "core/services/senders/signature.h"

namespace kestiva::services::enrichment {

namespace {

// Counted in characters, not bytes, so accented or non-Latin text gets the same room.
constexpr size_t kMaxSignatureChars = 600;
constexpr int kMaxBodies = 4;
constexpr size_t kMaxFacts = 4;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    // Moves at least one byte on, so a decoder reporting zero length cannot stall the loop.
    i += std::max<size_t>(len, 1);
    ++n;
  }
  return n;
}

// Ranks signatures by how many of these eight fields are set; each comparison adds 0 or 1. The
// name is not among them.
int filled(const senders::ParsedSignature& p) {
  int n = 0;
  for (const std::string* f : {&p.Phone, &p.Title, &p.Company, &p.Tagline, &p.LinkedIn, &p.Twitter, &p.GitHub,
                               &p.Website}) {
    n += !f->empty();
  }
  return n;
}

bool anyLink(const Social& s) {
  return !s.LinkedIn.empty() || !s.Twitter.empty() || !s.Website.empty() || !s.GitHub.empty();
}

OrderedJson sourceJSON(const FieldSource& s) {
  OrderedJson j;
  j["kind"] = s.Kind;
  if (!s.EmailDate.empty()) j["email_date"] = s.EmailDate;
  if (s.Samples != 0) j["samples"] = s.Samples;
  return j;
}

// RFC 3339, or a date and time without a zone ("T" or a space), read as UTC.
std::optional<TimePoint> parseLast(const std::string& text) {
  if (auto t = ParseRFC3339(text); t) return *t;
  // 19 is the length of "2025-05-30T10:00:00". Cutting there also drops fractions: "2025-05-30
  // 10:00:00.123" is read as 10:00:00 UTC.
  if (text.size() < 19) return std::nullopt;
  std::string s = text.substr(0, 19);
  if (s[10] == ' ') s[10] = 'T';
  if (auto t = ParseRFC3339(s + "Z"); t) return *t;
  return std::nullopt;
}

// Fixed English names, so the text does not depend on the process locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::chrono::year_month_day civil(TimePoint t, const tz::Zone& zone) {
  // Adding the zone's offset before flooring gives the local calendar day: 23:30 UTC at one hour
  // ahead falls on the next date. Floor, unlike truncation, is also right before 1970.
  auto local = t + zone.OffsetAt(t);
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

}  // namespace

// Rounds up throughout, so the text does not claim a faster reply than was measured: 7 minutes
// gives "10 minutes", 90 gives "2 hours".
std::string humanWithin(int64_t m) {
  auto unit = [](int64_t n, const char* word) {
    return n == 1 ? std::string("1 ") + word : std::to_string(n) + " " + word + "s";
  };
  if (m < 60) {
    int64_t r = m <= 0 ? 5 : ((m + 4) / 5) * 5;
    // 56 to 59 minutes round up to 60 and are worded as an hour.
    return r == 60 ? "1 hour" : std::to_string(r) + " minutes";
  }
  if (m < 1440) return unit((m + 59) / 60, "hour");
  if (m < 10080) return unit((m + 1439) / 1440, "day");
  return unit((m + 10079) / 10080, "week");
}

std::string shortFactDate(TimePoint last, const dates::ZonedTime& now) {
  auto d = civil(last, now.Zone);
  // Both dates use now's zone, so around New Year the year is shown or left out by the user's
  // calendar and not by UTC.
  auto y = civil(now.At, now.Zone).year();
  std::string out = std::string(kMonths[static_cast<unsigned>(d.month()) - 1]) + " " +
                    std::to_string(static_cast<unsigned>(d.day()));
  if (d.year() != y) out += ", " + std::to_string(static_cast<int>(d.year()));
  return out;
}

std::string SenderEnrichmentLogicalKey(const std::string& group_key, const std::string& address) {
  return group_key + "|" + ToLowerASCII(TrimSpace(address));
}

// Empty texts are left out, while v, parser, email, social, stats, facts and computed_at are
// written in all cases.
std::string SenderEnrichmentRecord::JSON() const {
  OrderedJson j;
  j["v"] = V;
  j["parser"] = Parser;
  j["email"] = Email;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("name", Name);
  opt("title", Title);
  opt("company", Company);
  opt("tagline", Tagline);
  opt("phone", Phone);
  // Starts as an object so that a sender without links gets {} and not null.
  OrderedJson social = OrderedJson::object();
  if (!Links.LinkedIn.empty()) social["linkedin"] = Links.LinkedIn;
  if (!Links.Twitter.empty()) social["twitter"] = Links.Twitter;
  if (!Links.Website.empty()) social["website"] = Links.Website;
  if (!Links.GitHub.empty()) social["github"] = Links.GitHub;
  j["social"] = social;
  opt("signature", Signature);
  opt("relationship", Relationship);
  OrderedJson st;
  st["emails"] = Stats.Emails;
  st["threads"] = Stats.Threads;
  if (!Stats.FirstAt.empty()) st["first_at"] = Stats.FirstAt;
  if (!Stats.LastAt.empty()) st["last_at"] = Stats.LastAt;
  st["this_year"] = Stats.ThisYear;
  st["year"] = Stats.Year;
  st["replied"] = Stats.Replied;
  // A missing figure therefore means zero. The counts above are written even when they are zero.
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) st[key] = v;
  };
  num("reply_minutes", Stats.ReplyMinutes);
  num("reply_samples", Stats.ReplySamples);
  num("their_reply_minutes", Stats.TheirReplyMinutes);
  num("their_reply_samples", Stats.TheirReplySamples);
  num("replied_threads", Stats.RepliedThreads);
  num("threads_considered", Stats.ThreadsConsidered);
  j["stats"] = st;
  OrderedJson facts = OrderedJson::array();
  for (const auto& f : Facts) {
    OrderedJson o;
    o["kind"] = f.Kind;
    o["text"] = f.Text;
    o["source"] = sourceJSON(f.Source);
    facts.push_back(o);
  }
  j["facts"] = facts;
  if (!Sources.empty()) {
    OrderedJson src = OrderedJson::object();
    for (const auto& [k, v] : Sources) src[k] = sourceJSON(v);  // std::map: sorted
    j["sources"] = src;
  }
  j["computed_at"] = ComputedAt;
  return DumpJSON(j);
}

std::string SenderEnrichmentRecord::contentHash() const {
  // Works on a copy, so the record keeps its build time. The computed_at key stays in the hashed
  // text with an empty value.
  SenderEnrichmentRecord bare = *this;
  bare.ComputedAt.clear();
  const std::string text = bare.JSON();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // High half of the byte first, then the low half.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

SenderEnrichmentRecord BuildSenderEnrichment(const dates::ZonedTime& now, const SenderEnrichmentInput& in) {
  SenderEnrichmentRecord r;
  const db::SenderAggregate& agg = in.Aggregate;
  r.Email = ToLowerASCII(TrimSpace(agg.Email));
  r.ComputedAt = FormatRFC3339(now.At);
  // The newest message decides the name, even when its sender name is blank.
  if (!in.Recent.empty()) r.Name = std::string(TrimUnicodeSpace(in.Recent.front().SenderName));

  // Signatures: the richest of the newest four bodies, the rest as fallbacks.
  struct found {
    // A parsed signature with the time of its message, kept for the source entries.
    senders::ParsedSignature sig;
    std::string at;
  };
  std::optional<found> main;
  std::vector<found> fallbacks;
  int parsed = 0;
  for (const auto& m : in.Recent) {
    if (parsed >= kMaxBodies) break;
    if (!m.HasBody) continue;
    auto b = in.Bodies.find(m.EmailID);
    // A message whose body was not supplied does not use up one of the four tries.
    if (b == in.Bodies.end()) continue;
    ++parsed;
    // HTML is parsed just when the plain text is blank.
    const bool text = !TrimSpace(b->second.Text).empty();
    senders::ParsedSignature p =
        senders::ParseSenderSignature(text ? b->second.Text : b->second.HTML, m.Sender, m.SenderName);
    // A body without contact details has already counted as a try but cannot win or serve as a
    // fallback.
    if (!p.hasContact()) continue;
    found f{std::move(p), m.Timestamp};
    if (!main) {
      // Needs strictly more fields, so on a tie the newer signature stays. With 2, 4 and 3 fields
      // from newest to oldest, the second displaces the first, and the first and third become
      // fallbacks.
      main = std::move(f);
    } else if (filled(f.sig) > filled(main->sig)) {
      fallbacks.push_back(std::move(*main));
      main = std::move(f);
    } else {
      fallbacks.push_back(std::move(f));
    }
  }
  if (main) {
    const senders::ParsedSignature& s = main->sig;
    // Copies a field and notes its source; an empty value gets no source entry.
    auto take = [&](std::string& field, const std::string& value, const char* key) {
      field = value;
      if (!value.empty()) r.Sources[key] = {"signature", main->at, 0};
    };
    take(r.Title, s.Title, "title");
    take(r.Company, s.Company, "company");
    take(r.Tagline, s.Tagline, "tagline");
    take(r.Phone, s.Phone, "phone");
    std::string block(TrimUnicodeSpace(s.Raw));
    // A longer block is dropped whole rather than cut, while the fields parsed from it remain.
    if (runeCount(block) <= kMaxSignatureChars) r.Signature = block;
    // Web links only: a signature is outside input.
    r.Links = senders::SafeSocial({s.LinkedIn, s.Twitter, s.Website, s.GitHub});
    // Fallbacks fill gaps in phone and links, and the first one to offer a value wins. Title,
    // company and tagline come from the winner alone, so an old job title is not paired with a
    // newer company.
    for (const auto& f : fallbacks) {
      if (r.Phone.empty() && !f.sig.Phone.empty()) {
        r.Phone = f.sig.Phone;
        r.Sources["phone"] = {"signature", f.at, 0};
      }
      Social fl = senders::SafeSocial({f.sig.LinkedIn, f.sig.Twitter, f.sig.Website, f.sig.GitHub});
      if (r.Links.LinkedIn.empty()) r.Links.LinkedIn = fl.LinkedIn;
      if (r.Links.Twitter.empty()) r.Links.Twitter = fl.Twitter;
      if (r.Links.Website.empty()) r.Links.Website = fl.Website;
      if (r.Links.GitHub.empty()) r.Links.GitHub = fl.GitHub;
    }
    if (anyLink(r.Links)) r.Sources["social"] = {"signature", main->at, 0};
  }

  SenderEnrichmentStats& st = r.Stats;
  st.Emails = agg.Count;
  st.Threads = agg.Threads;
  st.FirstAt = agg.FirstAt;
  st.LastAt = agg.LastAt;
  st.ThisYear = agg.ThisYear;
  // The year in the user's zone, which can differ from the UTC year around New Year.
  st.Year = static_cast<int>(civil(now.At, now.Zone).year());
  st.Replied = agg.Replied;
  // Without a reply from the user the features are ignored, the figures stay zero and JSON()
  // leaves them out.
  if (agg.Replied && in.Features) {
    const db::SenderFeatures& f = *in.Features;
    st.ReplyMinutes = f.UserReplyLatencyMinutes;
    st.ReplySamples = f.UserReplyLatencySamples;
    st.TheirReplyMinutes = f.SenderReplyLatencyMinutes;
    st.TheirReplySamples = f.SenderReplyLatencySamples;
    st.ThreadsConsidered = f.ReplyRateSamples;
    // Turns the stored rate back into a whole count. Rounding matters because a fraction such as
    // 2/7 times 7 may come out just under 2.
    st.RepliedThreads = static_cast<int64_t>(std::llround(f.ReplyRate * static_cast<double>(f.ReplyRateSamples)));
  }
  r.Sources["stats"] = {"stats", "", st.Emails};

  senders::RelationshipInput rel;
  rel.Address = r.Email;
  rel.OwnDomains = in.OwnDomains;
  rel.Replied = agg.Replied ? 1 : 0;
  // Subjects of all recent messages are used, including those without a body.
  for (const auto& m : in.Recent) rel.Subjects.push_back(m.Subject);
  rel.NoReply = senders::looksNoReply(r.Email);
  r.Relationship = senders::classifyRelationship(rel);
  if (!r.Relationship.empty()) r.Sources["relationship"] = {"rules", "", 0};

  // The calls below are in order of priority: once four facts are in, later ones are dropped. A
  // sender with both reply speeds, a reply rate and enough emails this year gets no last_email
  // fact.
  auto fact = [&](const char* kind, std::string text, int64_t samples) {
    if (r.Facts.size() < kMaxFacts) r.Facts.push_back({kind, std::move(text), {"stats", "", samples}});
  };
  // Fewer than three samples say little about a habit, and zero minutes means no figure.
  if (st.ReplySamples >= 3 && st.ReplyMinutes > 0) {
    fact("reply_speed", "You usually reply within " + humanWithin(st.ReplyMinutes), st.ReplySamples);
  }
  if (st.TheirReplySamples >= 3 && st.TheirReplyMinutes > 0) {
    fact("their_reply_speed", "They usually reply within " + humanWithin(st.TheirReplyMinutes), st.TheirReplySamples);
  }
  // Needs five threads, and at least one answered, so "0 of 6" is not shown.
  if (st.ThreadsConsidered >= 5 && st.RepliedThreads > 0) {
    fact("reply_rate",
         "You replied in " + std::to_string(st.RepliedThreads) + " of " + std::to_string(st.ThreadsConsidered) +
             " threads",
         st.ThreadsConsidered);
  }
  if (st.ThisYear >= 3) fact("this_year", std::to_string(st.ThisYear) + " emails this year", st.ThisYear);
  // A last time that cannot be read gives no fact instead of a wrong date.
  if (auto last = parseLast(st.LastAt); last) fact("last_email", "Last email " + shortFactDate(*last, now), st.Emails);
  return r;
}

}  // namespace kestiva::services::enrichment
