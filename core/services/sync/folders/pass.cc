// Forward folder sync: cursors, UIDVALIDITY resets, range passes with the
// next range fetched while the current one is stored, the id-list and plain
// list paths, the Sent forward sync and the pruning of vanished folders.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/messages/message_state.h"
#include "core/db/operations/operations.h"
#include "core/events/emitter.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/internal.h"

namespace kestiva::services::sync::folders {

namespace {

// Bounds one step on the server, not a whole pass. The same 60 seconds cover reading a folder's
// state and listing the folders; the fetches and id listings below get 90.
constexpr Duration kStateBound = std::chrono::seconds(60);
constexpr Duration kFetchBound = std::chrono::seconds(90);
// Width in UIDs, not in messages. UIDs may have gaps, so a range of 500 can bring far fewer
// messages, or none.
constexpr uint32_t kRangeWidth = 500;
constexpr size_t kIDChunk = 200;
constexpr int kNewIDLimit = 1000;

bool IsInbox(const db::Folder& f) {
  return f.FolderType.value_or("") == "inbox" || EqualFoldASCII(f.RemoteName, "INBOX");
}

// A context that is never cancelled but keeps the caller's clock (and whom
// to tell of a server that stopped answering), for steps whose cancellation
// takes effect between chunks only.
Context Uncancelled(const Context& ctx) {
  Context out = WithClock(Context::Background(), ctx.clock());
  if (auto watch = StallWatchOf(ctx)) out = WithStallWatch(out, std::move(watch));
  return out;
}

// Decides two things below: a socketless provider gets no parallel range pass, and it may stall on
// two folders before the whole pass is given up.
bool IsSocketless(mailprovider::MailProvider* p) {
  auto* s = dynamic_cast<mailprovider::SocketlessProvider*>(p);
  return s && s->Socketless();
}

}  // namespace

// ---------------------------------------------------------------- recorder

SyncEventRecorder::SyncEventRecorder(const Env& env, int64_t account_id, int64_t folder_id, std::string op)
    : env_(env), start_(env.clock->Now()) {
  ev_.AccountID = account_id;
  ev_.FolderID = folder_id;
  ev_.OpType = std::move(op);
  ev_.Attempts = 1;
}

// The event is written on destruction, so each return path of the function that owns the recorder
// is covered without a call of its own. Without a database nothing is recorded, even when a
// callback is set.
SyncEventRecorder::~SyncEventRecorder() {
  if (!env_.record_sync_events || !env_.db) return;
  ev_.StartedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(start_));
  ev_.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->Now() - start_).count();
  ev_.Status = err_ ? "failed" : "success";
  if (err_) ev_.ErrorMessage = err_.Message();
  // A callback replaces the insert; the event goes to one place or the other, not to both.
  if (env_.record_sync_event) {
    env_.record_sync_event(ev_);
    return;
  }
  if (auto r = db::InsertSyncEvent(*env_.db, ev_); !r) Logf("sync: record sync event: %s", r.error().Message().c_str());
}

// ---------------------------------------------------------------- emitting

void Emit(const Env& env, const std::string& name, const Json& payload) {
  if (env.emitter) env.emitter->Emit(name, payload);
}

// ---------------------------------------------------------------- cursors

