// Full bodies on demand: the open, prefetch and refetch paths, the
// provider path with its lease, retry and Message-ID recovery, in-flight
// tracking and cancellation, and the persistence of fetched bodies.
#include "core/db/messages/bodies.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/attachments/attachments.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/imap/preview.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/content/content_service.h"
#include "core/services/content/drivefill.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::content {

const Error errEmailGone = Error::New("email no longer on server");
const Error errNoConnectionSlot = Error::New("no IMAP connection slot free for this account");
const Error errBodyOnItsWay = Error::New("the message's body is being fetched already");
const Error errCloudSynced = Error::New("account is cloud-synced; this device runs no mail provider for it");

namespace {

constexpr Duration kFetchBodyDeadline = std::chrono::seconds(30);
constexpr Duration kFindByMessageIDDeadline = std::chrono::seconds(90);
constexpr Duration kBackgroundLeaseWait = std::chrono::seconds(25);
constexpr Duration kDefaultForegroundLeaseWait = std::chrono::seconds(60);
// The pauses between the rounds that find a message again while the server
// refuses its folder: short at first (a re-created folder is back within a
// second or two), never long.
constexpr Duration kRefusedFirstPause = std::chrono::milliseconds(250);
constexpr Duration kRefusedLongestPause = std::chrono::seconds(4);

// Runs `fn` when the scope ends, whichever way out.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() {
    if (fn_) fn_();
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool MetadataAbsent(const std::optional<std::string>& m) {
  if (!m) return true;
  std::string_view t = TrimSpace(*m);
  return t.empty() || t == "[]" || t == "null";
}

}  // namespace

namespace {
struct noSlotMark {};
}  // namespace

Error NoConnectionSlot(const Error& lease) {
  return Error::WithPayload(errNoConnectionSlot.Message() + ": " + lease.Message(), noSlotMark{}, lease);
}

namespace {

// A body this computer never downloaded, of an account it holds without a
// sign-in of its own (the sync server synced it until it was removed
// there): nothing retries until the user signs in.
Error NotDownloadedHere(const std::string& address, const Error& cause) {
  return Error::WithCause("The text of this message was never downloaded to this computer, and this computer has no "
                          "sign-in for " +
                              address + " to download it. Sign in to " + address +
                              " on this computer to read it: Kestiva then downloads it from your mail server.",
                          cause);
}

}  // namespace

bool IsNoConnectionSlot(const Error& err) {
  return FindPayload<noSlotMark>(err) != nullptr || Is(err, errNoConnectionSlot);
}

int64_t parseUIDFromProviderID(const std::string& id) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || id.find(':', colon + 1) != std::string::npos) return 0;
  std::string_view uid = std::string_view(id).substr(colon + 1);
  if (uid.empty() || uid.size() > 18) return 0;
  int64_t v = 0;
  for (char c : uid) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool FolderRefused(const Error& err) {
  return Is(err, mailprovider::ErrStaleUIDValidity) || Is(err, mailprovider::ErrFolderUnavailable);
}

bool addressableAtProvider(const db::EmailDB* row) {
  return row && !TrimSpace(row->ProviderMessageID).empty() && row->UID > 0 &&
         parseUIDFromProviderID(row->ProviderMessageID) > 0;
}

ContentService::~ContentService() {
  if (drive_fill_) drive_fill_->Stop();
  thumbs_.reset();  // its worker announces through this service
  WaitPersisted();
}

void ContentService::startTask(std::function<void()> fn) {
  {
    std::lock_guard lk(tasks_mu_);
    ++tasks_running_;
  }
  // The destructor waits for every task, so none outlives the service.
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& ex) {
      Logf("content: task failed: %s", ex.what());
    }
    std::lock_guard lk(tasks_mu_);
    if (--tasks_running_ == 0) tasks_cv_.notify_all();
  }).detach();
}

void ContentService::WaitPersisted() {
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_running_ == 0; });
}

Duration ContentService::foregroundWait() const {
  return ForegroundLeaseWait > Duration::zero() ? ForegroundLeaseWait : kDefaultForegroundLeaseWait;
}

bool ContentService::accountCloudMode(int64_t account_id, bool* ok) {
  auto acc = db::GetAccount(*DB, account_id);
  if (ok) *ok = acc.has_value();
  return acc && acc->CloudMode;
}

