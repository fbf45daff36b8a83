// The operation drainer: the one consumer of a database's operations queue.
//
// A dispatcher claims ready rows (sends first, then oldest; never two rows
// of one message at once) whenever a worker is free and hands each to a
// worker, which runs the row's executor under a hard deadline (150 s for
// sends, 45 s otherwise) and settles the outcome by the decision table of
// settle.h: confirmed, dropped as moot, put back without spending an
// attempt, retried after a back-off, or failed and reported. A collector
// removes confirmed rows and recovers rows stuck in flight every 5 min.
//
// Crash safety. A crash leaves claimed rows "inflight"; the next Start puts
// them back to pending without spending an attempt, so nothing is lost, and
// a settled row is never claimed again, so nothing completed is repeated.
// Only rows whose drainer is gone are put back: each row carries the token
// of the drainer that claimed it, and one that still runs beside this
// start (in this process, or in another that lives) keeps its rows
// (claims.h).
// A send found in flight may already have been handed to the server: it is
// marked interrupted and only looks for its copy in Sent; when none is
// there it fails as a send whose outcome is unknown, for the user to retry
// or discard. It is never sent again on its own. A send claimed before for
// another reason (a requeue, the user's retry) looks in Sent before it
// sends again.
//
// Shutdown. Stop cancels the dispatcher, the collector and every running
// execution (their provider calls end on their contexts), then joins the
// workers and executions within DrainerOptions::stop_wait, so that nothing
// touches the database or the connection pool after their owner closes
// them. A row whose execution was cut by the stop stays in flight and is
// recovered by the next start, except a send cut before its hand-over:
// that one waits as pending, unmarked. All threads hold the drainer's state by
// shared ownership; any that outlives the bound is named in the log.
//
// Usage (both programs):
//   auto drainer = OperationDrainer::New(service, {.workers = 3});
//   service->SetDrainer(drainer);
//   drainer->Start(registry.Root());
//   ...
//   drainer->Stop();   // before the pool and the database close
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/operations/operations.h"
#include "core/services/operations/failures.h"
#include "core/services/operations/service.h"
#include "core/services/operations/settle.h"

namespace kestiva::services::operations {

inline constexpr Duration kIdleTick = std::chrono::seconds(30);
inline constexpr Duration kGCPeriod = std::chrono::minutes(5);
inline constexpr Duration kConfirmedKept = std::chrono::minutes(2);
inline constexpr Duration kConfirmedSendsKept = std::chrono::hours(24);
inline constexpr Duration kStaleInflight = std::chrono::minutes(3);
// A send's whole try: its Sent check (a connection and a search) and the
// request (kSendCall), which waits for the mail server's answer to the end
// of the message.
inline constexpr Duration kSendDeadline = kSendCall + sync::kConnectWithSignInBound + kSentSearch;
// Any other change's: a lease (which may sign in anew) and its call.
inline constexpr Duration kOpDeadline = kLeaseWait + kPropagateCall;
inline constexpr Duration kSendResultGrace = std::chrono::seconds(10);
// A send in flight is stale only once untouched for longer than its whole
// try may rightly take: before that, a drainer of another process may be
// waiting for the mail server's answer for it, and taking it back would
// send the message twice.
inline constexpr Duration kStaleInflightSend = kSendDeadline + kSendResultGrace + kStaleInflight;
// At a quit, how long a send being handed over may still take to hear the
// server's answer and record it before its connection is cut.
inline constexpr Duration kSendStopWait = std::chrono::seconds(5);
inline constexpr size_t kCloudBatchMax = 100;

// The record of a failed send's last try (EncodeAttemptOutcome) says the
// cause may pass: nothing that is the server answered it, and the message
// had not been handed over. False for an answer of any kind, for a send
// that may have gone, and for a row without a record.
bool rearmableSendFailure(std::string_view outcome);

// The record of a failed Sent copy's last try (`outcome`) says its cause
// may pass: anything but the server's answer that stays the same. A row
// without a record is read by its words (`last_error`).
bool sentCopyFailureMayPass(const std::string& outcome, const std::string& last_error);

struct DrainerOptions {
  int workers = 3;
  // No user watches this queue (the hub): unattended moves, deletes and
  // flag changes get the slow retry schedule.
  bool unattended = false;
  // How long Stop waits for workers and executions to end.
  Duration stop_wait = std::chrono::seconds(15);
  // How long, of that, a send being handed over may still take to hear the
  // server's answer before its connection is cut.
  Duration send_stop_wait = kSendStopWait;
  // Called after each settling write with the operation and the error it
  // was settled with (empty on success); for metrics and tests.
  std::function<void(const db::Operation&, const Error&)> on_settled;
  // Called after each look of the dispatcher at the queue with whether it
  // claimed a row; for metrics and tests.
  std::function<void(bool claimed)> on_look;
};

class OperationDrainer : public std::enable_shared_from_this<OperationDrainer> {
 public:
  static std::shared_ptr<OperationDrainer> New(std::shared_ptr<OperationsService> svc, DrainerOptions opts = {});
  ~OperationDrainer();
  OperationDrainer(const OperationDrainer&) = delete;
  OperationDrainer& operator=(const OperationDrainer&) = delete;

