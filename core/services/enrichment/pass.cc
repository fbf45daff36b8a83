/*
 * Finds the senders whose profiles are out of date, builds their records in batches, stores them,
 * and hands pending ones to a publisher. A group is first covered by a backfill over all its
 * senders; after one completes within the budget, passes read just the feed changes behind a
 * stored cursor. One budget is shared by all groups of a pass. The cursor advances and the
 * backfill mark is set after the last batch is written, so a stopped pass is selected again and
 * stored fingerprints drop the finished senders. Publishing works from stored state and needs no
 * pass to be running.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/profiles.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/enrichment/enrichment.h"
#include "core/services/senders/features.h"

namespace kestiva::services::enrichment {

namespace {

constexpr int kBatchSize = 40;
constexpr int kMaxPerPass = 400;
constexpr Duration kBatchPause = std::chrono::milliseconds(300);
// Limits one incremental read of the feed; the cursor then moves to the highest Seq that was read.
constexpr int kMaxChanges = 5000;
constexpr int kRecentPerSender = 8;
// Equals kMaxBodies in record.cc. Loading fewer would leave the builder short of signatures, and
// loading more would fetch bodies it does not parse.
constexpr size_t kBodiesPerSender = 4;
constexpr int kFeatureMessages = 20000;
constexpr int kFeatureThreads = 40000;
// The shortest time between two rebuilds of a sender whose own mail has not changed but to whom
// the user has written.
constexpr Duration kRewriteGap = std::chrono::minutes(30);
constexpr const char* kScope = "global";

std::string cursorKey(int64_t g) { return "sender_enrich:feed_seq:" + std::to_string(g); }
// The value stored under this key is the parser version of the last complete backfill, so raising
// kParserVersion starts a new one for each group.
std::string backfillKey(int64_t g) { return "sender_enrich:backfill:" + std::to_string(g); }

// The part between the last "<" and the next ">", trimmed, lower-cased.
std::string normAddr(std::string_view s) {
  if (size_t lt = s.rfind('<'); lt != std::string_view::npos) {
    s = s.substr(lt + 1);
    if (size_t gt = s.find('>'); gt != std::string_view::npos) s = s.substr(0, gt);
  }
  return ToLowerASCII(TrimSpace(s));
}

std::vector<std::string> toList(const std::string& json) {
  std::vector<std::string> out;
  // Exceptions are turned off, so malformed JSON gives a discarded value that is not an array and
  // ends as an empty list.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A name or tagline alone does not count. A sender with one unanswered message and no other detail
// gets an empty hash, while its columns are still stored locally.
bool worthPublishing(const SenderEnrichmentRecord& r) {
  const Social& s = r.Links;
  return !r.Title.empty() || !r.Company.empty() || !r.Phone.empty() || !s.LinkedIn.empty() || !s.Twitter.empty() ||
         !s.Website.empty() || !s.GitHub.empty() || r.Stats.Emails >= 2 || r.Stats.Replied;
}

}  // namespace

// Groups run in order until the context ends, the budget is used up or a group fails. An error
// also ends the pass for the groups after it, and the stats gathered so far are returned with it.
std::pair<SenderEnrichPassStats, Error> SenderEnricher::RunPass(const Context& ctx) {
  SenderEnrichPassStats st;
  if (!DB) return {st, {}};
  Clock& clk = clock ? *clock : RealClock();
  const TimePoint start = clk.Now();
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return {st, groups.error()};
  // Taken once, so that all groups are judged against the same moment.
  const dates::ZonedTime now = calendar::TaskNow(DB.get(), "", clk.Now());
  int64_t budget = MaxPerPass > 0 ? MaxPerPass : kMaxPerPass;
  Error err;
  for (const auto& g : *groups) {
    if (ctx.Done()) {
      st.Interrupted = true;
      break;
    }
    if ((err = runGroup(ctx, g.ID, budget, st, now))) break;
    if (st.Interrupted || budget <= 0) break;
  }
  st.Elapsed = clk.Now() - start;
  return {st, err};
}

// Handles one group: selects candidates, sorts and cuts them, writes them in batches and then
// moves the group's progress marks. It lowers the caller's budget as batches are written.
Error SenderEnricher::runGroup(const Context& ctx, int64_t group_id, int64_t& budget, SenderEnrichPassStats& st,
                               const dates::ZonedTime& now) {
  auto addrs = db::GroupAccountEmails(*DB, group_id);
  if (!addrs || addrs->empty()) return {};
  std::set<std::string> own, own_domains;
  for (const auto& a : *addrs) {
    std::string n = normAddr(a);
    if (n.empty()) continue;
    // The domain must be read before n is moved into the set on the next statement.
    if (size_t at = n.rfind('@'); at != std::string::npos) own_domains.insert(n.substr(at + 1));
    own.insert(std::move(n));
  }
  const std::vector<std::string> own_list(own.begin(), own.end());

  int64_t cursor = 0;
  {
    auto got = db::GetUserSetting(*DB, kScope, cursorKey(group_id));
    if (got && got->found) {
      cursor = std::strtoll(got->value.c_str(), nullptr, 10);
    } else {
      // The first run for a group starts at the present end of the feed and stores that before
      // loading any senders. Mail arriving during the backfill has a higher Seq and is picked up
      // by the first incremental pass.
      auto head = db::MaxFeedSeq(*DB);
      if (!head) return head.error();
      cursor = *head;
      Ignore(db::SetUserSetting(*DB, kScope, cursorKey(group_id), std::to_string(cursor)));
    }
  }
  auto backfill = db::GetUserSetting(*DB, kScope, backfillKey(group_id));
  // A missing or unreadable mark counts as no backfill, as does one from another parser version.
  const bool full = !backfill || backfill->value != std::to_string(kParserVersion);
  auto states = db::SenderEnrichStates(*DB, group_id);
  if (!states) return states.error();

  std::vector<db::SenderAggregate> aggs;
  std::set<std::string> wrote_to;
  int64_t new_cursor = cursor;
  if (full) {
    auto all = db::ListSenderAggregates(*DB, group_id, own_list, now.At, 0);
    if (!all) return all.error();
    aggs = std::move(*all);
  } else {
    auto changes = db::FeedChangesSince(*DB, group_id, cursor, kMaxChanges);
    if (!changes) return changes.error();
    if (changes->empty()) return {};
    std::set<std::string> changed;
    for (const auto& c : *changes) {
      // Comes before the checks below, so rows that name no usable sender also move the cursor and
      // are not read again.
      new_cursor = std::max(new_cursor, c.Seq);
      std::string sender = normAddr(c.Sender);
      if (sender.empty()) continue;
      // For mail the user sent, it is the recipients whose reply figures may have changed. They
      // are remembered apart, because their fingerprints cover just the mail they sent.
      if (own.count(sender)) {
        for (const auto& to : toList(c.ToAddrs)) {
          std::string n = normAddr(to);
          if (n.empty() || own.count(n)) continue;
          changed.insert(n);
          wrote_to.insert(n);
        }
      } else {
        changed.insert(std::move(sender));
      }
    }
    auto some = db::SenderAggregatesFor(*DB, group_id, own_list, {changed.begin(), changed.end()}, now.At);
    if (!some) return some.error();
    aggs = std::move(*some);
  }
  // The flag has to be set before sorting and the bulk test, which both depend on it. If the
  // lookup fails, the aggregates keep the flag they came with.
  if (auto replied = db::RepliedSenders(*DB, group_id, own_list); replied) {
    for (auto& a : aggs) a.Replied = replied->count(a.Email) > 0;
  }

  std::vector<db::SenderAggregate> cands;
  for (auto& a : aggs) {
    auto s = states->find(a.Email);
    // A profile is current when it was built by this parser version from the same message count
    // and newest time.
    const bool same = s != states->end() && s->second.ParserVersion == kParserVersion &&
                      s->second.Fingerprint == a.Fingerprint();
    // The user wrote to a sender without new mail: the fingerprint is equal but reply figures may
    // differ. A profile built at 12:00 is passed over at 12:20 and rebuilt from 12:30 on. An
    // unreadable build time counts as due.
    if (same && wrote_to.count(a.Email)) {
      auto at = ParseRFC3339(s->second.EnrichedAt);
      if (!at || now.At - *at >= kRewriteGap) cands.push_back(std::move(a));
    } else if (!same) {
      cands.push_back(std::move(a));
    }
  }
  // Senders the user has answered come first, then the most recent, so a cut drops the least
  // useful ones. LastAt is compared as text, and ties keep their order.
  std::stable_sort(cands.begin(), cands.end(), [](const db::SenderAggregate& a, const db::SenderAggregate& b) {
    if (a.Replied != b.Replied) return a.Replied;
    return a.LastAt > b.LastAt;
  });
  st.Candidates += static_cast<int64_t>(cands.size());
  const bool cut = static_cast<int64_t>(cands.size()) > budget;
  // The clamp keeps a negative budget from becoming a huge size_t.
  if (cut) cands.resize(static_cast<size_t>(std::max<int64_t>(budget, 0)));

  const size_t size = static_cast<size_t>(BatchSize >= 1 ? BatchSize : kBatchSize);
  const Duration pause = BatchPause == Duration{0} ? kBatchPause : BatchPause;
  Clock& clk = clock ? *clock : RealClock();
  for (size_t i = 0; i < cands.size(); i += size) {
    // Stopping between batches keeps what was written. The progress marks stay where they are, so
    // the remaining senders are selected again.
    if (ctx.Done() || (Busy && Busy())) {
      st.Interrupted = true;
      return {};
    }
    DB->YieldToForegroundWrites();
    const TimePoint t0 = clk.Now();
    // The last batch may be shorter: 12 candidates in batches of 5 give 5, 5 and 2.
    std::vector<db::SenderAggregate> batch(cands.begin() + static_cast<std::ptrdiff_t>(i),
                                           cands.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, cands.size())));
    auto built = buildBatch(ctx, group_id, batch, own, own_domains, now);
    if (!built) return built.error();
    // Checked again before writing, because buildBatch leaves out the reply features once the
    // context has ended. Storing those records would save incomplete profiles under a current
    // fingerprint.
    if (ctx.Done()) {
      st.Interrupted = true;
      return {};
    }
    std::vector<db::SenderEnrichmentWrite> writes;
    int64_t enriched = 0, skipped = 0;
    for (auto& r : *built) {
      (r.skipped ? skipped : enriched)++;
      writes.push_back(std::move(r.write));
    }
    if (Error err = db::WriteSenderEnrichmentBatch(ctx, *DB, group_id, writes)) return err;
    st.Batches++;
    st.Enriched += enriched;
    st.Skipped += skipped;
    // Skipped senders use up budget as well.
    budget -= static_cast<int64_t>(batch.size());
    if (OnBatch) OnBatch(group_id, static_cast<int>(batch.size()), enriched, skipped, clk.Now() - t0);
    // There is no wait after the last batch. A sleep cut short by the context counts as an
    // interruption.
    if (i + size < cands.size() && pause > Duration{0} && !SleepFor(ctx, pause)) {
      st.Interrupted = true;
      return {};
    }
  }
  // After a cut no mark moves, so the next pass makes the same selection, less the senders whose
  // state is now current. A complete backfill sets its mark and leaves the cursor alone, so
  // changes since its start are still read.
  if (cut) {
    st.More = true;
  } else if (full) {
    Ignore(db::SetUserSetting(*DB, kScope, backfillKey(group_id), std::to_string(kParserVersion)));
  } else if (new_cursor > cursor) {
    Ignore(db::SetUserSetting(*DB, kScope, cursorKey(group_id), std::to_string(new_cursor)));
  }
  return {};
}

// Bulk senders get a bare state and the rest a full record. Results list the bulk ones first, so
// they do not follow the order of the batch.
Result<std::vector<SenderEnricher::result>> SenderEnricher::buildBatch(const Context& ctx, int64_t group_id,
                                                                      const std::vector<db::SenderAggregate>& batch,
                                                                      const std::set<std::string>& own,
                                                                      const std::set<std::string>& own_domains,
                                                                      const dates::ZonedTime& now) {
  const std::string enriched_at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now.At));
  std::vector<result> bulk, out;
  std::vector<const db::SenderAggregate*> people;
  for (const auto& a : batch) {
    // At least half bulk is enough for an unanswered sender: 3 of 5 gives 6 >= 5 and is bulk, 1 of
    // 3 gives 2 >= 3 and is not. The Count check keeps a sender with no messages out, as 0 >= 0
    // would hold.
    const bool is_bulk =
        senders::looksNoReply(a.Email) || (!a.Replied && a.Count >= 1 && 2 * a.BulkCount >= a.Count);
    if (!is_bulk) {
      people.push_back(&a);
      continue;
    }
    result r;
    r.skipped = true;
    r.write.Email = a.Email;
    // The fingerprint is stored for skipped senders too, so they are not examined again until new
    // mail changes it. The empty hash means there is nothing to publish.
    r.write.State = {a.Email, kParserVersion, a.Fingerprint(), "", "", enriched_at, true};
    bulk.push_back(std::move(r));
  }
  if (!people.empty()) {
    std::vector<std::string> spellings;
    for (const auto* a : people) {
      // Messages are looked up under all spellings seen for the address, with the normalised one
      // standing in when none are listed.
      spellings.insert(spellings.end(), a->Variants.begin(), a->Variants.end());
      if (a->Variants.empty()) spellings.push_back(a->Email);
    }
    auto recent = db::SenderRecentMessages(*DB, group_id, spellings, kRecentPerSender);
    if (!recent) return Fail(recent.error());
    std::vector<std::string> body_ids;
    for (const auto* a : people) {
      auto it = recent->find(a->Email);
      if (it == recent->end()) continue;
      size_t n = 0;
      // Takes the newest four messages that have a body, passing over those without. All ids are
      // gathered first so the bodies load in one query.
      for (const auto& m : it->second) {
        if (n >= kBodiesPerSender) break;
        if (!m.HasBody) continue;
        body_ids.push_back(m.EmailID);
        ++n;
      }
    }
    std::map<std::string, db::EmailBodyText> bodies;
    if (!body_ids.empty()) {
      auto got = db::BodiesByID(*DB, body_ids);
      if (!got) return Fail(got.error());
      bodies = std::move(*got);
    }
    std::map<std::string, db::SenderFeatures> features;
    std::vector<std::string> replied;
    for (const auto* a : people) {
      if (a->Replied) replied.push_back(a->Email);
    }
    // Reply figures are used for answered senders alone, so the others are spared these two larger
    // queries.
    if (!replied.empty() && !ctx.Done()) {
      const std::string since =
          FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now.At - std::chrono::hours(24 * 365)));
      auto msgs = db::SenderFeatureMessages(*DB, group_id, replied, since, kFeatureMessages);
      auto parts = msgs ? db::SenderFeatureThreadParts(*DB, group_id, replied, since, kFeatureThreads)
                        : Result<std::vector<db::SenderFeatureThreadPart>>(Fail(msgs.error()));
      // If either query fails, the profiles are still built, just without reply figures.
      if (msgs && parts) {
        for (auto& f : senders::foldSenderFeatures(group_id, replied, *msgs, own, *parts, now.At)) {
          features[f.SenderEmail] = std::move(f);
        }
      }
    }
    for (const auto* a : people) {
      SenderEnrichmentInput in;
      in.Aggregate = *a;
      if (auto it = recent->find(a->Email); it != recent->end()) in.Recent = it->second;
      for (const auto& m : in.Recent) {
        if (auto b = bodies.find(m.EmailID); b != bodies.end()) in.Bodies.insert(*b);
      }
      if (auto f = features.find(a->Email); f != features.end()) in.Features = f->second;
      in.OwnDomains = own_domains;
      SenderEnrichmentRecord rec = BuildSenderEnrichment(now, in);
      const std::string json = rec.JSON();
      result r;
      r.write.Email = a->Email;
      // The columns exactly as a device's applier reads the same payload.
      if (auto parsed = senders::parseEnrichmentJSON(json); parsed) {
        r.write.Columns = senders::recordColumns(json, *parsed);
      }
      r.write.State = {a->Email, kParserVersion, a->Fingerprint(), worthPublishing(rec) ? rec.contentHash() : "", "",
                       enriched_at, false};
      out.push_back(std::move(r));
    }
  }
  bulk.insert(bulk.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return bulk;
}

std::pair<int, Error> PublishSenderEnrichments(db::Database* db, int64_t group_id, int limit,
                                               const PublishFunc& publish) {
  // Without a database or a publisher nothing is done and no error is reported.
  if (!db || !publish) return {0, {}};
  auto pending = db::ListPendingSenderPublishes(*db, group_id, limit);
  if (!pending) return {0, pending.error()};
  int n = 0;
  for (const auto& p : *pending) {
    const bool deletion = p.ContentHash.empty();
    // Sent first and marked afterwards. If marking fails, the sender stays pending and is sent
    // again, so the receiver must accept the same record twice.
    if (Error err = publish(p.Email, deletion ? "" : p.Payload, deletion)) return {n, err};
    // Marks the hash that was read with the payload, which ties the mark to what was sent.
    if (Error err = db::MarkSenderPublished(*db, group_id, p.Email, p.ContentHash)) return {n, err};
    ++n;
  }
  return {n, {}};
}

}  // namespace kestiva::services::enrichment