Result<sync::LeasePtr> ContentService::poolLease(const Context& ctx, int64_t account_id, int which) {
  if (!ServerPrimary && accountCloudMode(account_id)) return Fail(errCloudSynced);
  if (!Pool) return Fail(Error::New("no connection pool"));
  switch (which) {
    case 0:
      return Pool->Lease(ctx, account_id);
    case 1:
      return Pool->LeaseBackground(ctx, account_id);
    default:
      return Pool->TryLeaseBackground(ctx, account_id);
  }
}

LeaseFunc ContentService::leaseFunc(int which) {
  const LeaseFunc& set = which == 0   ? AcquireProvider
                         : which == 1 ? AcquireProviderBackground
                                      : AcquireProviderBackgroundTry;
  if (set) return set;
  return [this, which](const Context& ctx, int64_t account_id) { return poolLease(ctx, account_id, which); };
}

// ---- Entry points.

Result<EmailBody> ContentService::FetchFullBody(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto body = fetchFullBodyRow(*row);
  if (!body) return body;
  return withDriveLinks(std::move(*body), row->ID, row->Subject);
}

Result<EmailBody> ContentService::PrefetchBody(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto body = prefetchBodyRow(*row);
  if (!body) return body;
  return withDriveLinks(std::move(*body), row->ID, row->Subject);
}

Result<EmailBody> ContentService::RefetchBody(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto body = refetchBodyRow(*row);
  if (!body) return body;
  return withExtractedDriveLinks(std::move(*body), row->Subject);
}

Result<EmailBody> ContentService::fetchFullBodyNoLinks(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  return fetchFullBodyRow(*row);
}

Result<EmailBody> ContentService::prefetchBodyNoLinks(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  return prefetchBodyRow(*row);
}

std::optional<EmailBody> ContentService::storedBody(const db::EmailDB& row) {
  std::string html = row.ContentHTML.value_or("");
  if (html.empty() && row.Content.empty()) return std::nullopt;
  return EmailBody{row.Content, html, {}};
}

Result<EmailBody> ContentService::fetchFullBodyRow(const db::EmailDB& row) {
  if (auto stored = storedBody(row)) {
    ++Stats->OpenLocal;
    Stats->maybeLog();
    return *stored;
  }
  if (auto pending = pendingBody(row.ID)) {
    ++Stats->OpenPending;
    return *pending;
  }
  bool ok = false;
  if (accountCloudMode(row.AccountID, &ok) && ok) return fetchCloudBodyAs(row, CloudMode::kOpen);
  if (Pool) Pool->BeginUserForeground();
  Finally end_fg([this] {
    if (Pool) Pool->EndUserForeground();
  });
  if (auto cached = tryServerBody(row)) return *cached;
  auto body = fetchAndPersistBodyModeCtx(Context::Background(), row, false, false);
  if (body) pushServerBody(row, *body);
  return body;
}

Result<EmailBody> ContentService::prefetchBodyRow(const db::EmailDB& row) {
  if (auto stored = storedBody(row)) return *stored;
  if (auto pending = pendingBody(row.ID)) return *pending;
  bool ok = false;
  if (accountCloudMode(row.AccountID, &ok) && ok) return fetchCloudBodyAs(row, CloudMode::kPrefetch);
  return fetchAndPersistBodyModeCtx(Context::Background(), row, true, false);
}

Result<EmailBody> ContentService::refetchBodyRow(const db::EmailDB& row) {
  bool ok = false;
  if (accountCloudMode(row.AccountID, &ok) && ok) return fetchCloudBodyAs(row, CloudMode::kOpen);
  return fetchAndPersistBodyModeCtx(Context::Background(), row, false, false);
}

// ---- The hub's body cache.

std::optional<EmailBody> ContentService::tryServerBody(const db::EmailDB& row) {
  if (!CrossDevice || !row.MessageID || row.MessageID->empty()) return std::nullopt;
  auto acc = db::GetAccount(*DB, row.AccountID);
  if (!acc) return std::nullopt;
  auto got = CrossDevice->GetCachedBody(acc->Email, *row.MessageID);
  if (!got) return std::nullopt;
  if (Error e = db::UpdateEmailBody(*DB, row.ID, got->Plain, got->HTML)) {
    Logf("body cache: local persist %s: %s", row.ID.c_str(), e.Message().c_str());
  }
  return EmailBody{got->Plain, got->HTML, {}};
}

