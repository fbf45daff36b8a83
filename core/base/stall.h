// The stall dump of the watchdogs: when something that must never hang
// (the database writer, a pooled connection lease) is found stuck, the
// process logs what every one of its threads is doing, at most once a
// minute so a lasting stall does not flood the log.
#pragma once

#include <string>

#include "core/base/clock.h"

namespace kestiva {

// One line per thread of the process: id, name, run state and the kernel
// function it waits in (and its kernel stack where the system lets us read
// it). Native user-space stacks of other threads cannot be read without a
// debugger, so the wait channel is what tells parked threads apart.
std::string DescribeAllThreads();

// Logs "STALL WATCHDOG: <reason> — dumping all threads stacks:", the
// description and a closing line; false (and nothing logged) when the last
// dump was less than 60 s ago.
bool DumpAllStacks(const std::string& reason, Clock& clock = RealClock());

}  // namespace kestiva
