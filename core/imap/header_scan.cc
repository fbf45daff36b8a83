// Header scans and the Sent mailbox: what thread completion and the Sent
// notices need when a server's HEADER search cannot be relied on; and
// ENABLE, which a watcher needs for flag changes that name their UID.
//
// Every header fetch uses BODY.PEEK so that reading never marks mail read,
// and every field name and value goes out through Command::String.
#include <algorithm>

#include "core/base/text.h"
#include "core/imap/client.h"
#include "core/imap/internal.h"
#include "core/imap/seqset.h"
#include "core/mailheader/message_id.h"

namespace kestiva::imap {

// SentMailbox passes this on without wrapping it, unlike a failed LIST, so the two cases can be
// told apart.
const Error ErrNoSentMailbox = Error::New("imap: no \\Sent mailbox");

// Separates a server that answered NO or BAD from failures that carry no StatusError, for which
// this returns false.
bool IsCommandRefused(const Error& err) {
  const StatusError* st = FindPayload<StatusError>(err);
  return st != nullptr && (st->status == "NO" || st->status == "BAD");
}

// Both sides of a comparison must go through this: "<ABC@Host>" and "abc@host" both become
// "abc@host".
std::string NormalizeMessageID(std::string_view id) { return ToLowerASCII(mailheader::StripAngles(id)); }

// Returns the first Message-ID field, normalised, or "" when there is none. Other fields may be
// present and are passed over.
std::string NormalizeMessageIDHeader(std::string_view header) {
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    // The rest is advanced before any continue, so a skipped line cannot stall the loop. Without a
    // newline the line is all that is left and the rest becomes empty.
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (EqualFoldASCII(TrimSpace(line.substr(0, colon)), "Message-ID")) {
      return NormalizeMessageID(line.substr(colon + 1));
    }
  }
  return "";
}

Result<Client::SentMailboxChoice> pickSentMailbox(const std::vector<MailboxInfo>& entries, bool special_use,
                                                  const std::vector<std::string>& candidates) {
  // Points into entries, which the caller keeps alive for the whole call.
  std::vector<const std::string*> seen;
  for (const auto& m : entries) {
    // These names cannot be selected, so they must be ruled out before either the attribute or the
    // name can pick them.
    if (m.HasAttribute("\\Noselect") || m.HasAttribute("\\NonExistent")) continue;
    // The attribute wins at once over any name match, even when the server did not announce
    // SPECIAL-USE. The second value records whether the choice rests on the attribute.
    if (m.HasAttribute("\\Sent")) return Client::SentMailboxChoice{m.name, true};
    seen.push_back(&m.name);
  }
  // A server that marks mailboxes but marks none \Sent gets no guessing:
  // a mailbox merely named "Sent" there is not necessarily where it files
  // sent mail.
  if (!special_use) {
    // The caller's order decides, not the server's: with candidates "Sent", "Sent Items" and a
    // listing of "Sent Items", "Sent", the result is "Sent". Names must match exactly, including
    // case.
    for (const auto& want : candidates) {
      for (const std::string* name : seen) {
        if (*name == want) return Client::SentMailboxChoice{want, false};
      }
    }
  }
  return Fail(ErrNoSentMailbox);
}

Result<Client::SentMailboxChoice> Client::SentMailbox(const std::vector<std::string>& candidates) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  bool special_use = (*c)->HasCapability("SPECIAL-USE");
  Command cmd;
  cmd.Raw("LIST \"\" \"*\"");
  // RETURN is extended LIST syntax, so it is sent only to servers that announce support for it;
  // others get the plain LIST and may still include the attributes.
  if (special_use && ((*c)->HasCapability("LIST-EXTENDED") || (*c)->HasCapability("IMAP4rev2"))) {
    cmd.Raw(" RETURN (SPECIAL-USE)");
  }
  std::vector<MailboxInfo> entries;
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (u.name != "LIST") return false;
    // A LIST response holds attributes, delimiter and name in that order. A malformed one is
    // dropped without failing the listing.
    if (u.args.size() < 3 || u.args[0].type != ArgType::kList || !u.args[2].IsText()) return true;
    MailboxInfo m;
    for (const Arg& a : u.args[0].list) m.attributes.push_back(a.value);
    m.delimiter = u.args[1].value;
    m.name = u.args[2].value;
    entries.push_back(std::move(m));
    return true;
  });
  if (!r) return Fail(Wrap("list for sent", r.error()));
  return pickSentMailbox(entries, special_use, candidates);
}

