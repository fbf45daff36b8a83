// The edition's lead stories and the senders' open rates.
#include <algorithm>
#include <cmath>

#include "core/services/edition/edition.h"

namespace kestiva::services::edition {

namespace {

// Rates resting on fewer samples are ignored, whether learnt or counted.
constexpr int kMinSamples = 5;
constexpr double kLeadRate = 0.3;
constexpr double kBriefRate = 0.5;
constexpr int kOpenReadsDays = 180;
constexpr int kOpenReadsLimit = 20;

// For display only: 0.666 becomes 0.67, while ranking and thresholds use the unrounded rate.
double Round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

// The rate is told in tenths: 0.83 gives "8 OF 10", and 0.04 rounds to 0 and gives no kicker.
std::string editionOpenKicker(int samples, double rate) {
  if (samples < kMinSamples) return "";
  if (rate >= 0.9995) return "YOU OPEN EVERY ISSUE";
  long k = std::lround(rate * 10);
  if (k <= 0) return "";
  // 0.97 rounds to 10 of 10 but is not every issue, so it is held at 9.
  if (k >= 10) k = 9;
  return "YOU OPEN " + std::to_string(k) + " OF 10";
}

// The first pass copies rates into the groups and collects candidates; the best two become leads.
// The second pass sets InBrief and needs the leads to be known.
void applyEditionLeads(FeedEdition& e, const std::map<std::string, OpenRate>& rates) {
  struct Candidate {
    size_t group;
    double rate;
    int samples;
    int64_t ts;
    std::string id, key, source;
  };
  std::vector<Candidate> candidates;
  for (size_t gi = 0; gi < e.Groups.size(); ++gi) {
    EditionGroup& g = e.Groups[gi];
    auto r = rates.find(g.Key);
    if (r == rates.end()) continue;
    // Set for every sender with a rate, even one too low to lead.
    g.OpenRate = Round2(r->second.Rate);
    g.OpenSamples = r->second.Samples;
    if (r->second.Rate < kLeadRate || g.Issues.empty()) continue;
    // The sender's first issue of the day leads.
    const EditionIssue* first = &g.Issues.front();
    // Finds the earliest issue whatever the order of the list; equal times go to the smaller id.
    for (const auto& i : g.Issues) {
      if (i.TS < first->TS || (i.TS == first->TS && i.ID < first->ID)) first = &i;
    }
    candidates.push_back({gi, r->second.Rate, r->second.Samples, first->TS, first->ID, g.Key, r->second.Source});
  }
  // Higher rate, then more samples, then the earlier issue. The id and key settle what is left, so
  // equal input gives the same leads each time.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.samples != b.samples) return a.samples > b.samples;
    if (a.ts != b.ts) return a.ts < b.ts;
    if (a.id != b.id) return a.id < b.id;
    return a.key < b.key;
  });
  if (candidates.size() > 2) candidates.resize(2);
  e.Leads.clear();
  std::vector<bool> leads(e.Groups.size(), false);
  for (const auto& c : candidates) {
    EditionLead l;
    l.IssueID = c.id;
    l.SenderKey = c.key;
    l.OpenRate = Round2(c.rate);
    l.Samples = c.samples;
    l.Kicker = editionOpenKicker(c.samples, c.rate);
    l.Source = c.source;
    e.Leads.push_back(std::move(l));
    leads[c.group] = true;
  }
  // A lead stays out of the brief even at a rate of 0.4, which would put another sender there. A
  // sender without a rate is brief when it has a single issue.
  for (size_t gi = 0; gi < e.Groups.size(); ++gi) {
    EditionGroup& g = e.Groups[gi];
    auto r = rates.find(g.Key);
    if (leads[gi]) {
      g.InBrief = false;
    } else if (r != rates.end()) {
      g.InBrief = r->second.Rate < kBriefRate;
    } else {
      g.InBrief = g.Issues.size() == 1;
    }
  }
}

// Learnt rates come first, and counted reads fill in the senders they do not cover. A failed
// lookup only leaves senders without a rate.
void FillEditionLeads(const Context& ctx, db::Database* db, FeedEdition& e, const std::vector<int64_t>& account_ids,
                      bool full_group, TimePoint now) {
  if (!db || e.Groups.empty() || account_ids.empty()) return;
  std::vector<std::string> senders;
  for (const auto& g : e.Groups) senders.push_back(g.Key);
  std::map<std::string, OpenRate> rates;
  if (full_group) {
    // The group's learnt rates rest on every account of the group, so they
    // stand only for a view of the whole group.
    if (auto f = db::SenderOpenFeatures(ctx, *db, e.GroupID, senders)) {
      for (const auto& [sender, feat] : *f) {
        if (feat.ArchiveUnreadSamples < kMinSamples) continue;
        // The feature holds the unread share, so 0.25 unread becomes an open rate of 0.75.
        rates[sender] = {std::clamp(1 - feat.ArchiveUnreadRate, 0.0, 1.0), feat.ArchiveUnreadSamples, "features"};
      }
    }
  }
  std::vector<std::string> rest;
  for (const auto& s : senders) {
    if (!rates.count(s)) rest.push_back(s);
  }
  if (!rest.empty()) {
    auto zone = resolveEditionZone(e.TimeZone).first;
    if (auto w = editionDayWindow(e.Day, zone, now)) {
      // The lower bound is the local midnight 180 days before the edition's day starts.
      const std::string since = editionTS(localMidnightShifted(w->Start, zone, -kOpenReadsDays));
      if (auto stats = db::EditionSenderOpenStats(ctx, *db, rest, account_ids, w->From, since, kOpenReadsLimit)) {
        for (const auto& [sender, st] : *stats) {
          if (st.Total < kMinSamples) continue;
          // The cast keeps the fraction: 7 read of 20 is 0.35, not 0. The sample check above also
          // rules out a zero total.
          rates[sender] = {static_cast<double>(st.Read) / st.Total, st.Total, "reads"};
        }
      }
    }
  }
  // Runs even with no rates at all, because InBrief must still be set for each group.
  applyEditionLeads(e, rates);
}

}  // namespace kestiva::services::edition
