// The inbox summary's pieces; see summary.h.
#include "core/services/triage/summary.h"

#include <map>
#include <set>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/calendar/queries.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/senders/profiles.h"
#include "core/db/views/lists.h"
#include "core/services/calendar/context.h"
#include "core/services/quoted/quoted.h"
#include "core/services/senders/context.h"
#include "core/services/senders/tables.h"
#include "core/services/triage/candidates.h"

namespace kestiva::services::triage {

namespace {

// Both bounds apply in summaryBlocks: the first counts candidates, the second counts bytes, not
// characters.
constexpr size_t kPromptCands = 25;
constexpr size_t kTextBytes = 40000;

std::string SumTrim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// More than n characters: the first n and "…".
std::string SumCut(const std::string& s, size_t n) {
  // Length is counted in characters, so a cut never splits a multi-byte one. A cut text is n
  // characters plus the ellipsis, so n + 1 in all.
  if (senders::runeCount(s) <= n) return s;
  return senders::firstRunes(s, n) + "…";
}

// Changes ASCII letters only ('a' is 97, 97 - 32 = 65 is 'A'); other bytes pass through. That is
// enough for the fixed calendar words compared below.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

// There is no upper bound: a time later than today also passes.
bool Today(const std::string& ts, TimePoint start) {
  auto t = ParseRFC3339(TrimSpace(ts));
  return !t || *t >= start;
}

}  // namespace

// The words "OPEN INVITATIONS:" must stay the same here and in formatInvitationLine, or the model
// no longer recognises the line.
const char* const kSummaryPrompt =
    "You write a person's daily inbox recap from today's emails. You are given the person's role and then the "
    "emails, each with its sender, subject, any private note the person keeps about the sender, and its body. "
    "Write a concise Markdown bulleted list of notes and action items: one bullet per email or thread; skip pure "
    "noise (newsletters, receipts, automated notices with nothing to note). Each bullet puts the topic and the "
    "people involved in bold, then a colon and a one-to-two sentence note with the concrete facts: decisions, "
    "dates, amounts, owners, and any action the reader must take. Prefer action items, keep it skimmable and "
    "invent nothing. When the input starts with an \"OPEN INVITATIONS:\" line, write exactly one bullet for it (a "
    "calendar bullet giving the number of invitations and how many are from VIPs), never one per invitation.\n"
    "The exact shape of a bullet:\n"
    "* **Contract renewal (Ann Lee, Bob Kim):** Ann needs the signed renewal by Friday; Bob will send the final "
    "price first.";

SummaryCandidates collectSummaryCandidates(db::Database& db, int64_t group_id, const std::vector<int64_t>& account_ids,
                                           TimePoint today_start) {
  SummaryCandidates out;
  std::set<std::string> seen;
  std::map<std::string, std::string> notes;
  // Adds one tab's rows to the output. The lambda shares `seen` and `notes` across its calls, so a
  // conversation belongs to the first tab that lists it. A tab that cannot be read adds nothing
  // and the others still count.
  auto tab = [&](const std::string& id, int64_t limit) {
    auto rows = db::ListEmailsByCategory(db, id, account_ids, limit, 0);
    if (!rows) return;
    for (db::Email& row : *rows) {
      // This test runs before the key is recorded, so an old or calendar message does not use up
      // its conversation: a later row of the same thread can still get in.
      if (!Today(row.Timestamp, today_start) || isCalendarListMail(row)) continue;
      if (!seen.insert(highlightKeyFor(row.ThreadID, row.MessageID.value_or(""), row.ID)).second) continue;
      std::string addr = ToLowerUnicode(TrimUnicodeSpace(row.Sender.Email));
      // Each address is looked up once. An empty note is remembered too, so senders without a
      // profile are not queried again for their next message.
      auto it = notes.find(addr);
      if (it == notes.end()) {
        std::string note;
        if (!addr.empty()) {
          if (auto p = db::GetSenderProfileRow(db, group_id, addr); p && *p) note = SumTrim((**p).AIInstruction);
        }
        it = notes.emplace(addr, note).first;
      }
      out.cands.push_back({std::move(row), id == "vip", it->second});
    }
  };
  // VIP has to come first: a conversation found in both tabs then keeps its VIP mark, and the
  // Imbox copy is skipped as seen.
  tab("vip", 60);
  tab("imbox", 120);
  // Counts conversations after filtering, not rows read: with 9 left the other two tabs are read,
  // with 10 they are not. The scope then says "all inboxes" even if those tabs add nothing.
  if (out.cands.size() < 10) {
    tab("feed", 120);
    tab("paper_trail", 120);
    out.scope = "all inboxes";
  } else {
    out.scope = "VIP + Imbox";
  }
  return out;
}

std::pair<std::string, int> summaryBlocks(db::Database& db, const std::vector<summaryCand>& cands) {
  std::string text;
  int n = 0;
  for (size_t i = 0; i < cands.size() && i < kPromptCands; ++i) {
    const summaryCand& c = cands[i];
    std::string name = SumTrim(c.row.Sender.Name), addr = SumTrim(c.row.Sender.Email);
    std::string block = "From: " + (name.empty() ? addr : name) + " <" + addr + ">\nSubject: " +
                        SumTrim(c.row.Subject) + "\n";
    if (c.vip) block += "[VIP]\n";
    if (!c.note.empty()) block += "[note: " + SumCut(c.note, 160) + "]\n";
    // A body that cannot be read, or that holds only quoted text, leaves the block with its header
    // lines; the candidate still counts.
    if (auto body = db::CanonicalBody(db, c.row.ID); body) {
      std::string own = SumTrim(quoted::stripQuoted(*body));
      if (!own.empty()) block += SumCut(own, 1500) + "\n";
    }
    block += "\n---\n\n";
    // Stops at the first block that does not fit instead of trying smaller ones after it, so the
    // text holds an unbroken run from the top of the list. With 39,000 bytes written, a block of
    // 1,200 would make 40,200 and ends the loop. With n at 0 the check is skipped.
    if (n > 0 && text.size() + block.size() > kTextBytes) break;
    text += block;
    ++n;
  }
  return {text, n};
}

std::string formatInvitationLine(const std::vector<db::CalendarEvent>& events,
                                 const std::function<bool(const std::string&)>& is_vip, TimePoint now) {
  int open = 0, vips = 0;
  for (const db::CalendarEvent& e : events) {
    // A cancellation can show in any of three places, and one is enough to leave the event out.
    if (e.Cancelled || Upper(e.Method) == "CANCEL" || Upper(e.Status) == "CANCELLED") continue;
    if (Upper(e.MyPartStat) != "NEEDS-ACTION" || !e.StartUTC) continue;
    auto start = ParseRFC3339(*e.StartUTC);
    // An event that starts exactly now no longer counts as open.
    if (!start || *start <= now) continue;
    ++open;
    // The check for an empty `is_vip` is needed because calling an empty std::function throws. The
    // user's own events count as open but not as from a VIP.
    if (!e.API.OrganizerSelf && is_vip && is_vip(e.OrganizerEmail)) ++vips;
  }
  if (open == 0) return "";
  // With 3 open and 2 of them from VIPs the line reads "OPEN INVITATIONS: 3 invitations need an
  // answer (2 from VIPs)".
  std::string line = open == 1 ? "OPEN INVITATIONS: 1 invitation needs an answer"
                               : "OPEN INVITATIONS: " + std::to_string(open) + " invitations need an answer";
  if (vips == 1) line += " (1 from a VIP)";
  if (vips > 1) line += " (" + std::to_string(vips) + " from VIPs)";
  return line;
}

std::string invitationAttentionLine(db::Database* db, int64_t group_id, const std::vector<int64_t>& account_ids,
                                    TimePoint now) {
  if (!db || account_ids.empty()) return "";
  auto events = db::ListUnansweredInvitations(*db, db::AccountScope::Only(account_ids), FormatRFC3339(now), 60);
  if (!events || events->empty()) return "";
  // Hidden events are dropped before counting, so the number covers only what remains. The list is
  // moved out here and must not be read afterwards.
  auto shown = calendar::loadCalendarCtxFor(db, account_ids, true).dropHidden(std::move(*events));
  std::set<std::string> own = senders::groupOwnAddresses(*db, group_id);
  std::map<std::string, bool> answers;
  // Remembers the answer per cleaned address, so several invitations from one organizer cost one
  // query. The group's own addresses are not VIPs, and a failed lookup is remembered as no.
  auto is_vip = [&](const std::string& organizer) {
    std::string a = senders::cleanAddress(organizer);
    if (a.empty() || group_id <= 0 || own.count(a)) return false;
    auto it = answers.find(a);
    if (it != answers.end()) return it->second;
    auto v = db::IsSenderVIPInGroup(*db, group_id, a);
    return answers[a] = v && *v;
  };
  return formatInvitationLine(shown, is_vip, now);
}

}  // namespace kestiva::services::triage