// Checks each name while building the command, so one invalid name returns an error before
// anything is sent.
Error Client::Enable(const std::vector<std::string>& extensions) {
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("ENABLE");
  for (const auto& ext : extensions) {
    // Names go out raw, without quoting, so a space or line break inside one would change the
    // command itself. An empty name is refused too.
    bool atom = !ext.empty();
    for (char ch : ext)
      atom &= (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.' || ch == '=';
    if (!atom) return Error::New("imap: invalid extension name");
    cmd.Sp().Raw(ext);
  }
  // The ENABLED response is matched but its list is not read, so success means the command
  // completed, not that each extension was turned on.
  auto r = (*c)->Execute(cmd, [](const Response& u) { return u.name == "ENABLED"; });
  return r ? Error() : r.error();
}

// Works on the mailbox already selected, so callers select first. The set is sent raw and must
// already be in sequence-set form. UID is requested in both modes, so the result is keyed by UID
// even when the set holds sequence numbers.
Result<std::map<uint32_t, std::string>> Client::collectHeaderFields(const std::string& set, bool by_uid,
                                                                    const std::vector<std::string>& names) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw(by_uid ? "UID FETCH " : "FETCH ").Raw(set).Raw(" (UID BODY.PEEK[HEADER.FIELDS (");
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) cmd.Sp();
    cmd.String(names[i]);
  }
  cmd.Raw(")])");
  std::map<uint32_t, std::string> out;
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (!(u.has_number && u.name == "FETCH")) return false;
    auto it = ParseFetchItem(u);
    // Without a UID there is no key to file the data under, so such a response is skipped, as is
    // one that does not parse; the rest of the fetch goes on.
    if (!it || it->uid == 0) return true;
    // Appends rather than assigns, so the sections of one message are joined even if they arrive
    // in several responses. Section keys are ignored, since a server may write the field list
    // differently from the request.
    std::string& bytes = out[it->uid];
    for (const auto& [key, section] : it->sections) bytes += section;
    return true;
  });
  if (!r) return Fail(Wrap("fetch header fields", r.error()));
  return out;
}

// Builds one entry per message that came back with a UID. A message without a Message-ID still
// gets an entry, with an empty message_id.
Result<Client::MessageIndex> Client::ListMessageIndex(const std::string& mailbox) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  MessageIndex out;
  out.uid_validity = d->uid_validity;
  // An empty mailbox still reports its uid_validity, and the fetch is skipped.
  if (d->exists == 0) return out;
  auto c = Conn();
  if (!c) return Fail(c.error());
  out.entries.reserve(d->exists);
  Command cmd;
  cmd.Raw("UID FETCH 1:* (UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (!(u.has_number && u.name == "FETCH")) return false;
    auto it = ParseFetchItem(u);
    if (!it || it->uid == 0) return true;
    IndexEntry e;
    e.uid = it->uid;
    std::string header;
    for (const auto& [key, section] : it->sections) header += section;
    // A long id is often folded onto the next line: unfold before reading.
    std::string unfolded;
    unfolded.reserve(header.size());
    for (size_t i = 0; i < header.size(); ++i) {
      // Drops the CR and LF but keeps the blank after them: "Message-ID:\r\n <a@b>" becomes
      // "Message-ID: <a@b>". The extra ++i steps over the LF.
      if (header[i] == '\r' && i + 1 < header.size() && header[i + 1] == '\n' && i + 2 < header.size() &&
          (header[i + 2] == ' ' || header[i + 2] == '\t')) {
        ++i;
        continue;
      }
      // The same for a fold written with a bare LF.
      if (header[i] == '\n' && i + 1 < header.size() && (header[i + 1] == ' ' || header[i + 1] == '\t')) continue;
      unfolded += header[i];
    }
    e.message_id = NormalizeMessageIDHeader(unfolded);
    if (!it->internal_date.empty()) e.internal_date = InternalDateToRFC3339(it->internal_date).value_or("");
    out.entries.push_back(std::move(e));
    return true;
  });
  if (!r) return Fail(Wrap("fetch message index", r.error()));
  return out;
}

