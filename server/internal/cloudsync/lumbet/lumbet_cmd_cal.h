// The phone's calendar, tab and to-do commands on the hub, and its
// availability stage (free times for a reply, the working hours).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/checklist/checklist.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"

namespace kestiva::server::cloudsync {

class Engine;
class LumbetReader;
class ReaderEnv;

inline std::string readerTrim(const std::string& s) { return std::string(TrimSpace(s)); }

// ---- Calendar events, visibility and free/busy (lumbet_cmd_cal.cc).
void routeCalendarReaderCommands(LumbetReader& reader);
// The account when it is one of the group's; else "Kestiva cannot find
// this calendar.".
Result<db::Account> readerGroupAccount(const ReaderEnv& env, int64_t group_id, int64_t account_id);
// A hub calendar failure as the phone's sentence (unknown ones are logged).
Error calendarWriteErr(const Error& err);

// ---- Tabs (lumbet_cmd_tab.cc).
void routeTabReaderCommands(LumbetReader& reader);
// "custom." and 16 lower-case hex digits.
std::string newLumbetTabID();

// ---- To-dos (lumbet_cmd_task.cc).
void routeTaskReaderCommands(LumbetReader& reader);
// The to-do's synced record, written with the user's data key; failures
// are logged and never change an answer.
void publishTask(const ReaderEnv& env, int64_t group_id, const db::ChecklistItem& row);

// ---- After a phone "done", and to-dos a snapshot build reopened
// (lumbet_exec_done.cc).
// The open priority item and the open to-dos of a "done" command's
// message, read now; once the archive succeeded the item is closed and its
// decision published (before the ask answer), then the to-dos ticked off
// and published and the learning loop's signal recorded (after it).
LumbetExec::FollowUps lumbetDoneFollowUps(Engine& engine, const LumbetCall& call);
// Publishes the record of a to-do whose calendar event went away.
void publishRevertedTask(Engine& engine, const std::string& user_id, int64_t group_id,
                         const db::ChecklistItem& item);

// ---- Availability and working hours (lumbet_cmd_cal_hours.cc): the stage
// after the agent actions.
void installLumbetAvailability(LumbetExec& exec, Engine& engine);
// Whether that stage takes the command: one of its three kinds, every key
// of the type it reads.
bool claimsAvailabilityCommand(std::string_view plain);

}  // namespace kestiva::server::cloudsync
