// Newest mail first: a desktop far behind the hub moves its live cursor to
// just below the hub's newest row, and the skipped range is fetched in the
// background newest first through GET /mail/older, a bounded number of
// pages per cycle. The user's "Load older mail" pages the same route.
#include <charconv>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/cloudpull/puller.h"
#include "core/wire/feed.h"

namespace kestiva::services::cloudpull {

namespace {

constexpr int64_t kSplitGap = 300;
constexpr int kBackfillPageSize = 500;
constexpr int kBackfillPages = 40;
constexpr size_t kBackfillGroup = 500;
constexpr Duration kBackfillPause = std::chrono::milliseconds(8);

std::optional<int64_t> OptNum(const std::string& text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return int64_t{0};
  return v;
}

struct OlderPage {
  std::vector<db::CloudMailRow> Emails;
  int64_t Before = 0;
  bool More = false;
};

Result<OlderPage> ParseOlderPage(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(Wrap("decode older page", j.error()));
  if (!j->is_object()) return Fail(Error::New("decode older page: not an object"));
  OlderPage p;
  try {
    if (auto it = j->find("emails"); it != j->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        db::CloudMailRow r;
        wire::ReadCloudMailRow(e, r);
        p.Emails.push_back(std::move(r));
      }
    }
    wire::ReadKey(*j, "before", p.Before);
    wire::ReadKey(*j, "more", p.More);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("decode older page: ") + e.what()));
  }
  return p;
}

}  // namespace

std::string BackfillLowKey(int64_t id) { return "cloudpull.backfill." + std::to_string(id); }
std::string BackfillHighKey(int64_t id) { return "cloudpull.backfillhi." + std::to_string(id); }
std::string BackfillCeilKey(int64_t id) { return "cloudpull.backfillceil." + std::to_string(id); }

CloudPuller::Edges CloudPuller::backfillEdges(int64_t account_id) {
  Edges e;
  e.low = OptNum(setting(BackfillLowKey(account_id))).value_or(0);
  e.high = OptNum(setting(BackfillHighKey(account_id)));
  e.ceiling = OptNum(setting(BackfillCeilKey(account_id)));
  return e;
}

bool CloudPuller::cloudHistoryDraining(int64_t account_id) {
  const Edges e = backfillEdges(account_id);
  if (!e.ceiling) return false;
  return e.low < e.upper();
}

void CloudPuller::armRecentFirstSplit(int64_t old_cursor, int64_t head, const db::Account& account) {
  put(BackfillLowKey(account.ID), std::to_string(old_cursor));
  put(BackfillHighKey(account.ID), std::to_string(head));
  put(BackfillCeilKey(account.ID), std::to_string(head));
  put(CursorKey(account.ID), std::to_string(head - 1));
  rearmTombstoneCatchup(account.ID, old_cursor);
  Logf("cloudpull: account %s: recent-first split \xE2\x80\x94 live cursor \xE2\x86\x92 %lld (hub head %lld), background "
       "backfill %lld\xE2\x86\x92%lld (descending)",
       account.Email.c_str(), static_cast<long long>(head - 1), static_cast<long long>(head),
       static_cast<long long>(head), static_cast<long long>(old_cursor));
}

void CloudPuller::ensureRecentFirstSplitWith(const std::function<std::pair<int64_t, bool>(const std::string&)>& heads,
                                             const db::Account& account) {
  const Edges e = backfillEdges(account.ID);
  if (e.ceiling && e.low < e.upper()) return;
  const int64_t cursor = OptNum(setting(CursorKey(account.ID))).value_or(0);
  auto [head, found] = heads(account.Email);
  if (!found) return;
  if (cursor != 0 && head - cursor > kSplitGap) {
    armRecentFirstSplit(cursor, head, account);
    return;
  }
  if (!e.ceiling) {
    put(BackfillLowKey(account.ID), std::to_string(cursor));
    put(BackfillHighKey(account.ID), std::to_string(cursor));
    put(BackfillCeilKey(account.ID), std::to_string(cursor));
  }
}

CloudPuller::OlderApplied CloudPuller::applyBackfillOlderPage(const Context& ctx,
                                                               const std::vector<db::CloudMailRow>& rows, int64_t low,
                                                               const db::Account& account,
                                                               const tabs::catContext& cat) {
  OlderApplied out;
  for (size_t start = 0; start < rows.size(); start += kBackfillGroup) {
    if (ctx.Done()) return out;
    if (start > 0 && !SleepFor(ctx, Pace ? Duration::zero() : kBackfillPause)) return out;
    const size_t end = std::min(rows.size(), start + kBackfillGroup);
    size_t stop = end;
    for (size_t i = start; i < end; ++i) {
      if (rows[i].Seq <= low) {
        stop = i;
        break;
      }
    }
    bool stalled = false;
    ingestCloudRows(*this, ctx, account, rows, start, stop, cat, [&](size_t i, const Result<Ingested>& got) {
      // A failing row stops the page below it, so the next run asks for it
      // again; on its fifth failure in a row it is skipped, as in the live
      // pull, rather than left out of the mirror for good at once.
      if (!got && !cloudRowGiveUp(account.ID, rows[i].Seq, got.error())) {
        stalled = true;
        return false;
      }
      out.lowest = out.lowest == 0 ? rows[i].Seq : std::min(out.lowest, rows[i].Seq);
      if (got && got->stored && got->isNew) ++out.stored;
      return true;
    });
    if (stalled) {
      out.stalled = true;
      return out;
    }
    if (stop < end) {
      out.reachedLow = true;
      return out;
    }
  }
  return out;
}

