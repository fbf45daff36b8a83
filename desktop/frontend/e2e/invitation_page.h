// Invitations for the program tests that answer them: an invitation by
// mail as an organiser sends it, and what a user does with it in the
// window (the calendar's invitations panel, the invitation card of its
// message, the notice of a reply that failed). Header-only, like
// program_driver.h.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/invitations.h"

namespace kestiva::e2e {

inline std::string IcalTime(time_t t) {
  char out[32];
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// The object of an invitation from `organiser` to `attendee`, three days
// ahead, that the attendee is asked to answer.
inline std::string InvitationICS(const std::string& uid, const std::string& title, const std::string& organiser,
                                 const std::string& attendee) {
  const time_t now = time(nullptr);
  const time_t start = now - now % 3600 + 72 * 3600;
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corp//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSEQUENCE:0\r\nDTSTAMP:" + IcalTime(now - 60) + "\r\nDTSTART:" + IcalTime(start) +
         "\r\nDTEND:" + IcalTime(start + 3600) + "\r\nSUMMARY:" + title + "\r\nORGANIZER;CN=Olga:mailto:" + organiser +
         "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + attendee + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline std::string MailDateNow() {
  const time_t now = time(nullptr);
  char date[64];
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

// An invitation from `organiser` to `attendee` by mail, three days ahead,
// that the attendee is asked to answer. Its Message-ID is <uid>.
inline std::string InvitationMail(const std::string& uid, const std::string& title, const std::string& organiser,
                                  const std::string& attendee) {
  const std::string ics = InvitationICS(uid, title, organiser, attendee);
  return "From: Olga <" + organiser + ">\r\nTo: " + attendee + "\r\nSubject: Invitation: " + title +
         "\r\nDate: " + MailDateNow() + "\r\nMessage-ID: <" + uid +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease come.\r\n--b1\r\n"
         "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
         "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n" +
         ics + "--b1--\r\n";
}

// The same invitation in one of the shapes calendar programs send
// (testing/invitations.h), subject "Invitation: <title>".
inline std::string ShapedInvitationMail(testing::InvitationShape shape, const std::string& uid,
                                        const std::string& title, const std::string& organiser,
                                        const std::string& attendee) {
  testing::InvitationMailSpec m;
  m.shape = shape;
  m.message_id = uid;
  m.subject = "Invitation: " + title;
  m.from_name = "Olga";
  m.from = organiser;
  m.to = attendee;
  m.date = MailDateNow();
  m.ics = InvitationICS(uid, title, organiser, attendee);
  return testing::InvitationMail(m);
}

// The calendar's screen (its sidebar entry opens and closes it).
inline void OpenCalendar(const ProgramDriver& d) {
  ASSERT_EQ(d.WaitFor("const b = [...document.querySelectorAll('.sidebar .place')].find((x) => "
                      "x.querySelector('.name')?.textContent === 'My calendar'); if (!b) return null;"
                      "if (b.classList.contains('current') && document.querySelector('.cal-invitations')) "
                      "return true; if (!b.classList.contains('current')) b.click(); return null;"),
            true);
}

// Waits until the calendar's invitations panel lists `title` (or no longer
// does).
inline Json WaitListed(const ProgramDriver& d, const std::string& title, bool listed, std::chrono::milliseconds wait) {
  return d.WaitFor(
      "const shown = [...document.querySelectorAll('.cal-invitations .invitation .inv-title')].some((x) => "
      "x.textContent === " +
          Json(title).dump() + "); return shown === " + (listed ? "true" : "false") + " ? true : null;",
      wait);
}

// Answers from the invitations panel, as a user does.
inline void Answer(const ProgramDriver& d, const std::string& title, const std::string& button) {
  ASSERT_EQ(d.WaitFor("const i = [...document.querySelectorAll('.cal-invitations .invitation')].find((x) => "
                      "x.querySelector('.inv-title')?.textContent === " +
                      Json(title).dump() +
                      "); const b = i && [...i.querySelectorAll('.rsvp button')].find((x) => "
                      "x.textContent.trim() === " +
                      Json(button).dump() + " && !x.disabled); if (!b) return null; b.click(); return true;"),
            true)
      << title << " / " << button;
}

// Opens the invitation's message from the mail tab of invitations.
inline void OpenInvitationMessage(const ProgramDriver& d, const std::string& title) {
  d.WaitFor("const b = [...document.querySelectorAll('.sidebar .place .name')].find((x) => "
            "x.textContent === 'Calendar'); if (!b) return null; b.closest('button').click(); return true;");
  d.WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => x.textContent === " +
            Json("Invitation: " + title).dump() + ") ? true : null;");
  d.Do("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
       "x.querySelector('.subject')?.textContent === " +
       Json("Invitation: " + title).dump() + "); if (!r) throw new Error('no row'); r.click()");
}

// Opens the invitation's message and waits until its card shows the
// invitation with its answer buttons.
inline Json CardAsksForAnAnswer(const ProgramDriver& d, const std::string& title) {
  OpenInvitationMessage(d, title);
  return d.WaitFor(
      "const c = document.querySelector('.reader .invitation-card'); if (!c) return null;"
      "return c.querySelector('.inv-title')?.textContent === " +
      Json(title).dump() +
      " && [...c.querySelectorAll('.rsvp button')].some((b) => b.textContent.trim() === 'Accept') ? true : null;");
}

// Opens the invitation's message from the mail tab of invitations and waits
// until its card reads `want`.
inline Json CardAnswer(const ProgramDriver& d, const std::string& title, const std::string& want) {
  OpenInvitationMessage(d, title);
  return d.WaitFor(
      "const a = document.querySelector('.reader .invitation-card .inv-answer'); return a && a.textContent === " +
      Json(want).dump() + " ? true : null;");
}

// The notice of a failed reply to `title`: {text, details}, its text
// without what is folded away under "Details", and what is under it.
inline Json WaitForReplyNotice(const ProgramDriver& d, const std::string& title) {
  return d.WaitFor(
      "const el = document.querySelector('.notices'); if (!el) return null;"
      "const c = el.cloneNode(true); const details = [...c.querySelectorAll('details')].map((x) => x.textContent);"
      "c.querySelectorAll('details').forEach((x) => x.remove());"
      "return c.textContent.includes(" +
      Json("Your answer to \xE2\x80\x9C" + title + "\xE2\x80\x9D wasn't sent").dump() +
      ") ? { text: c.textContent, details: details.join('\\n') } : null;");
}

// The replies among `received` (an SMTP server's messages) whose subject
// starts with `words`.
template <typename Messages>
size_t RepliesReceived(const Messages& received, const std::string& words) {
  size_t n = 0;
  for (const auto& m : received) n += m.data.find("\r\nSubject: " + words) != std::string::npos;
  return n;
}

}  // namespace kestiva::e2e