void ContentService::pushServerBody(const db::EmailDB& row, const EmailBody& body) {
  if (!CrossDevice || !row.MessageID || row.MessageID->empty()) return;
  auto acc = db::GetAccount(*DB, row.AccountID);
  if (!acc) return;
  CrossDevice->PushBody(acc->Email, *row.MessageID, body.Plain, body.HTML);
}

// ---- In-flight tracking.

std::pair<Context, std::shared_ptr<ContentService::fetchToken>> ContentService::startFetchTrackingCtx(
    const Context& ctx, const std::string& id, bool yield) {
  auto [fctx, cancel] = WithCancel(ctx);
  auto token = std::make_shared<fetchToken>(fetchToken{cancel});
  std::shared_ptr<fetchToken> older;
  {
    std::lock_guard lk(inflight_mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end()) {
      if (yield) {
        cancel();
        return {fctx, nullptr};
      }
      older = it->second;
    }
    inflight_[id] = token;
  }
  // A newer fetch of a message supersedes the older one.
  if (older) older->cancel();
  return {fctx, token};
}

void ContentService::stopFetchTracking(const std::string& id, const std::shared_ptr<fetchToken>& token) {
  {
    std::lock_guard lk(inflight_mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end() && it->second == token) inflight_.erase(it);
  }
  token->cancel();
}

Error ContentService::CancelBodyFetch(const std::string& id) {
  std::shared_ptr<fetchToken> token;
  {
    std::lock_guard lk(inflight_mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end()) {
      token = it->second;
      inflight_.erase(it);
    }
  }
  if (token) {
    Logf("CancelBodyFetch: cancelling in-flight fetch for email=%s (user navigated away)", id.c_str());
    token->cancel();
  }
  return {};
}

// ---- The provider path.

Result<std::optional<ContentService::recoveredLocation>> ContentService::tryRecoverMessageLocation(
    const Context& ctx, sync::ProviderPtr provider, const db::EmailDB& row, bool record) {
  using Found = std::optional<recoveredLocation>;
  if (!row.MessageID || TrimSpace(*row.MessageID).empty()) return Found{};
  auto folders = db::ListFoldersByAccount(*DB, row.AccountID);
  if (!folders) return Fail(Wrap("list folders for recovery", folders.error()));
  // The message's own folder is searched on its own: a server that would
  // not open it leaves the question open, which a search of every folder
  // would answer "not found" when the others open.
  std::vector<std::string> own, others;
  std::map<std::string, db::Folder> by_name;
  for (const auto& f : *folders) {
    (f.ID == row.FolderID ? own : others).push_back(f.RemoteName);
    by_name.emplace(f.RemoteName, f);
  }
  std::string mid = *row.MessageID;
  auto find = [&](const std::vector<std::string>& names) {
    return sync::runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
        ctx, provider, kFindByMessageIDDeadline, "find by message-id",
        [provider, ctx, mid, names] { return provider->FindByRFCMessageID(ctx, mid, names); },
        sync::errIMAPOpStalled);
  };
  Result<std::optional<mailprovider::MessageLocation>> loc = std::optional<mailprovider::MessageLocation>();
  if (!own.empty()) loc = find(own);
  if (loc && !*loc && !others.empty()) loc = find(others);
  if (!loc) return Fail(Wrap("message-id search", loc.error()));
  if (!*loc) return Found{};
  auto it = by_name.find((*loc)->Folder);
  if (it == by_name.end()) return Found{};
  int64_t uid = parseUIDFromProviderID((*loc)->MessageID);
  if (record) {
    // The slot can still be held by a row of an older numbering of that
    // folder: the message opens from where it is all the same, and the
    // folder pass settles the rows.
    if (Error e = db::UpdateEmailLocation(*DB, row.ID, it->second.ID, (*loc)->MessageID, uid)) {
      Logf("body: record %s at %s in %s: %s (opened from there all the same)", row.ID.c_str(),
           (*loc)->MessageID.c_str(), Quote((*loc)->Folder).c_str(), e.Message().c_str());
    }
  }
  recoveredLocation out{row, it->second};
  out.email.FolderID = it->second.ID;
  out.email.UID = uid;
  out.email.ProviderMessageID = (*loc)->MessageID;
  out.email.IsDeleted = false;
  return Found{std::move(out)};
}

