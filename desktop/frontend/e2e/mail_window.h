// What a program test does in the window and reads from it as a user
// would, and what reached its mail servers on loopback: for the suites that
// run the window against a Dovecot and an SMTP server and watch what
// becomes of the user's changes and sends. Header-only, like
// program_driver.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/wait_until.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva::e2e {

// True once the list shows a row of that subject within `wait`, else null.
inline Json ShowsRow(const ProgramDriver& d, const std::string& subject, std::chrono::milliseconds wait) {
  return d.WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                   "x.textContent === " +
                       Json(subject).dump() + ") ? true : null;",
                   wait);
}

// Whether the list shows a row of that subject now.
inline bool RowShown(const ProgramDriver& d, const std::string& subject) {
  auto shown = d.Eval("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                      "x.textContent === " +
                      Json(subject).dump() + ");");
  return shown && *shown == true;
}

// Opens a place of the sidebar ("Imbox", the inbox tab; "Outbox").
inline void OpenPlace(const ProgramDriver& d, const std::string& place) {
  d.Do("const b = [...document.querySelectorAll('button.place')].find((x) => "
       "x.querySelector('.name')?.textContent === " +
       Json(place).dump() + "); if (!b) throw new Error('no place ' + " + Json(place).dump() + "); b.click()");
}

// The Outbox as the window shows it, opened for it.
inline std::string OutboxText(const ProgramDriver& d) {
  OpenPlace(d, "Outbox");
  auto shown = d.Eval("const o = document.querySelector('.outbox'); return o ? o.innerText : null;");
  return shown && shown->is_string() ? shown->get<std::string>() : "";
}

// The notices the window shows.
inline std::string Notices(const ProgramDriver& d) {
  auto shown = d.Eval("return document.querySelector('.notices')?.innerText ?? '';");
  return shown && shown->is_string() ? shown->get<std::string>() : "";
}

// What the user reads of a part of the window (the status line, the
// banners, the reader's error), without what is folded away under
// "Details"; "" while the part is not shown.
inline std::string ShownText(const ProgramDriver& d, const std::string& selector) {
  auto shown = d.Eval("const el = document.querySelector(" + Json(selector).dump() +
                      "); if (!el) return ''; const c = el.cloneNode(true);"
                      "c.querySelectorAll('details').forEach((x) => x.remove()); return c.innerText ?? c.textContent;");
  return shown && shown->is_string() ? shown->get<std::string>() : "";
}

// Once the account's session has finished its first pass over the
// mailbox, in the program's database at db_path.
inline ::testing::AssertionResult FirstPassDone(const std::string& db_path, const std::function<std::string()>& logs) {
  return WaitUntil(
      "the session's first pass over the mailbox", std::chrono::seconds(120),
      [&] { return !QueryOne(db_path, "SELECT COALESCE(last_synced_at, '') FROM accounts").empty(); }, logs);
}

// What the status line says.
inline std::string StatusLine(const ProgramDriver& d) {
  auto shown = d.Eval("return document.querySelector('.statusbar')?.innerText ?? '';");
  return shown && shown->is_string() ? shown->get<std::string>() : "";
}

// Opens the message from the list and archives it from the reader, as a
// user does; returns once the list no longer shows it.
inline void ArchiveFromReader(const ProgramDriver& d, const std::string& subject) {
  d.Do("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
       "x.querySelector('.subject')?.textContent === " +
       Json(subject).dump() + "); if (!r) throw new Error('no row'); r.click()");
  ASSERT_EQ(d.WaitFor("return document.querySelector('.reader .title-row h2')?.textContent === " +
                      Json(subject).dump() + " ? true : null;"),
            true)
      << subject;
  d.ClickButton(".reader .toolbar", "Archive");
  ASSERT_EQ(d.WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                      "x.textContent === " +
                      Json(subject).dump() + ") ? null : true;"),
            true)
      << subject;
}

// Writes a new message and sends it, as a user does; returns once the
// composer has closed.
inline void SendNew(const ProgramDriver& d, const std::string& to, const std::string& subject,
                    const std::string& text) {
  d.WriteNewMessage(to, subject, text);
  d.ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(d.WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
}

// The mails the SMTP server took with this subject.
inline size_t Delivered(const testing::SmtpServer& smtp, const std::string& subject) {
  size_t n = 0;
  for (const auto& m : smtp.Received()) n += m.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos;
  return n;
}

// The messages of this subject in a user's mailbox on the server.
inline size_t OnServer(const testing::Dovecot& dovecot, const std::string& user, const std::string& mailbox,
                       const std::string& subject) {
  auto out = dovecot.Doveadm({"search", "-u", user, "mailbox", mailbox, "subject", subject});
  if (!out) return 0;
  return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
}

// The program's open and failed queue rows, one a line (kind, state,
// claims, attempts, last error), for failure messages.
inline std::string QueueRows(const std::string& db_path) {
  return QueryOne(db_path,
                  "SELECT group_concat(kind || ':' || state || ':' || claims || ':' || attempts || ':' || last_error, "
                  "'\n') FROM operations WHERE state IN ('pending', 'inflight', 'failed')");
}

}  // namespace kestiva::e2e