std::optional<uint32_t> parseCursorUID(const std::string& cursor) {
  // Takes the digits after the last colon: "77:1200" gives 1200, and ":1200" does too, so a cursor
  // without an identity still works. "1200" and "77:" give nothing. "77:0" gives 0, which the
  // callers treat as no usable next UID.
  size_t colon = cursor.rfind(':');
  if (colon == std::string::npos || colon + 1 >= cursor.size()) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = colon + 1; i < cursor.size(); ++i) {
    char c = cursor[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap however long the cursor is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Accepts ids with exactly one colon: "INBOX:42" gives 42, while "a:b:42" gives 0. Zero stands for
// "no number" throughout, and the callers do not move a cursor to it or sort by it in a meaningful
// way.
int64_t parseUIDFromProviderID(const std::string& id) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || id.find(':', colon + 1) != std::string::npos) return 0;
  std::string_view tail(id.data() + colon + 1, id.size() - colon - 1);
  // Gmail's ids run to 19 decimal digits; only a value beyond int64 is 0.
  if (tail.empty() || tail.size() > 19) return 0;
  int64_t v = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return 0;
    // Tests for overflow before multiplying. With v at 922337203685477580 a next digit of 7 still
    // fits and gives INT64_MAX, while an 8 makes the right side one smaller and the id counts as
    // 0.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Ids without a number count as 0, so an empty or unnumbered list gives 0. The result is capped at
// 32 bits instead of being cut off by the cast.
uint32_t highestProviderUID(const Messages& messages) {
  int64_t best = 0;
  for (const auto& m : messages) best = std::max(best, parseUIDFromProviderID(m.MessageID));
  return static_cast<uint32_t>(std::min<int64_t>(best, 0xFFFFFFFF));
}

std::string FormatCursor(const std::string& identity, int64_t uid) { return identity + ":" + std::to_string(uid); }

// Picks the first UID still to fetch from the best source at hand: the stored cursor, then the
// highest UID among the local rows, then the watermark, then the server's own cursor. With
// identity "77" and LastUID 1200 the result is "77:1201". The watermark gets no +1, because it
// already names the next UID. An empty result means there is nowhere to start from, and the
// callers then end the folder without an error.
std::string computeSinceCursor(const std::string& identity, const std::string& next_cursor, int64_t floor,
                               const db::Folder& folder) {
  std::string validity = identity;
  if (validity.empty() && folder.UIDValidity) validity = std::to_string(*folder.UIDValidity);
  if (folder.LastUID) return FormatCursor(validity, *folder.LastUID + 1);
  if (floor > 0) return FormatCursor(validity, floor + 1);
  if (folder.UIDNextWatermark) return FormatCursor(validity, *folder.UIDNextWatermark);
  if (parseUIDFromProviderID(next_cursor) > 0) return next_cursor;
  return "";
}

// Goes by the text of the error: the IMAP response code NONEXISTENT, in upper or lower case,
// anywhere in the message.
bool isFolderGoneErr(const Error& err) {
  if (!err) return false;
  std::string up = err.Message();
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.find("NONEXISTENT") != std::string::npos;
}

// At most 18 digits fit into int64, so the loop needs no overflow test. Anything but plain digits
// gives nothing, and the callers then keep the UIDVALIDITY already stored on the folder.
std::optional<int64_t> identityNumber(const std::string& identity) {
  if (identity.empty() || identity.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : identity) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A folder that has no stored UIDVALIDITY has nothing to compare and does not reset. With 77
// stored, an answer of "78" resets the folder and "77" does not.
bool identityResets(const db::Folder& folder, const std::string& identity) {
  if (!folder.UIDValidity) return false;
  // An empty or zero identity is a server that did not say: wiping on it
  // would throw away a good folder on a flaky answer.
  if (identity.empty() || identity == "0") return false;
  return std::to_string(*folder.UIDValidity) != identity;
}

// ---------------------------------------------------------------- ghost folders

namespace {
// Strikes are kept in memory for the whole process and start again after a restart. The key holds
// the database path as well as the folder id, since two open databases can use the same id for
// different folders.
struct GhostTable {
  std::mutex mu;  // guards strikes
  std::map<std::pair<std::string, int64_t>, int> strikes;
};
GhostTable& Ghosts() {
  static GhostTable t;
  return t;
}
}  // namespace

// Returns the count including this strike, so the first call for a folder gives 1. The count lives
// in the shared table and not in the object, so it makes no difference which GhostFolderStrikes
// instance is asked.
int GhostFolderStrikes::Strike(const std::string& db_key, int64_t folder_id) {
  auto& t = Ghosts();
  std::lock_guard lock(t.mu);
  return ++t.strikes[{db_key, folder_id}];
}

void GhostFolderStrikes::Clear(const std::string& db_key, int64_t folder_id) {
  auto& t = Ghosts();
  std::lock_guard lock(t.mu);
  t.strikes.erase({db_key, folder_id});
}

int GhostFolderStrikes::Count(const std::string& db_key, int64_t folder_id) const {
  auto& t = Ghosts();
  std::lock_guard lock(t.mu);
  // Looks the key up with find, because operator[] would add a zero entry for each folder that is
  // merely asked about.
  auto it = t.strikes.find({db_key, folder_id});
  return it == t.strikes.end() ? 0 : it->second;
}

GhostFolderStrikes& ghostFolderStrikes() {
  static GhostFolderStrikes g;
  return g;
}

// ---------------------------------------------------------------- env

Env WithDefaults(Env env) {
  // Fills in only what the caller left out. The database's clock comes before the real one, so a
  // test or caller that sets a clock on the database gets the same time here. Without a database,
  // ingest may stay null, while open_ops still gets a version that does nothing.
  if (!env.clock) env.clock = env.db ? &env.db->clock() : &RealClock();
  if (!env.ingest && env.db) env.ingest = NewStoreIngest(env.db);
  if (!env.open_ops) env.open_ops = env.db ? NewStoreOpenOps(env.db) : NewNoOpenOps();
  return env;
}

FolderSync::FolderSync(Env env) : env_(WithDefaults(std::move(env))) {}

// ---------------------------------------------------------------- bounded steps

Result<mailprovider::FolderState> FolderSync::folderStateBounded(const Context& ctx, const ProviderPtr& provider,
                                                                 const std::string& folder) {
  // The step captures its provider handle, context and name by value, so it does not depend on
  // this call's locals. A timeout comes back as errSyncStalled, which syncOnceWithProvider tells
  // apart from ordinary folder errors.
  return runIMAPWithDeadline<mailprovider::FolderState>(
      ctx, provider, kStateBound, "folder " + Quote(folder) + " state",
      [provider, ctx, folder] { return provider->FolderState(ctx, folder); }, errSyncStalled);
}

namespace {

// One range; `then_first..then_last` is the range asked for next (0, 0:
// none), which a pipelining provider sends ahead on its connection.
Result<Messages> fetchRangeWithDeadline(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                        uint32_t first, uint32_t last, uint32_t then_first = 0,
                                        uint32_t then_last = 0) {
  // A provider without range support gets ErrNotSupported before anything is sent. The fetch
  // itself runs on an uncancelled context, so a cancelled pass waits for the range in progress and
  // stops at the next check between ranges.
  auto* rf = dynamic_cast<mailprovider::rangeFetcher*>(provider.get());
  if (!rf) return Fail(mailprovider::ErrNotSupported);
  auto* pipelined = dynamic_cast<mailprovider::pipelinedRangeFetcher*>(provider.get());
  Context bg = Uncancelled(ctx);
  std::string label = "folder " + Quote(folder) + " chunk [" + std::to_string(first) + "," + std::to_string(last) + "]";
  return runIMAPWithDeadline<Messages>(
      bg, provider, kFetchBound, label,
      [provider, rf, pipelined, bg, folder, first, last, then_first, then_last] {
        // A then_first of 0 is free to mean "no next range", since IMAP UIDs start at 1. The
        // parallel pass and the Sent sync leave it at 0.
        if (pipelined && then_first != 0) {
          return pipelined->ListNewMessagesRangeThen(bg, folder, first, last, then_first, then_last);
        }
        return rf->ListNewMessagesRange(bg, folder, first, last);
      },
      errSyncStalled);
}

// A first sync from the bottom of a large folder (four ranges or more)
// fetches over up to four connections; the store keeps range order.
constexpr uint64_t kParallelRangesFrom = 4;
// One is the connection the pass was called with; the other three are leased from the pool if it
// has them to spare.
constexpr int kRangeConnections = 4;

// The first range of such a pass is cut in two, a narrow one and the rest:
// the writer can do nothing until a range has arrived, and a narrow one
// arrives in a fraction of a full one's time. The ranges after them keep the
// usual boundaries.
constexpr uint64_t kFirstRangeWidth = 100;

// Both ends are inclusive. They are 64 bits wide, so stepping to last + 1 cannot wrap at the top
// of the 32-bit UID space.
struct UIDRange {
  uint64_t first = 0, last = 0;
};

// The ranges of `first`..`next - 1` for a parallel pass.
std::vector<UIDRange> parallelRanges(uint64_t first, uint64_t next) {
  // For first 1 and next 2001 this gives 1-100, 101-500, 501-1000, 1001-1500 and 1501-2000. The
  // ranges are contiguous and ascending, which lets the writer use the end of each one as the
  // folder's cursor.
  std::vector<UIDRange> out;
  uint64_t a = first;
  for (uint64_t width : {kFirstRangeWidth, kRangeWidth - kFirstRangeWidth}) {
    // A short span can end inside the narrow range, and then there is no rest to add.
    if (a >= next) break;
    out.push_back({a, std::min<uint64_t>(next - 1, a + width - 1)});
    a = out.back().last + 1;
  }
  for (; a < next; a = out.back().last + 1) out.push_back({a, std::min<uint64_t>(next - 1, a + kRangeWidth - 1)});
  return out;
}

// The ranges of one parallel pass: which is handed out next, which are
// stored, and the fetched ones waiting for their turn.
struct RangeBoard {
  std::vector<UIDRange> ranges;  // set before any task starts, then read only
  std::mutex mu;                 // guards every field below
  // Serves both sides: tasks wait on it for room in the window, the writer for its next range.
  // Changes are therefore announced with notify_all, as waking a single thread could pick one that
  // has nothing to do.
  std::condition_variable cv;
  // `claimed` is the index of the next range to hand out. `stored` counts the ranges written so
  // far, and as the writer goes in order it is also the index of the one it needs next.
  uint64_t claimed = 0, stored = 0;
  // Tells the writer when waiting is pointless: at zero, a range that is not in `done` will not
  // arrive any more.
  int alive = 0;  // fetching tasks still running
  bool stop = false;
  // Keyed by range index, because the connections finish in any order while the writer takes the
  // ranges strictly by index. Failures are kept here as well.
  std::map<uint64_t, Result<FetchedBatch>> done;
};

// Fetches the ranges it claims on one connection until none is left, the
// pass stops or a fetch fails (false: the connection is suspect), and
// prepares each batch for the writer. It stays at most `window` ranges
// ahead of the stored ones.
bool fetchClaimedRanges(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                        const db::Folder& folder, FolderSync& sync, uint64_t window,
                        const std::shared_ptr<RangeBoard>& board) {
  const uint64_t count = board->ranges.size();
  for (;;) {
    uint64_t i = 0;
    {
      std::unique_lock lk(board->mu);
      // With a window of 8 and nothing stored, ranges 0 to 7 can be claimed; range 8 has to wait
      // until range 0 is stored. This limits how many fetched batches pile up in memory when the
      // store is slower than the network.
      board->cv.wait(lk, [&] {
        return board->stop || ctx.Done() || board->claimed >= count || board->claimed < board->stored + window;
      });
      // Stopping, cancellation and running out of ranges are no fault of the connection, hence
      // true.
      if (board->stop || ctx.Done() || board->claimed >= count) return true;
      i = board->claimed++;
    }
    const UIDRange r = board->ranges[i];
    Result<FetchedBatch> got;
    if (auto fetched = fetchRangeWithDeadline(ctx, provider, folder.RemoteName, static_cast<uint32_t>(r.first),
                                              static_cast<uint32_t>(r.last))) {
      got = FetchedBatch{std::move(*fetched), {}, {}};
      // The matching and the preparing happen here, on the fetching task, to keep that work off
      // the writer. Several tasks can be in PrepareBatch on the same ingest at once, while the
      // writer is in IngestPrepared, so an ingest has to allow that. What findRenumbered found is
      // applied later, by the writer.
      sync.findRenumbered(ctx, provider, account, folder, *got);
      sync.env().ingest->PrepareBatch(account, folder, *got, IngestKind::kArrival);
    } else {
      // The error takes the range's place on the board, so the writer meets it in turn, after it
      // has stored the ranges before it.
      got = Fail(fetched.error());
    }
    // Read now, because the result is moved onto the board below.
    const bool ok = got.has_value();
    {
      std::lock_guard lk(board->mu);
      board->done.emplace(i, std::move(got));
    }
    board->cv.notify_all();
    if (!ok) return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- ingest

IngestOutcome FolderSync::processFetchedBatch(const Context& ctx, const ProviderPtr& provider,
                                              const db::Account& account, Messages messages, const db::Folder& folder,
                                              IngestKind kind) {
  // For batches that were not prepared on a fetching task: the id-list path, the plain list and
  // Sent. The steps depend on their order, since adoptRenumbered works on what findRenumbered put
  // into the batch. Either may leave nothing to ingest, hence the second test for an empty batch.
  if (messages.empty()) return {};
  FetchedBatch batch{std::move(messages), {}, {}};
  findRenumbered(ctx, provider, account, folder, batch);
  adoptRenumbered(account, folder, batch);
  if (batch.messages.empty()) return {};
  return env_.ingest->IngestBatch(ctx, provider, account, folder, std::move(batch.messages), kind);
}

IngestOutcome FolderSync::processPreparedBatch(const Context& ctx, const ProviderPtr& provider,
                                               const db::Account& account, FetchedBatch batch,
                                               const db::Folder& folder) {
  // The second half of processFetchedBatch: findRenumbered has already run where the batch was
  // fetched. Adopting waits until here so that it happens in range order, after the earlier ranges
  // are in the store.
  adoptRenumbered(account, folder, batch);
  if (batch.messages.empty() && batch.rows.empty()) return {};
  return env_.ingest->IngestPrepared(ctx, provider, account, folder, std::move(batch), IngestKind::kArrival);
}

// ---------------------------------------------------------------- one folder

namespace {

void StoreCursor(const Env& env, const db::Account& account, const db::Folder& folder, int64_t last, int64_t validity,
                 const char* what, SyncEventRecorder& rec) {
  // A failed write is only logged. The mail is already stored, and the old cursor makes the next
  // pass fetch the range again instead of skipping it. The event's snapshot is set after a
  // successful write, so it shows the cursor the database really holds.
  if (Error err = db::UpdateFolderSyncState(*env.db, folder.ID, last, validity)) {
    Logf("sync[%lld]: update %sfolder sync state: %s", ll(account.ID), what, err.Message().c_str());
    return;
  }
  rec.ev().SnapshotLastUID = last;
  rec.ev().SnapshotUIDValidity = validity;
}

}  // namespace

FolderOutcome FolderSync::syncFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                     const db::Folder& folder) {
  // Created before any work, so even a pass that ends at once leaves an event. The pass then picks
  // its way by what the provider can do: UID ranges over several connections or one, then id
  // lists, then a plain list.
  SyncEventRecorder rec(env_, account.ID, folder.ID, "forward_sync");
  FolderOutcome out;
  // Sets the error on the outcome and on the event together, and records how much was stored
  // before the failure, since earlier ranges stay in the store.
  auto fail = [&](Error err) {
    out.err = err;
    rec.Fail(err);
    rec.ev().CountAdded = out.stored;
    return out;
  };

  auto state = folderStateBounded(ctx, provider, folder.RemoteName);
  if (!state) return fail(state.error());

  // Has to come before the cursor is worked out: UIDs stored under the old UIDVALIDITY say nothing
  // about messages under the new one. The reset replaces the forward pass for this call.
  if (identityResets(folder, state->Identity)) {
    rec.ev().OpType = "folder_reset";
    out = resetFolder(ctx, provider, account, folder, state->Identity, "");
    if (out.err) return fail(out.err);
    rec.ev().CountAdded = out.stored;
    return out;
  }

  int64_t floor = 0;
  // The local maximum matters only without a stored cursor, so the query is skipped otherwise. If
  // it fails, floor stays 0 and computeSinceCursor moves on to the watermark or the server's
  // cursor.
  if (!folder.LastUID) {
    auto m = db::MaxUIDByFolder(*env_.db, folder.ID);
    if (!m) {
      Logf("sync: max local uid for folder %lld: %s", ll(folder.ID), m.error().Message().c_str());
    } else {
      floor = *m;
    }
  }
  std::string since = computeSinceCursor(state->Identity, state->NextCursor, floor, folder);
  if (since.empty()) return out;
  // The number stored next to the cursor. When the server gave no usable identity the folder keeps
  // the one it had, or 0 if it had none.
  int64_t validity = identityNumber(state->Identity).value_or(folder.UIDValidity.value_or(0));

  auto since_uid = parseCursorUID(since);
  auto next_uid = parseCursorUID(state->NextCursor);
  auto* rf = dynamic_cast<mailprovider::rangeFetcher*>(provider.get());
  if (rf && since_uid && next_uid && *next_uid != 0) {
    // UID ranges. The next range is fetched on a task of its own while the
    // current one is stored; a range's cursor is written only after its own
    // batch was stored, so an interruption resumes at the first unstored
    // range.
    uint64_t first = *since_uid, next = *next_uid;
    // `next` is exclusive, the UID the server will give to its next message. With since and next
    // both at 1201 there is nothing new, and the folder ends as a success.
    if (first >= next) return out;
    if (ctx.Done()) return fail(ctx.Err());
    // Rounds up: 1500 new UIDs make 3 ranges and stay on one connection, 1501 make 4 and may go
    // parallel.
    const uint64_t ranges = (next - first + kRangeWidth - 1) / kRangeWidth;
    // More connections are opened only when the account shows no sign of rate limits or pressure.
    // Otherwise the same ranges go over the single connection further down.
    if (env_.pool && ranges >= kParallelRangesFrom && !IsSocketless(provider.get()) &&
        !env_.pool->RecentlyRateLimited(account.ID) && !env_.pool->AccountUnderPressure(account.ID)) {
      // Shared ownership, since the tasks and the cancel callback each hold the board
      // independently of this frame.
      auto board = std::make_shared<RangeBoard>();
      board->ranges = parallelRanges(first, next);
      // Two ranges per connection, 8 in all: enough that a connection need not sit idle while the
      // writer works on one range.
      const uint64_t window = 2 * kRangeConnections;
      std::vector<std::thread> tasks;
      auto start_task = [&](std::function<void()> body) {
        {
          std::lock_guard lk(board->mu);
          // Counted before the thread exists. If the thread did it itself, the writer could see
          // zero before the first task got to run and give the pass up.
          ++board->alive;
        }
        tasks.emplace_back([board, body = std::move(body)] {
          body();
          {
            std::lock_guard lk(board->mu);
            --board->alive;
          }
          board->cv.notify_all();
        });
      };
      // Every way out stops the tasks and waits for them: none outlives
      // the pass or its provider.
      struct Join {
        // Declared after `tasks`, so it is destroyed first and can still join them. Destroying a
        // std::thread that was not joined would end the process.
        std::shared_ptr<RangeBoard> board;
        std::vector<std::thread>& tasks;
        ~Join() {
          {
            std::lock_guard lk(board->mu);
            board->stop = true;
          }
          board->cv.notify_all();
          for (auto& t : tasks) t.join();
        }
      } join{board, tasks};
      // The empty lock matters: it makes the callback wait for a thread that has tested its
      // condition but is not yet asleep. Without it the notification could fall into that gap and
      // be lost.
      auto reg = ctx.OnCancel([board] {
        { std::lock_guard lk(board->mu); }
        board->cv.notify_all();
      });
      // The result is not needed here, because this connection belongs to the caller and a failed
      // fetch reaches the writer through the board.
      start_task([this, ctx, provider, account, folder, window, board] {
        fetchClaimedRanges(ctx, provider, account, folder, *this, window, board);
      });
      // More connections only from free background slots: a pass never
      // waits for one, and the slots kept for the user stay free.
      for (int extra = 1; extra < kRangeConnections; ++extra) {
        start_task([this, ctx, account, folder, window, board, pool = env_.pool] {
          auto lease = pool->TryLeaseBackground(ctx, account.ID);
          // Without a lease the task just ends and the others claim its share of the ranges. With
          // one, the result of the fetching goes back through Done, so the pool learns whether the
          // connection failed.
          if (!lease) return;
          (*lease)->Done(fetchClaimedRanges(ctx, (*lease)->Provider, account, folder, *this, window, board));
        });
      }
      for (uint64_t i = 0; i < board->ranges.size(); ++i) {
        std::optional<Result<FetchedBatch>> got;
        {
          std::unique_lock lk(board->mu);
          // Waits for range i even when later ones are already in. A task puts its batch on the
          // board before it lowers `alive`, so zero tasks and no entry together mean that the
          // range will not come.
          board->cv.wait(lk, [&] { return board->done.count(i) > 0 || board->alive == 0; });
          auto it = board->done.find(i);
          if (it == board->done.end()) {
            // Nobody took it: the pass was cancelled.
            lk.unlock();
            return fail(ctx.Done() ? ctx.Err() : Error::New("range fetch ended early"));
          }
          got = std::move(it->second);
          // Taken off the board at once, so a batch does not stay in memory until the end of the
          // pass.
          board->done.erase(it);
        }
        if (!*got) return fail(got->error());
        IngestOutcome ing = processPreparedBatch(ctx, provider, account, std::move(**got), folder);
        out.stored += ing.stored;
        if (ing.err) return fail(ing.err);
        // The cursor is the end of the range, not the highest UID received, so a range without
        // mail is passed as well. After 501-1000 the cursor is 1000 and the next pass starts at
        // 1001.
        StoreCursor(env_, account, folder, static_cast<int64_t>(board->ranges[i].last), validity, "", rec);
        {
          std::lock_guard lk(board->mu);
          // Moves the window on by one range. Raised only after the batch is stored, and followed
          // by a notification for the tasks waiting for room.
          board->stored = i + 1;
        }
        board->cv.notify_all();
        // A cancellation that arrives during the last range changes nothing: everything was
        // stored, and the pass counts as a success.
        if (i + 1 < board->ranges.size() && ctx.Done()) return fail(ctx.Err());
      }
      rec.ev().CountAdded = out.stored;
      return out;
    }
    auto range_end = [&](uint64_t f) { return std::min<uint64_t>(next - 1, f + kRangeWidth - 1); };
    auto start_fetch = [&](uint64_t f) {
      // With next at 1201, f = 1 fetches 1-500 and announces 501-1000, while f = 1001 fetches
      // 1001-1200 and announces nothing.
      uint32_t a = static_cast<uint32_t>(f), b = static_cast<uint32_t>(range_end(f));
      // The range after this one goes to the server ahead, so it is being
      // answered while this one is turned into messages.
      uint32_t c = b + 1ull < next ? b + 1 : 0, d = c ? static_cast<uint32_t>(range_end(c)) : 0;
      // launch::async starts the fetch at once; a deferred one would run only inside get() and
      // nothing would overlap. The destructor of such a future waits for its task, so the task
      // cannot outlive this call even on an early return.
      return std::async(std::launch::async, [this, ctx, provider, account, folder, a, b, c, d]() -> Result<FetchedBatch> {
        auto got = fetchRangeWithDeadline(ctx, provider, folder.RemoteName, a, b, c, d);
        if (!got) return Fail(got.error());
        FetchedBatch batch{std::move(*got), {}, {}};
        findRenumbered(ctx, provider, account, folder, batch);
        env_.ingest->PrepareBatch(account, folder, batch, IngestKind::kArrival);
        return batch;
      });
    };
    std::future<Result<FetchedBatch>> pending = start_fetch(first);
    while (true) {
      uint64_t last = range_end(first);
      Result<FetchedBatch> got = pending.get();
      if (!got) return fail(got.error());
      uint64_t following = last + 1;
      // Decided once, before the batch is stored. The same value is used after it, so a
      // cancellation in between cannot leave a started fetch that nobody collects.
      bool more = following < next && !ctx.Done();
      // Started before the current batch is stored, so the server answers while the database
      // writes. At most one fetch is in flight here.
      if (more) pending = start_fetch(following);
      IngestOutcome ing = processPreparedBatch(ctx, provider, account, std::move(*got), folder);
      out.stored += ing.stored;
      if (ing.err) {
        // Waits for the fetch already under way and drops its result. The cursor was not moved, so
        // the next pass fetches both ranges again. valid() is false when no further fetch was
        // started, as get() empties the future.
        if (pending.valid()) Ignore(pending.get());
        return fail(ing.err);
      }
      StoreCursor(env_, account, folder, static_cast<int64_t>(last), validity, "", rec);
      if (!more) {
        // Ranges were left but none was started, which happens only after a cancellation. What is
        // stored so far keeps its cursor.
        if (following < next) return fail(ctx.Err());
        break;
      }
      first = following;
    }
    rec.ev().CountAdded = out.stored;
    return out;
  }

  // Asks for at most 1000 ids in one pass; what lies beyond them is left to a later pass, which
  // starts from the cursor stored here.
  if (auto* lister = dynamic_cast<mailprovider::newIDLister*>(provider.get())) {
    auto ids = runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, kFetchBound, "folder " + Quote(folder.RemoteName) + " list-new ids",
        [provider, lister, ctx, name = folder.RemoteName, since] {
          return lister->ListNewMessageIDs(ctx, name, since, kNewIDLimit);
        },
        errSyncStalled);
    if (!ids) return fail(ids.error());
    // The cursor rises after each chunk, so the ids must ascend; otherwise it could pass a lower
    // UID that sits in a later chunk. Ids without a number count as 0 and come first, in the order
    // the server gave them.
    std::stable_sort(ids->begin(), ids->end(), [](const std::string& a, const std::string& b) {
      return parseUIDFromProviderID(a) < parseUIDFromProviderID(b);
    });
    // 450 ids become [0,200), [200,400) and [400,450), each stored with its cursor before the next
    // is fetched.
    for (size_t at = 0; at < ids->size(); at += kIDChunk) {
      if (ctx.Done()) return fail(ctx.Err());
      size_t end = std::min(ids->size(), at + kIDChunk);
      std::vector<std::string> chunk(ids->begin() + static_cast<ptrdiff_t>(at),
                                     ids->begin() + static_cast<ptrdiff_t>(end));
      std::string label =
          "folder " + Quote(folder.RemoteName) + " id chunk [" + std::to_string(at) + "," + std::to_string(end) + ")";
      auto got = runIMAPWithDeadline<Messages>(
          Uncancelled(ctx), provider, kFetchBound, label,
          [provider, ctx, name = folder.RemoteName, chunk]() -> Result<Messages> {
            Error err;
            Messages m = provider->FetchByMessageIDs(ctx, name, chunk, &err);
            if (err) return Fail(err);
            return m;
          },
          errSyncStalled);
      if (!got) return fail(got.error());
      IngestOutcome ing = processFetchedBatch(ctx, provider, account, std::move(*got), folder);
      out.stored += ing.stored;
      if (ing.err) return fail(ing.err);
      // Taken from the ids asked for and not from the messages received, so a message that
      // disappeared in the meantime does not hold the cursor back. A chunk without any number
      // leaves the cursor alone.
      int64_t high = 0;
      for (const auto& id : chunk) high = std::max(high, parseUIDFromProviderID(id));
      if (high > 0) StoreCursor(env_, account, folder, high, validity, "", rec);
    }
    rec.ev().CountAdded = out.stored;
    return out;
  }

  auto list = runIMAPWithDeadline<Messages>(
      Uncancelled(ctx), provider, kFetchBound, "folder " + Quote(folder.RemoteName) + " fallback list-new",
      [provider, ctx, name = folder.RemoteName, since] { return provider->ListNewMessages(ctx, name, since); },
      errSyncStalled);
  if (!list) return fail(list.error());
  // Read before the list is moved into processFetchedBatch below.
  uint32_t high = highestProviderUID(*list);
  IngestOutcome ing = processFetchedBatch(ctx, provider, account, std::move(*list), folder);
  if (ing.err) {
    out.stored = 0;
    return fail(ing.err);
  }
  out.stored = ing.stored;
  // The plain list is one batch without known range ends, so the cursor moves only when something
  // was stored.
  if (ing.stored > 0) StoreCursor(env_, account, folder, high, validity, "", rec);
  rec.ev().CountAdded = out.stored;
  return out;
}

// ---------------------------------------------------------------- Sent

FolderOutcome FolderSync::forwardSyncSentIncremental(const Context& ctx, const ProviderPtr& provider,
                                                     const db::Account& account, const db::Folder& folder) {
  // Differs from syncFolder in that it fetches UID ranges only, on one connection, takes no more
  // than the newest 500 UIDs and ingests them as a mailbox batch instead of as arrivals.
  SyncEventRecorder rec(env_, account.ID, folder.ID, "forward_sync");
  FolderOutcome out;
  auto fail = [&](Error err) {
    out.err = err;
    rec.Fail(err);
    rec.ev().CountAdded = out.stored;
    return out;
  };
  auto state = folderStateBounded(ctx, provider, folder.RemoteName);
  if (!state) return fail(state.error());
  auto next_uid = parseCursorUID(state->NextCursor);
  // Without a next UID there is no upper end for a range, so the folder is left as it is, before
  // the reset is even considered.
  if (!next_uid || *next_uid == 0) return out;
  if (identityResets(folder, state->Identity)) {
    rec.ev().OpType = "folder_reset";
    out = resetFolder(ctx, provider, account, folder, state->Identity, "sent ");
    if (out.err) return fail(out.err);
    rec.ev().CountAdded = out.stored;
    return out;
  }
  int64_t floor = 0;
  if (!folder.LastUID) {
    auto m = db::MaxUIDByFolder(*env_.db, folder.ID);
    if (m) floor = *m;
  }
  std::string since = computeSinceCursor(state->Identity, state->NextCursor, floor, folder);
  auto since_uid = since.empty() ? std::nullopt : parseCursorUID(since);
  if (!since_uid || *since_uid >= *next_uid) return out;
  if (!dynamic_cast<mailprovider::rangeFetcher*>(provider.get())) return out;
  int64_t validity = identityNumber(state->Identity).value_or(folder.UIDValidity.value_or(0));
  uint64_t next = *next_uid;
  // With since 1201 and next 5001 the gap is 3800, so the fetch starts at 4501 and the cursor ends
  // at 5000. The UIDs before 4501 are not fetched on this path. At most 500 UIDs remain, so the
  // loop below runs once.
  uint64_t first = next - *since_uid <= kRangeWidth ? *since_uid : next - kRangeWidth;
  while (first < next) {
    if (ctx.Done()) return fail(ctx.Err());
    uint64_t last = std::min<uint64_t>(next - 1, first + kRangeWidth - 1);
    auto got = fetchRangeWithDeadline(ctx, provider, folder.RemoteName, static_cast<uint32_t>(first),
                                      static_cast<uint32_t>(last));
    if (!got) return fail(got.error());
    // An empty range has nothing to ingest but still moves the cursor below, so it is not asked
    // for again.
    if (!got->empty()) {
      IngestOutcome ing =
          processFetchedBatch(ctx, provider, account, std::move(*got), folder, IngestKind::kMailboxBatch);
      out.stored += ing.stored;
      if (ing.err) return fail(ing.err);
    }
    StoreCursor(env_, account, folder, static_cast<int64_t>(last), validity, "sent ", rec);
    first = last + 1;
  }
  rec.ev().CountAdded = out.stored;
  return out;
}

// ---------------------------------------------------------------- full pass

Error FolderSync::syncOnceWithProvider(const Context& ctx, int64_t account_id, const ProviderPtr& provider) {
  auto account = db::GetAccount(*env_.db, account_id);
  if (!account) return account.error();
  if (env_.begin_activity) env_.begin_activity(account_id, "Syncing " + account->Email + "…");
  // Ends the activity on each way out, including the early returns after a stall or a database
  // error.
  struct EndActivity {
    const Env& env;
    int64_t id;
    ~EndActivity() {
      if (env.end_activity) env.end_activity(id);
    }
  } end_activity{env_, account_id};

  // Runs before the watched folders are read, so that renamed and new folders are already in the
  // list below. Its own failures are logged and do not stop the pass.
  followServerFolders(ctx, provider, *account);
  // Before any folder is fetched: a copy stored beside a row not yet
  // matched would take the row's place, and the user's change on it with it.
  if (Error err = matchSyncServerCopies(ctx, provider, *account)) {
    // A stall means the connection has stopped answering, so going on to the folders would be of
    // no use. Other errors are logged and the folders are still synced.
    if (Is(err, errSyncStalled)) return err;
    Logf("sync[%lld]: %s", ll(account_id), err.Message().c_str());
  }
  auto folders = db::GetWatchedFolders(*env_.db, account_id);
  if (!folders) return folders.error();
  // Puts the Inbox first, so its mail arrives even if a later folder stalls the pass. The others
  // keep their order.
  std::stable_partition(folders->begin(), folders->end(), IsInbox);

  bool socketless = IsSocketless(provider.get());
  int stalls = 0;
  int64_t total = 0;
  std::vector<db::Folder> gone;
  for (const auto& f : *folders) {
    FolderOutcome r = syncFolder(ctx, provider, *account, f);
    if (r.err && Is(r.err, errSyncStalled)) {
      // A socketless provider may stall on two folders and goes on with the rest; the third stall
      // ends the pass. Any other provider ends it at the first, so that the caller can reconnect.
      if (socketless && stalls < 2) {
        Logf(
            "sync[%lld]: folder %s used its whole budget this pass (%s); continuing with the remaining folders — it "
            "resumes from its stored cursor next cycle",
            ll(account_id), Quote(f.RemoteName).c_str(), r.err.Message().c_str());
        ++stalls;
        continue;
      }
      Logf("sync[%lld]: folder %s stalled; aborting pass to reconnect: %s", ll(account_id), Quote(f.RemoteName).c_str(),
           r.err.Message().c_str());
      return r.err;
    }
    if (r.err) {
      // Only collected here. A single listing after the loop settles all of them, instead of one
      // listing per folder.
      if (isFolderGoneErr(r.err)) gone.push_back(f);
      Logf("sync[%lld]: folder %s failed: %s", ll(account_id), Quote(f.RemoteName).c_str(), r.err.Message().c_str());
      // Ranges stored before the failure are real new mail and count towards the event below.
      total += r.stored;
      continue;
    }
    total += r.stored;
  }
  if (!gone.empty()) pruneVanishedFolders(ctx, provider, *account, gone);
  if (Error err = db::UpdateAccountLastSync(*env_.db, account_id)) {
    Logf("sync[%lld]: update last_sync: %s", ll(account_id), err.Message().c_str());
  }
  if (total > 0) {
    Emit(env_, "emails:new", Json{{"account_id", account_id}, {"count", total}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account_id);
    if (env_.post_sync_hook) env_.post_sync_hook(account_id);
  }
  return {};
}

// ---------------------------------------------------------------- pruning

void FolderSync::pruneVanishedFolders(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                      const std::vector<db::Folder>& gone) {
  // The listing tells two cases apart for a folder that answered NONEXISTENT: still listed, it is
  // a ghost and gets a strike; not listed, it was renamed or removed and goes to followListing.
  auto listed = runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, provider, kStateBound, "prune relist folders", [provider, ctx] { return provider->ListFolders(ctx); },
      errIMAPOpStalled);
  // Without a listing nothing can be told apart, so neither strikes nor deletions happen this
  // time.
  if (!listed) {
    Logf("sync[%lld]: prune: relist folders failed, skipping: %s", ll(account.ID), listed.error().Message().c_str());
    return;
  }
  auto norm = [](std::string_view s) { return ToLowerASCII(TrimSpace(s)); };
  std::set<std::string> names;
  for (const auto& f : *listed) names.insert(norm(f.Name));
  const std::string& db_key = env_.db->path();
  bool vanished = false;
  for (const auto& f : gone) {
    if (!names.count(norm(f.RemoteName))) {
      vanished = true;
      continue;
    }
    // The first strike only counts, the second excludes the folder, so one odd answer does not
    // drop it from the sync. If the exclusion cannot be saved the strikes remain, and the next
    // failure tries again.
    if (ghostFolderStrikes().Strike(db_key, f.ID) < 2) continue;
    if (Error err = db::UpdateFolderExcluded(*env_.db, f.ID, true)) {
      Logf("sync[%lld]: exclude ghost folder %s (id=%lld) failed: %s", ll(account.ID), Quote(f.RemoteName).c_str(),
           ll(f.ID), err.Message().c_str());
      continue;
    }
    ghostFolderStrikes().Clear(db_key, f.ID);
    Logf(
        "sync[%lld]: excluded unselectable folder %s (id=%lld) — present in LIST but SELECT returns [NONEXISTENT] "
        "(renamed/ghost); skipping it to stop the retry flood",
        ll(account.ID), Quote(f.RemoteName).c_str(), ll(f.ID));
  }
  // Folders the server lists no more: renamed (their rows follow) or gone.
  if (vanished) followListing(ctx, provider, account, *listed, gone);
}

// ---------------------------------------------------------------- following the server's folders

namespace {

// When each account's folders were last followed, for the whole process. The database path is part
// of the key for the same reason as in the ghost table.
struct FollowTable {
  std::mutex mu;  // guards last
  std::map<std::pair<std::string, int64_t>, TimePoint> last;
};
FollowTable& Follows() {
  static FollowTable t;
  return t;
}

constexpr Duration kFollowIndexBound = std::chrono::seconds(120);
// New folders whose messages are read to find where a vanished folder's
// mail went, per listing.
constexpr size_t kFollowIndexMost = 4;

}  // namespace

bool FolderSync::followServerFolders(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                     bool now) {
  // Following a rename may need the Message-IDs of a folder, so a provider that cannot list them
  // is left out altogether.
  if (!dynamic_cast<mailprovider::folderIndexLister*>(provider.get()) || !env_.db) return false;
  {
    auto& t = Follows();
    std::lock_guard lock(t.mu);
    auto& at = t.last[{env_.db->path(), account.ID}];
    const TimePoint clock_now = env_.clock->Now();
    // A default time point marks an account not followed yet, which goes ahead at once. `now`
    // skips the spacing but still restarts it.
    if (!now && at != TimePoint{} && clock_now - at < kFollowSpacing) return false;
    // Set before the listing is fetched, so a failed listing also waits out the spacing and a
    // second caller does not start one alongside.
    at = clock_now;
  }
  auto listed = runIMAPWithDeadline<std::vector<mailprovider::ProviderFolder>>(
      ctx, provider, kStateBound, "list folders", [provider, ctx] { return provider->ListFolders(ctx); },
      errIMAPOpStalled);
  if (!listed) {
    Logf("sync[%lld]: list folders: %s", ll(account.ID), listed.error().Message().c_str());
    return false;
  }
  return followListing(ctx, provider, account, *listed);
}

bool FolderSync::followListing(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                               const std::vector<mailprovider::ProviderFolder>& listed,
                               const std::vector<db::Folder>& failed) {
  auto norm = [](std::string_view s) { return ToLowerASCII(TrimSpace(s)); };
  std::set<std::string> names;
  bool inbox = false;
  for (const auto& f : listed) {
    names.insert(norm(f.Name));
    if (EqualFoldASCII(TrimSpace(f.Name), "INBOX")) inbox = true;
  }
  // A listing without the Inbox is a server answering badly, not one that
  // removed every folder.
  if (!inbox) {
    Logf("sync[%lld]: the server's folder list names no INBOX (%lld folder(s)); folders left as they are",
         ll(account.ID), ll(static_cast<int64_t>(listed.size())));
    return false;
  }
  auto local = db::ListFoldersByAccount(*env_.db, account.ID);
  if (!local) {
    Logf("sync[%lld]: follow folders: %s", ll(account.ID), local.error().Message().c_str());
    return false;
  }
  std::vector<std::string> known;
  for (const auto& f : *local) known.push_back(f.RemoteName);
  // Holds pointers into `listed`, which has to stay unchanged until this call ends.
  std::vector<const mailprovider::ProviderFolder*> fresh = mailprovider::FoldersNotKnown(listed, known);
  // A folder row counts as the server's once it was read there (a folder
  // made here and not yet on the server has no UIDVALIDITY). One that a
  // queued move is still to create there is ahead of the server, not gone
  // from it: the mail filed into it meanwhile stays.
  std::vector<db::Folder> vanished;
  for (const auto& f : *local) {
    if (names.count(norm(f.RemoteName)) || EqualFoldASCII(f.RemoteName, "INBOX")) continue;
    if (f.FolderType.value_or("") == "inbox") continue;
    // A folder that just answered NONEXISTENT counts as gone even if it has no UIDVALIDITY, since
    // the server itself said so.
    const bool failed_here =
        std::any_of(failed.begin(), failed.end(), [&](const db::Folder& g) { return g.ID == f.ID; });
    if ((!f.UIDValidity || *f.UIDValidity == 0) && !failed_here) continue;
    // An error from the lookup keeps the folder too: deleting its mail needs a definite answer.
    if (auto ahead = db::FolderAheadOfServer(*env_.db, f); !ahead || *ahead) continue;
    vanished.push_back(f);
  }
  if (vanished.empty() && fresh.empty()) return false;

  auto* lister = dynamic_cast<mailprovider::folderIndexLister*>(provider.get());
  std::map<std::string, std::set<std::string>> index_ids;  // fresh folder -> its Message-IDs
  // Reads a new folder's Message-IDs at most once per listing. nullptr means it was not read,
  // because of the limit of four, a cancellation or a missing lister. The returned pointers stay
  // valid while others are added, as std::map does not move its entries.
  auto ids_of = [&](const std::string& name) -> const std::set<std::string>* {
    if (auto it = index_ids.find(name); it != index_ids.end()) return &it->second;
    if (!lister || index_ids.size() >= kFollowIndexMost || ctx.Done()) return nullptr;
    auto index = runIMAPWithDeadline<mailprovider::FolderIndex>(
        ctx, provider, kFollowIndexBound, "folder " + Quote(name) + " index",
        [provider, lister, ctx, name] { return lister->ListFolderIndex(ctx, name); }, errSyncStalled);
    // The entry is made before the result is looked at, so a folder that could not be read counts
    // towards the limit, matches nothing and is not tried again for the next vanished folder.
    auto& ids = index_ids[name];
    if (!index) {
      Logf("sync[%lld]: read %s to follow a renamed folder: %s", ll(account.ID), Quote(name).c_str(),
           index.error().Message().c_str());
      return &ids;
    }
    for (const auto& m : index->Messages) {
      if (!m.RFCMessageID.empty()) ids.insert(m.RFCMessageID);
    }
    return &ids;
  };

  bool changed = false;
  const std::string& db_key = env_.db->path();
  for (const auto& g : vanished) {
    // The same mailbox under a new name: it holds most of the mail the old
    // name held (a server that kept its UIDVALIDITY names it at once; a
    // folder without Message-IDs has only that to go by).
    std::vector<std::string> mine;
    if (auto rows = db::ListEmailDBsByFolder(*env_.db, g.ID)) {
      for (const auto& r : *rows) {
        if (r.IsDeleted || !r.MessageID) continue;
        std::string id = NormalizedMessageID(*r.MessageID);
        if (!id.empty()) mine.push_back(std::move(id));
      }
    }
    auto holds_mine = [&](const mailprovider::ProviderFolder* f) -> size_t {
      const auto* ids = ids_of(f->Name);
      if (!ids) return 0;
      size_t held = 0;
      for (const auto& id : mine) held += ids->count(id);
      // At least half must be there: of 5 messages, 3 are enough (6 >= 5) and 2 are not (4 < 5).
      // Below that the answer is 0, so a few copies of the same mail do not pass for a rename.
      return held * 2 >= mine.size() ? held : 0;
    };
    const mailprovider::ProviderFolder* to = nullptr;
    const mailprovider::ProviderFolder* same =
        mailprovider::SoleFolderWithIdentity(fresh, std::to_string(g.UIDValidity.value_or(0)));
    // An equal UIDVALIDITY alone is believed only when there are no Message-IDs to check;
    // different folders can share a value.
    if (same && (mine.empty() || holds_mine(same) > 0)) to = same;
    if (!to && !mine.empty()) {
      size_t best = 0;
      for (const auto* f : fresh) {
        // The strict comparison skips folders with no match and, on a tie, keeps the one listed
        // first.
        if (size_t held = holds_mine(f); held > best) {
          best = held;
          to = f;
        }
      }
    }
    if (to) {
      const std::string type = env_.classify_folder ? env_.classify_folder(to->Name) : "custom";
      // Renames the row in place, so the folder keeps its id and the rows that refer to it.
      auto moved = db::RenameFolderRow(*env_.db, g.ID, to->Name, type);
      if (!moved) {
        Logf("sync[%lld]: follow the rename of %s to %s (id=%lld) failed: %s", ll(account.ID),
             Quote(g.RemoteName).c_str(), Quote(to->Name).c_str(), ll(g.ID), moved.error().Message().c_str());
        continue;
      }
      Logf("sync[%lld]: folder %s was renamed on the server to %s (id=%lld); its mail and %lld queued change(s) "
           "follow it",
           ll(account.ID), Quote(g.RemoteName).c_str(), Quote(to->Name).c_str(), ll(g.ID), ll(*moved));
      // Taken out of the new folders, so that no other vanished folder can claim it and the loop
      // below does not add it a second time.
      std::erase(fresh, to);
      changed = true;
      continue;
    }
    // Reached only when no new folder matched. This drops the folder's cached mail as well, which
    // is why the checks above come first.
    auto n = db::DeleteFolderByID(*env_.db, g.ID);
    if (!n) {
      Logf("sync[%lld]: prune folder %s (id=%lld) failed: %s", ll(account.ID), Quote(g.RemoteName).c_str(), ll(g.ID),
           n.error().Message().c_str());
      continue;
    }
    // The row is gone, so its count must not remain in the table.
    ghostFolderStrikes().Clear(db_key, g.ID);
    Logf(
        "sync[%lld]: pruned server-removed folder %s (id=%lld, %lld cached email(s) dropped) — renamed/deleted on the "
        "provider",
        ll(account.ID), Quote(g.RemoteName).c_str(), ll(g.ID), ll(*n));
    changed = true;
  }
  // What is left matched no vanished folder. The rows start without cursor or UIDVALIDITY, so
  // until they are first read a missing listing does not count them as vanished.
  for (const auto* f : fresh) {
    db::Folder row;
    row.AccountID = account.ID;
    row.RemoteName = f->Name;
    row.FolderType = env_.classify_folder ? env_.classify_folder(f->Name) : "custom";
    row.TotalMessages = f->State.MessageCount;
    if (auto r = db::CreateFolder(*env_.db, row); !r) {
      Logf("sync[%lld]: add folder %s: %s", ll(account.ID), Quote(f->Name).c_str(), r.error().Message().c_str());
      continue;
    }
    Logf("sync[%lld]: folder %s is new on the server", ll(account.ID), Quote(f->Name).c_str());
    changed = true;
  }
  // One event for the whole listing, however many folders changed.
  if (changed) {
    Emit(env_, "folders:changed", Json{{"account_id", account.ID}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account.ID);
  }
  return changed;
}

}  // namespace kestiva::services::sync::folders