Error ContentService::fetchWhereItIs(
    const Context& ctx, heldLease& held, const std::function<Result<sync::LeasePtr>()>& lease_again,
    recoveredLocation& at, const Error& why, bool record, Duration budget,
    const std::function<Error(const sync::ProviderPtr&, const recoveredLocation&)>& fetch_at) {
  const auto until = std::chrono::steady_clock::now() + budget;
  // The row as the folder pass last left it; a change means the pass has
  // found the message where it is now.
  std::string listed_as = at.email.ProviderMessageID;
  int64_t listed_in = at.email.FolderID;
  const bool was_live = !at.email.IsDeleted;
  bool asked = false, drained = false;
  Duration pause = kRefusedFirstPause;
  Error last = why;
  for (int round = 0;; ++round) {
    if (FolderRefused(last) || sync::isStallOrDead(last)) {
      if (!asked && FolderRenumbered) FolderRenumbered(at.email.AccountID);
      asked = true;
      // A session that had the folder open when it was deleted and made
      // again goes on being refused it (or is dropped), and so do the
      // account's other idle connections opened before: the next round
      // goes on a fresh one.
      if (held.lease && !Is(last, mailprovider::ErrStaleUIDValidity)) {
        held.lease->Discard();
        held.lease.reset();
        if (Pool && !drained && Is(last, mailprovider::ErrFolderUnavailable)) {
          Pool->DrainAccount(at.email.AccountID);
          drained = true;
        }
      }
    }
    if (round > 0) {
      if (std::chrono::steady_clock::now() + pause > until) return last;
      if (ctx.WaitFor(pause)) return ctx.Err();
      pause = std::min(pause * 2, kRefusedLongestPause);
    }
    if (!held.lease) {
      auto again = lease_again();
      if (!again) return Wrap("lease a connection to find the message again", again.error());
      held.lease = std::move(*again);
      held.healthy = true;
    }
    const sync::ProviderPtr provider = held.lease->Provider;

    Error err;
    bool moved_meanwhile = false;
    auto now_row = db::GetEmail(*DB, at.email.ID);
    // The folder pass has been, and found the message gone.
    if (now_row ? now_row->IsDeleted && was_live : Is(now_row.error(), kErrNotFound)) {
      return mailprovider::ErrNotFoundAtPointer;
    }
    if (now_row && !now_row->IsDeleted && addressableAtProvider(&*now_row) &&
        (now_row->ProviderMessageID != listed_as || now_row->FolderID != listed_in)) {
      auto in = db::GetFolderByID(*DB, now_row->FolderID);
      if (!in) return Wrap("get folder", in.error());
      listed_as = now_row->ProviderMessageID;
      listed_in = now_row->FolderID;
      at = recoveredLocation{std::move(*now_row), std::move(*in)};
      err = fetch_at(provider, at);
    } else if (!at.email.MessageID || TrimSpace(*at.email.MessageID).empty()) {
      // Nothing to search by: the message is fetched where its row says
      // until the folder pass says where it is.
      if (!FolderRefused(why)) return mailprovider::ErrNotFoundAtPointer;
      err = fetch_at(provider, at);
    } else {
      auto rec = tryRecoverMessageLocation(ctx, provider, at.email, record);
      if (!rec) {
        err = rec.error();
      } else if (!*rec) {
        return mailprovider::ErrNotFoundAtPointer;
      } else {
        at = std::move(**rec);
        err = fetch_at(provider, at);
        // Not where the search just found it: it moved again meanwhile,
        // which says nothing of its being gone.
        if (Is(err, mailprovider::ErrNotFoundAtPointer)) {
          err = Error::New("fetch after recovery: " + err.Message());
          moved_meanwhile = true;
        }
      }
    }
    if (!err) return {};
    if (ctx.Done()) return err;
    if (!moved_meanwhile && !FolderRefused(err) && !sync::isStallOrDead(err)) return err;
    last = err;
  }
}

Result<EmailBody> ContentService::fetchAndPersistBodyModeCtx(const Context& ctx, const db::EmailDB& row, bool prefetch,
                                                             bool background) {
  // A prefetch that superseded a running fetch would end what may be the
  // open a user waits for (its answer "context canceled") to fetch the same
  // body for nobody.
  auto [fctx, token] = startFetchTrackingCtx(ctx, row.ID, prefetch);
  if (!token) return Fail(errBodyOnItsWay);
  Finally untrack([this, id = row.ID, token = token] { stopFetchTracking(id, token); });
  return fetchAndPersistTracked(fctx, row, prefetch, background);
}

