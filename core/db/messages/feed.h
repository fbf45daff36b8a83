// The mail database as an ordered feed: every change a device must see
// stamps the message row with the next value of one store-wide sequence
// (triggers of the schema), and devices that mirror the hub's mail read
// pages of rows after their cursor, with tombstones for folders whose mail
// was removed at once.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::db {

// An SQL condition over a message row aliased `e`, its account `a` and its
// folder `f` (which may be a LEFT JOIN): the row is one of the account's own
// join notices kept in a Sent folder ("ksj." + 32 hex digits + "@" + the
// account's domain). Such notices never stand for the user's mail.
std::string JoinNoticeInSentSQL(std::string_view e, std::string_view a, std::string_view f);

}  // namespace kestiva::db