Result<Client::SearchResult> Client::NewestUIDsSince(const std::string& mailbox, TimePoint since, int limit) {
  auto res = UIDSearchSince(mailbox, since);
  if (!res) return res;
  // Sorting first puts the highest UIDs, the newest messages, at the end, so trimming the front
  // keeps them. With limit 2, {9, 3, 7} becomes {3, 7, 9} and then {7, 9}. A limit of zero or less
  // keeps everything.
  std::sort(res->uids.begin(), res->uids.end());
  if (limit > 0 && res->uids.size() > static_cast<size_t>(limit)) {
    res->uids.erase(res->uids.begin(), res->uids.end() - limit);
  }
  return res;
}

Result<std::map<uint32_t, std::string>> Client::FetchHeaderFields(const std::string& mailbox,
                                                                  const std::vector<uint32_t>& uids,
                                                                  const std::vector<std::string>& names) {
  // Nothing to ask for means no server traffic, not even a select, so a bad mailbox name goes
  // unnoticed in this case.
  if (uids.empty() || names.empty()) return std::map<uint32_t, std::string>{};
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  return collectHeaderFields(FormatSeqSet(uids), true, names);
}

Result<Client::HeaderFieldsResult> Client::FetchNewestHeaderFields(const std::string& mailbox, int count,
                                                                   const std::vector<std::string>& names) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  HeaderFieldsResult out;
  out.uid_validity = d->uid_validity;
  uint32_t exists = d->exists;
  // uid_validity is already set, so the caller gets it even when there are no headers to fetch.
  if (exists == 0 || count <= 0 || names.empty()) return out;
  // Sequence numbers run from 1 to exists, with the newest last: 10 messages and a count of 3 give
  // 8:10. A count of 10 or more starts at 1, which also keeps the unsigned subtraction from
  // wrapping.
  uint32_t first = static_cast<uint32_t>(count) < exists ? exists - static_cast<uint32_t>(count) + 1 : 1;
  auto got = collectHeaderFields(FormatRange(first, exists), false, names);
  if (!got) return Fail(got.error());
  out.headers = std::move(*got);
  return out;
}

Result<std::string> Client::FetchHeaderBlock(const std::string& mailbox, uint32_t uid) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto items = UIDFetch(std::to_string(uid), "(UID BODY.PEEK[HEADER])");
  if (!items) return Fail(Wrap("fetch header", items.error()));
  for (const auto& it : *items) {
    for (const auto& [key, section] : it.sections) {
      // Returns the first section with content. If the fetch succeeds but brings none, as for a
      // UID that no longer exists, the result is ErrMessageNotFound.
      if (!section.empty()) return section;
    }
  }
  return Fail(ErrMessageNotFound);
}

// Searches once, then fetches the header block of each hit in turn, so the cost grows with the
// number of matches. One failed fetch fails the whole call instead of giving a partial set.
Result<std::set<std::string>> Client::InboxHeaderMessageIDs(const std::string& name, const std::string& value) {
  SearchCriteria crit;
  crit.Header.emplace_back(name, value);
  auto found = UIDSearchCriteria("INBOX", &crit);
  if (!found) return Fail(found.error());
  std::set<std::string> ids;
  for (uint32_t uid : found->uids) {
    auto block = FetchHeaderBlock("INBOX", uid);
    if (!block) return Fail(block.error());
    std::string id = NormalizeMessageIDHeader(*block);
    // Messages without an id are left out, and the set folds copies of one message into a single
    // entry.
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace kestiva::imap