Result<EmailBody> ContentService::fetchAndPersistBodyFindingMoved(const Context& ctx, const db::EmailDB& row) {
  auto [fctx, token] = startFetchTrackingCtx(ctx, row.ID, true);
  if (!token) return Fail(errBodyOnItsWay);
  Finally untrack([this, id = row.ID, token = token] { stopFetchTracking(id, token); });
  return fetchAndPersistTracked(fctx, row, true, true, true);
}

// A warm-up that found an open's fetch running must not cancel it: the
// body the user waits for is already on its way.
Result<std::optional<EmailBody>> ContentService::warmFetchCtx(const Context& ctx, const db::EmailDB& row) {
  auto body = fetchAndPersistBodyModeCtx(ctx, row, true, true);
  if (!body && Is(body.error(), errBodyOnItsWay)) return std::optional<EmailBody>{};
  if (!body) return Fail(body.error());
  return std::optional<EmailBody>{std::move(*body)};
}

Result<EmailBody> ContentService::fetchAndPersistTracked(Context fctx, const db::EmailDB& row, bool prefetch,
                                                         bool background, bool find_moved) {
  const bool fg = !prefetch && !background;
  if (fg) fg_body_fetches_.fetch_add(1);
  Finally fg_done([this, fg] {
    if (!fg) return;
    fg_last_finish_nano_.store(NowNanos());
    fg_body_fetches_.fetch_sub(1);
  });

  auto folder = db::GetFolderByID(*DB, row.FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  auto account = db::GetAccount(*DB, row.AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));

  // The fetch is one action of the sync event log, committed with the error
  // that ended it.
  monitoring::Recorder event;
  if (Monitor) event = Monitor->Begin(row.AccountID, row.FolderID, "fetch_body");
  Error final_err;
  Finally commit([&] {
    event.Err = final_err;
    event.Commit();
  });
  auto fail = [&final_err](Error e) {
    final_err = e;
    return Fail(std::move(e));
  };

  Context work = background ? mailprovider::WithBackgroundPriority(fctx) : fctx;
  LeaseFunc lease_fn = leaseFunc(fg ? 0 : background ? 2 : 1);
  Duration wait = fg ? foregroundWait() : kBackgroundLeaseWait;
  auto [lctx, lcancel] = WithTimeout(work, wait);
  Finally end_lease_ctx([c = lcancel] { c(); });

  auto leased = lease_fn(lctx, row.AccountID);
  if (!leased) {
    Error err = leased.error();
    if ((!work.Done() && Is(lctx.Err(), kErrDeadlineExceeded)) || Is(err, sync::errNoBackgroundSlot)) {
      return fail(NoConnectionSlot(err));
    }
    if (Is(err, mailprovider::factory::ErrNoDeviceCredential)) return fail(NotDownloadedHere(account->Email, err));
    return fail(err);
  }
  heldLease held{std::move(*leased)};

  recoveredLocation at{row, *folder};
  if (fg && !addressableAtProvider(&at.email)) {
    auto rec = tryRecoverMessageLocation(work, held.lease->Provider, at.email);
    if (!rec) {
      Debugf("body: re-address %s by message-id: %s", row.ID.c_str(), rec.error().Message().c_str());
    } else if (*rec) {
      at = std::move(**rec);
    }
  }

  mailprovider::MessageBody fetched;
  auto fetch_at = [&](const sync::ProviderPtr& p, const recoveredLocation& in) -> Error {
    std::string remote = in.folder.RemoteName, pid = in.email.ProviderMessageID;
    auto got = sync::runIMAPWithDeadline<mailprovider::MessageBody>(
        work, p, kFetchBodyDeadline, "fetch body", [p, work, remote, pid] { return p->FetchBody(work, remote, pid); },
        sync::errIMAPOpStalled);
    if (!got) return got.error();
    fetched = std::move(*got);
    return {};
  };
  auto start = std::chrono::steady_clock::now();
  Error err = fetch_at(held.lease->Provider, at);
  if (err && !FolderRefused(err) && !Is(err, mailprovider::ErrNotFoundAtPointer)) {
    // A dead connection: drop it and try once more on a fresh one, within
    // what is left of the lease wait.
    held.lease->Discard();
    held.lease.reset();
    auto again = lease_fn(lctx, row.AccountID);
    if (!again) return fail(Wrap("re-lease imap conn after dead conn", again.error()));
    held.lease = std::move(*again);
    held.healthy = true;
    err = fetch_at(held.lease->Provider, at);
  }
  // A folder the server renumbered or would not open (one being re-created)
  // says nothing about the message or the connection: the body comes from
  // where the message is once the server shows it, within the wait of a
  // user's open. A message the fetch did not find where its row says is
  // looked for in the other folders (by a background fetch only when
  // another device waits on its answer: the account's own warm-up leaves it
  // to the folder pass).
  const Duration budget = fg ? RefusedFolderWait : Duration::zero();
  auto lease_again = [&]() -> Result<sync::LeasePtr> {
    auto [c, cancel] = WithTimeout(work, wait);
    auto l = lease_fn(c, row.AccountID);
    cancel();
    return l;
  };
  if (err && FolderRefused(err)) {
    err = fetchWhereItIs(work, held, lease_again, at, err, false, budget, fetch_at);
  } else if (err && Is(err, mailprovider::ErrNotFoundAtPointer) && (!background || find_moved)) {
    err = fetchWhereItIs(work, held, lease_again, at, err, true, budget, fetch_at);
  }
  if (at.email.ProviderMessageID != row.ProviderMessageID || at.folder.ID != row.FolderID) {
    event.FolderID = at.folder.ID;
    event.Recovered = 1;
  }
  if (err) {
    if (!Is(err, mailprovider::ErrNotFoundAtPointer) || background) {
      held.healthy = false;
      return fail(Wrap("fetch message body", err));
    }
    auto del = DB->Exec("UPDATE emails SET is_deleted = 1 WHERE id = ?", {row.ID});
    if (!del) {
      std::printf("warn: failed to soft-delete email %s: %s\n", row.ID.c_str(), del.error().Message().c_str());
    } else if (MarkViewsDirty) {
      MarkViewsDirty(row.AccountID);
    }
    return fail(errEmailGone);
  }
  const db::EmailDB& cur = at.email;

  EmailBody out{fetched.Plain, fetched.HTML, {}};
  if (!fg) {
    // Background-class fetches give their connection back before writing.
    held.lease->Done(true);
    held.lease.reset();
    persistProviderBody(cur, fetched);
    return out;
  }
  // The reader gets its body now; the store follows on its own task.
  startTask([this, cur, fetched] { persistProviderBody(cur, fetched); });
  if (Pool) Pool->RecordForegroundFetchLatency(row.AccountID, std::chrono::steady_clock::now() - start);
  return out;
}

