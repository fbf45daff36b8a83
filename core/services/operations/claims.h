// Who holds a row of the operations queue in flight.
//
// Two drainers can meet on one database file: a user's engine on the hub
// loaded again while its old one is still stopping, a second hub process
// started beside one that seemed gone. A drainer's start puts the rows
// left in flight back to pending, and a send among them is marked
// interrupted; done to a row another drainer's worker is sending right now,
// that send ends as one whose outcome is unknown while the server took it.
// So every drainer claims under a token of its own, written on each row it
// claims, and a reset takes a row only when its claimant is gone:
//  - a drainer of this process holds its rows from its start until all its
//    tasks have ended (this process keeps the list);
//  - a drainer of another process on this machine holds them while that
//    process lives (the token names the process by boot, pid and start
//    time, so a pid used again is not mistaken for it);
//  - a row without a token (an older build) or of a machine we cannot see
//    is held by no one.
// The collector's stale reset (rows untouched for longer than any
// execution lasts) still takes another process's rows, and this process's
// rows that no worker of their drainer is running.
#pragma once

#include <string>

namespace kestiva::services::operations {

// A token no other drainer, in this process or any other, has used.
std::string NewClaimToken();

// The drainer of `token` runs (from its start until its tasks have ended).
void RegisterClaimant(const std::string& token);
void UnregisterClaimant(const std::string& token);
// A worker of the drainer of `token` runs the row, from its claim until it
// is settled or left for the next start.
void HoldClaim(const std::string& token, const std::string& op_id);
void ReleaseClaim(const std::string& token, const std::string& op_id);

// At a drainer's start: the row's claimant may still be running it.
bool ClaimHeldAtStart(const std::string& claimant);
// At the collector's stale reset: a worker of a drainer of this process
// runs the row.
bool ClaimRunningHere(const std::string& op_id, const std::string& claimant);

// The process part of a token of this process ("<boot id>/<pid>/<start>").
const std::string& ProcessClaimTag();
// Whether the process a tag names lives on this machine now.
bool ClaimProcessAlive(const std::string& tag);

}  // namespace kestiva::services::operations