  // Recovers the queue (in-flight rows back to pending, rate-limited and
  // watchdog failures requeued, placeholder failures dropped, transient
  // sends re-armed) and starts the tasks; returns at once. ctx bounds the
  // tasks and every execution; its clock drives deadlines, back-off timers
  // and the collector. Once per drainer; nothing after Stop.
  void Start(const Context& ctx);
  // Cancels and joins (see the file comment), then flushes the failure
  // reports. Idempotent. True when every task ended within the bound.
  bool Stop();
  // Non-blocking; bursts collapse into one extra look at the queue.
  void Wake();
  // Only before Start.
  void SetUnattended(bool unattended) { opts_.unattended = unattended; }
  // The pace of every wait before a row is tried again (settle.h): the
  // decision table's gates and the re-arms of failed Sent copies from the
  // next settling on. For program tests; 1 unless one set it.
  void SetRetryPace(double pace) { pace_.store(pace); }
  double RetryPace() const { return pace_.load(); }

  // The decision applied to one execution's outcome; public for the cloud
  // batch path and tests.
  void settle(const db::Operation& op, uint64_t mod_seq, const Error& err_in);
  // One execution: executor under the hard deadline, then settle.
  void run(const db::Operation& op);
  // Flushes the failure batcher (the hub calls it when stopping a user).
  void FlushFailures() { failures_.Flush(); }
  // The server the account's waiting changes are owed to answers again (a
  // successful connection, the sync server reachable after an outage):
  // rows waiting out a back-off are tried now, not at the end of a wait
  // timed while the server was away. The number brought forward.
  int BringForwardWaiting(int64_t account_id);
  // The account holds a proved sign-in again: the user signed in on this
  // computer (a new password, a renewed grant), or a connection of the
  // account signed in (`by` its incoming or its outgoing server: the
  // account's session connecting, a send, a Sent copy, a change that waited
  // for the sign-in). What waited for one runs now, and what failed for
  // want of one goes back to pending and runs now too: for a connection,
  // what the record of its try says that server refused. The number
  // requeued.
  int RequeueAfterSignIn(int64_t account_id, db::SignedInBy by = db::SignedInBy::kUser);
  // The sync server serves the account again (a device added it back
  // after it was withdrawn there): what waited for a sign-in here, the
  // hub having refused it, goes to the hub now rather than at the end of
  // its wait. The number brought forward.
  int AccountServedAgain(int64_t account_id);
  // Failed sends of cloud-mode accounts whose failure may have passed go
  // back to pending once their wait is over (2 min, 10 min, 30 min, 2 h;
  // four times at most); the number re-armed. Run at start and on every
  // collection.
  int rearmTransientSends(TimePoint now);
  // Failed Sent copies whose failure may pass (a full mailbox, a server
  // that did not answer or could not be reached) go back to pending for one
  // more try once their wait is over (1 min, 5 min, 30 min, then every
  // 2 h); the number re-armed. The next one due is woken for by a timer, so
  // a copy comes back on time, not at the next collection.
  int rearmSentCopies(TimePoint now);

 private:
  OperationDrainer(std::shared_ptr<OperationsService> svc, DrainerOptions opts);
  Result<uint64_t> exec(const Context& ctx, const db::Operation& op);
  void dispatch();
  void worker();
  void gcLoop();
  bool waitForIdleWorker();
  void handOver(std::vector<db::Operation> batch);
  void runBatch(std::vector<db::Operation> batch);
  void failOp(const db::Operation& op, int attempt, const Error& err);
  // False when the send is an invitation's reply whose answer a later one
  // replaced (nothing was undone).
  bool revertRSVPIfAny(const db::Operation& op);
  // A confirmed row of the account went through its mail server: a send
  // or a Sent copy signed in on a connection of its own, and a change that
  // waited for the sign-in got one. What waits for or failed for want of
  // the sign-in goes, and the account's parked session is told
  // (ServiceOptions::SignedIn).
  void noteSignedIn(const db::Operation& op);
  // The account's failed rows that its sign-in by `by` mends, back to the
  // queue; the number requeued.
  int requeueSignInFailures(int64_t account_id, db::SignedInBy by);
  void notify(const db::Operation& op);
  void notifyRetryExhausted(const db::Operation& op, const Error& err);
  void notifyFailed(const db::Operation& op, const Error& err);
  // Rows went back to pending: the dispatcher looks, the page refreshes.
  void announceRearmed(int rearmed);
  TimePoint now() const;
  bool stopping() const { return stopped_.load(); }

  std::shared_ptr<OperationsService> svc_;
  DrainerOptions opts_;
  // Written on every row this drainer claims (claims.h).
  const std::string claim_token_;
  opFailureBatcher failures_;
  Signal wake_;
  Channel<std::vector<db::Operation>> handover_;

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<double> pace_{1.0};

  std::mutex idle_mu_;  // guards idle_workers_
  std::condition_variable idle_cv_;
  int idle_workers_ = 0;

  // Every thread of this drainer (dispatcher, collector, workers and
  // executions) is counted here until it returns. Shared, so that an
  // execution lets go of the drainer and of everything else it held before
  // it counts itself done: once Stop has seen it done, nothing of the
  // program is touched by it any more.
  std::shared_ptr<WaitGroup> live_ = std::make_shared<WaitGroup>();
  std::mutex threads_mu_;  // guards threads_
  std::vector<std::thread> threads_;

  std::mutex sign_in_mu_;  // guards awaiting_sign_in_
  // Accounts with a change that waited for a sign-in since the start: a
  // change of theirs that goes now brings the others forward.
  std::set<int64_t> awaiting_sign_in_;

  std::mutex copy_timer_mu_;  // guards copy_timer_
  std::shared_ptr<Timer> copy_timer_;  // the next failed Sent copy's re-arm
};

}  // namespace kestiva::services::operations