void ContentService::persistProviderBody(const db::EmailDB& row, const mailprovider::MessageBody& body) {
  if (Error e = db::UpdateEmailBody(*DB, row.ID, body.Plain, body.HTML)) {
    std::printf("warn: failed to cache email body for %s: %s\n", row.ID.c_str(), e.Message().c_str());
  }
  if (!body.Attachments.empty() && MetadataAbsent(row.AttachmentMetadata)) {
    std::string json = db::EncodeAttachmentMetadata(body.Attachments);
    const auto files = std::count_if(body.Attachments.begin(), body.Attachments.end(), mailheader::IsFileAttachment);
    if (Error e = db::SetEmailAttachmentIndex(*DB, row.ID, json, static_cast<int>(files))) {
      std::printf("warn: stamp attachment index for %s: %s\n", row.ID.c_str(), e.Message().c_str());
    } else {
      Ignore(db::MirrorAttachmentMetadata(*DB, row.ID, row.AccountID, json));
    }
  }
  std::string_view source = TrimSpace(body.Plain).empty() ? std::string_view(body.HTML) : std::string_view(body.Plain);
  std::string preview = imap::ExtractPreview(source);
  if (!preview.empty()) {
    auto r = DB->Exec("UPDATE emails SET preview = ? WHERE id = ?", {preview, row.ID});
    if (!r) std::printf("warn: failed to refresh preview for %s: %s\n", row.ID.c_str(), r.error().Message().c_str());
  }
}

// ---- Drive links.

EmailBody ContentService::withDriveLinks(EmailBody body, const std::string& id, const std::string& subject) {
  auto stored = db::GetEmailDriveLinks(*DB, id);
  if (stored && stored->second) {
    body.DriveLinks = stored->first;
  } else {
    body.DriveLinks = drivelinks::Extract(body.HTML, body.Plain, subject);
  }
  return body;
}

EmailBody ContentService::withExtractedDriveLinks(EmailBody body, const std::string& subject) {
  body.DriveLinks = drivelinks::Extract(body.HTML, body.Plain, subject);
  return body;
}

}  // namespace kestiva::services::content
