// The answered filter; see highlights.h.
#include "core/services/triage/highlights.h"

#include "core/base/text.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::triage {

// Without a database or a readable index of closed rows the result comes back unfiltered.
InboxHighlightsResult FilterAnsweredHighlights(db::Database* database, int64_t group_id,
                                               const InboxHighlightsResult& result) {
  if (!database) return result;
  Error err;
  db::HighlightClosedIndex closed = db::ClosedHighlightIndex(*database, group_id, &err);
  if (err) return result;
  InboxHighlightsResult out;
  out.Considered = result.Considered;
  out.Model = result.Model;
  if (result.Highlights) {
    // An absent list stays absent and an emptied one stays an empty list; the same goes for the
    // tasks below.
    out.Highlights.emplace();
    for (const InboxHighlight& h : *result.Highlights) {
      bool keep;
      if (h.ID == 0) {
        // No mail time: any closed row of the thread hides it.
        keep = !closed.Hides(h.ThreadKey, h.EmailID, "");
      } else {
        auto row = db::HighlightByID(*database, group_id, h.ID);
        // A read error keeps the highlight, while a row that is gone or no longer open drops it.
        keep = !row || (row->has_value() && (**row).State == db::kHighlightOpen);
      }
      // Applies to stored highlights too: an open row is hidden if its mail is in the closed
      // index.
      if (keep && !h.EmailID.empty() && closed.ByEmail.count(h.EmailID)) keep = false;
      if (keep) out.Highlights->push_back(h);
    }
  }
  if (result.Tasks) {
    out.Tasks.emplace();
    for (const ExtractedTask& t : *result.Tasks) {
      bool keep = true;
      if (t.ID != 0) {
        auto item = db::GetChecklistItem(*database, group_id, t.ID);
        // Same rule as for highlights: an error keeps the task, a missing or closed item removes
        // it.
        keep = !item || (item->has_value() && (**item).State == db::kChecklistOpen);
      }
      if (keep) out.Tasks->push_back(t);
    }
  }
  return out;
}

bool isCalendarHighlight(std::string_view subject, std::string_view sender_address) {
  if (patterns::isCalendarInvitationSubject(subject)) return true;
  std::string address = ToLowerASCII(TrimSpace(sender_address));
  size_t at = address.find('@');
  std::string_view local = std::string_view(address).substr(0, at == std::string::npos ? address.size() : at);
  return local.find("calendar") != std::string_view::npos;
}

// The limit of 50 applies before calendar items are left out, so fewer may come back. Items with
// the source "manual" stay whatever their subject. A read error gives an empty list.
std::vector<ExtractedTask> openChecklistAsTasks(db::Database& database, int64_t group_id) {
  std::vector<ExtractedTask> out;
  auto items = db::ListOpenChecklist(database, group_id, 50);
  if (!items) return out;
  for (const db::ChecklistItem& it : *items) {
    if (it.Source != "manual" && isCalendarHighlight(it.Subject, it.Sender)) continue;
    ExtractedTask t;
    t.ID = it.ID;
    t.ListID = it.ListID;
    t.EmailID = it.SourceEmailID;
    t.Sender = it.Sender;
    t.Subject = it.Subject;
    t.Text = it.Text;
    t.Due = it.Due;
    t.Amount = it.Amount;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kestiva::services::triage