CloudPuller::Backfilled CloudPuller::backfillCloudAccount(const Context& ctx, const db::Account& account) {
  Backfilled out;
  Edges e = backfillEdges(account.ID);
  if (!e.ceiling || e.low >= e.upper()) return out;
  const tabs::catContext cat = tabs::loadCatContext(*DB, account);
  int64_t upper = e.upper();
  bool done = false;
  for (int page = 0; page < kBackfillPages; ++page) {
    if (ctx.Done()) {
      out.more = true;
      break;
    }
    if (upper <= e.low) {
      done = true;
      break;
    }
    auto body = getAccount(ctx, "/mail/older?before=" + std::to_string(upper) + "&limit=" + std::to_string(kBackfillPageSize),
                           account);
    Result<OlderPage> p = body ? ParseOlderPage(*body) : Result<OlderPage>(Fail(body.error()));
    if (!p) {
      Logf("cloudpull: account %s: backfill: %s", account.Email.c_str(), p.error().Message().c_str());
      if (!body && Is(body.error(), hubclient::kErrHubUnreachable)) Host->setReachErr(body.error());
      out.more = true;
      break;
    }
    Host->setReachErr({});
    if (!p->Emails.empty()) {
      OlderApplied got = applyBackfillOlderPage(ctx, p->Emails, e.low, account, cat);
      out.stored += got.stored;
      if (got.lowest > 0 && got.lowest < upper) {
        upper = got.lowest;
        put(BackfillHighKey(account.ID), std::to_string(upper));
      }
      if (got.stalled || ctx.Done()) {
        out.more = true;
        break;
      }
      if (!got.reachedLow && p->More) continue;
    }
    put(BackfillHighKey(account.ID), std::to_string(e.low));
    upper = e.low;
    done = true;
    break;
  }
  if (out.stored > 0) markDirty(account.ID);
  if (!done && !out.more) out.more = upper > e.low;
  return out;
}

int64_t CloudPuller::cloudOldestSyncedEdge(const Context& ctx, const db::Account& account) {
  const Edges e = backfillEdges(account.ID);
  if (e.high && *e.high > 0) return *e.high;
  if (e.ceiling && *e.ceiling > 0) return *e.ceiling;
  auto [head, found] = hubHeadSeq(ctx, account.Email);
  return found && head > 0 ? head : 0;
}

Result<CloudPuller::OlderFetched> CloudPuller::FetchOlderMail(const Context& ctx, const std::string& address,
                                                              int64_t before, int64_t limit) {
  if (address.empty()) return Fail(Error::New("fetch-older: account email required"));
  if (!connected()) return Fail(hubclient::kErrHubUnreachable);
  auto account = db::GetAccountByEmail(*DB, address);
  if (!account) {
    return Fail(Wrap("fetch-older: unknown account " + Quote(address), account.error()));
  }
  if (before <= 0) before = cloudOldestSyncedEdge(ctx, *account);
  if (before <= 0) return OlderFetched{};
  const int64_t size = limit >= 1 && limit <= 500 ? limit : 100;
  const tabs::catContext cat = tabs::loadCatContext(*DB, *account);
  auto body = getAccount(ctx, "/mail/older?before=" + std::to_string(before) + "&limit=" + std::to_string(size),
                         *account);
  if (!body) {
    if (Is(body.error(), hubclient::kErrHubUnreachable)) Host->setReachErr(body.error());
    return Fail(body.error());
  }
  Host->setReachErr({});
  auto p = ParseOlderPage(*body);
  if (!p) return Fail(p.error());
  if (p->Emails.empty()) return OlderFetched{};
  OlderFetched out;
  for (const auto& row : p->Emails) {
    auto got = ingestCloudMailErr(*account, row, cat);
    if (got && got->stored && got->isNew) ++out.stored;
  }
  if (out.stored > 0) {
    Ignore(Host->DrainReadyPendingMetadata(ctx));
    markDirty(account->ID);
  }
  out.next = p->More && static_cast<int64_t>(p->Emails.size()) >= size ? p->Before : 0;
  return out;
}

}  // namespace kestiva::services::cloudpull
