// The JSON forms of notes, clips and thread titles. See messages.h.
#include "core/wire/messages.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::Clip& c) {
  // nlohmann turns a list of pairs that start with a string into an object, and the ordered type
  // keeps the pairs in this order on the wire. Empty and zero fields are written too, unlike in
  // the forms that leave them out.
  j = OrderedJson{{"id", c.ID},
                             {"group_id", c.GroupID},
                             {"account_id", c.AccountID},
                             {"source_email_id", c.SourceEmailID},
                             {"source_subject", c.SourceSubject},
                             {"source_sender", c.SourceSender},
                             {"text", c.Text},
                             {"created_at", c.CreatedAt}};
}

void to_json(OrderedJson& j, const db::EmailNoteRow& n) {
  j = OrderedJson{{"email_id", n.EmailID}, {"note", n.Note}};
}

void to_json(OrderedJson& j, const db::ThreadTitleRow& t) {
  j = OrderedJson{{"thread_id", t.ThreadID}, {"title", t.Title}};
}

}  // namespace kestiva::wire
