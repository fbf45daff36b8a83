// Mailboxes, flags, moves, appends and UID searches.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imap/client.h"
#include "core/imap/seqset.h"
#include "core/mailheader/message_id.h"

namespace kestiva::imap {
namespace {

// Carries out mailbox commands on the client's connection. Most methods select the mailbox, build
// a Command and hand Execute a callback that picks the untagged responses it wants by returning
// true. UID commands act on the selected mailbox, so Select has to come before UIDFetch,
// StoreFlags or a search. Mailbox names, search strings and messages go through Mailbox, String or
// Literal, while flags and UID sets are written raw and must be checked or formatted first.
constexpr size_t kStoreChunk = 500;

// A flag is protocol text, so it must be a flag atom ("\Seen", "$Junk").
bool ValidFlag(std::string_view f) {
  if (f.empty()) return false;
  for (size_t i = 0; i < f.size(); i++) {
    unsigned char c = static_cast<unsigned char>(f[i]);
    // A backslash may only lead: "\Seen" passes, "a\b" does not.
    if (c == '\\' && i == 0) continue;
    // Spaces, control characters, CR and LF among them, and list or quote characters would end the
    // flag early and change the command around it.
    if (c <= 0x20 || c >= 0x7f || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' ||
        c == '\\' || c == ']') {
      return false;
    }
  }
  return true;
}

const Error kBadFlag = Error::New("imap: invalid flag");

// The calendar day of t in the user's zone: a bound at local midnight
// names that day, not the UTC day it falls in.
std::string SearchDate(TimePoint t) {
  // IMAP dates use English month names whatever the locale, so they come from a table and not from
  // strftime.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // The month counts from 0 and the year from 1900: a tm of day 5, month 2, year 124 gives
  // "5-Mar-2024".
  std::snprintf(buf, sizeof buf, "%d-%s-%d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
  return buf;
}

// The charset is declared once, ahead of all the keys, so non-ASCII text at any depth of Not and
// Or has to be found before the first key is written. Flags are not looked at, since ValidFlag
// refuses such bytes anyway.
bool NeedsUTF8(const SearchCriteria& c) {
  auto non_ascii = [](const std::string& s) {
    for (unsigned char ch : s) {
      if (ch >= 0x80) return true;
    }
    return false;
  };
  for (const auto& [f, v] : c.Header) {
    if (non_ascii(f) || non_ascii(v)) return true;
  }
  for (const auto& s : c.Body) {
    if (non_ascii(s)) return true;
  }
  for (const auto& s : c.Text) {
    if (non_ascii(s)) return true;
  }
  for (const auto* list : {&c.From, &c.To, &c.Cc, &c.Bcc, &c.Subject}) {
    for (const auto& s : *list) {
      if (non_ascii(s)) return true;
    }
  }
  if (non_ascii(c.GmailRaw)) return true;
  for (const auto& n : c.Not) {
    if (NeedsUTF8(n)) return true;
  }
  for (const auto& o : c.Or) {
    for (const auto& n : o) {
      if (NeedsUTF8(n)) return true;
    }
  }
  return false;
}

// The system flags have search keys of their own; other flags are searched as keywords. "\Seen"
// gives SEEN or UNSEEN, and "$Junk" with set false gives "UNKEYWORD $Junk". The flag is copied in
// as it is, so callers run ValidFlag first.
std::string FlagKey(const std::string& flag, bool set) {
  static const std::pair<const char*, const char*> kSystem[] = {
      {"\\seen", "SEEN"}, {"\\flagged", "FLAGGED"}, {"\\answered", "ANSWERED"},
      {"\\deleted", "DELETED"}, {"\\draft", "DRAFT"}};
  std::string lower = ToLowerASCII(flag);
  for (const auto& [name, key] : kSystem) {
    if (lower == name) return set ? key : std::string("UN") + key;
  }
  return std::string(set ? "KEYWORD " : "UNKEYWORD ") + flag;
}

// Writes the criteria as keys with a space between them, which IMAP reads as AND, and calls itself
// for the nested ones. After an error the command is left half written and must not be sent.
Error AppendKeys(Command& cmd, const SearchCriteria& c) {
  bool first = true;
  // Each level of nesting has its own `first`, so no space follows an opening parenthesis. At the
  // end it also tells whether any key was written.
  auto sep = [&] {
    if (!first) cmd.Sp();
    first = false;
  };
  // A default TimePoint means that the bound is not set. The comma keeps the separator and the key
  // in one statement, so both depend on the same condition.
  if (c.Since != TimePoint{}) sep(), cmd.Raw("SINCE ").Raw(SearchDate(c.Since));
  if (c.Before != TimePoint{}) sep(), cmd.Raw("BEFORE ").Raw(SearchDate(c.Before));
  if (c.SentSince != TimePoint{}) sep(), cmd.Raw("SENTSINCE ").Raw(SearchDate(c.SentSince));
  if (c.SentBefore != TimePoint{}) sep(), cmd.Raw("SENTBEFORE ").Raw(SearchDate(c.SentBefore));
  for (const auto& v : c.From) sep(), cmd.Raw("FROM ").String(v);
  for (const auto& v : c.To) sep(), cmd.Raw("TO ").String(v);
  for (const auto& v : c.Cc) sep(), cmd.Raw("CC ").String(v);
  for (const auto& v : c.Bcc) sep(), cmd.Raw("BCC ").String(v);
  for (const auto& v : c.Subject) sep(), cmd.Raw("SUBJECT ").String(v);
  for (const auto& [field, value] : c.Header) sep(), cmd.Raw("HEADER ").String(field).Sp().String(value);
  for (const auto& v : c.Body) sep(), cmd.Raw("BODY ").String(v);
  for (const auto& v : c.Text) sep(), cmd.Raw("TEXT ").String(v);
  for (const auto& f : c.Flag) {
    if (!ValidFlag(f)) return kBadFlag;
    sep(), cmd.Raw(FlagKey(f, true));
  }
  for (const auto& f : c.NotFlag) {
    if (!ValidFlag(f)) return kBadFlag;
    sep(), cmd.Raw(FlagKey(f, false));
  }
  if (!c.GmailRaw.empty()) sep(), cmd.Raw("X-GM-RAW ").String(c.GmailRaw);
  if (!c.UID.empty()) {
    std::string set;
    for (const auto& [a, b] : c.UID) {
      if (!set.empty()) set.push_back(',');
      // An end of 0 marks a range without an upper bound, and equal ends shrink to one number: {5,
      // 5} becomes "5".
      set += b == 0 ? FormatRange(a, 0) : (a == b ? std::to_string(a) : FormatRange(a, b));
    }
    sep(), cmd.Raw("UID ").Raw(set);
  }
  for (const auto& n : c.Not) {
    // NOT applies to one key only. Without the parentheses, a nested FROM and SUBJECT would have
    // just the FROM negated.
    sep(), cmd.Raw("NOT (");
    if (Error err = AppendKeys(cmd, n)) return err;
    cmd.Raw(")");
  }
  for (const auto& o : c.Or) {
    // OR takes exactly two keys, so each side is put in parentheses to count as one, however many
    // criteria it holds.
    if (o.size() != 2) return Error::New("imap: OR needs two criteria");
    sep(), cmd.Raw("OR (");
    if (Error err = AppendKeys(cmd, o[0])) return err;
    cmd.Raw(") (");
    if (Error err = AppendKeys(cmd, o[1])) return err;
    cmd.Raw(")");
  }
  // Empty criteria match every message. This also keeps a nested level from becoming "()", so an
  // empty Not is sent as "NOT (ALL)".
  if (first) cmd.Raw("ALL");
  return {};
}

}  // namespace

bool MailboxInfo::HasAttribute(std::string_view attr) const {
  for (const auto& a : attributes) {
    if (EqualFoldASCII(a, attr)) return true;
  }
  return false;
}

Result<std::vector<MailboxInfo>> Client::ListMailboxes() {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw("LIST \"\" \"*\"");
  // The RETURN option is extended LIST syntax, so it is sent only to a server that announces
  // SPECIAL-USE.
  if ((*c)->HasCapability("SPECIAL-USE")) cmd.Raw(" RETURN (SPECIAL-USE)");
  std::vector<MailboxInfo> out;
  Error bad;
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (u.name != "LIST") return false;
    // A LIST response holds the attributes, the delimiter and the name, in that order. A malformed
    // one is remembered and not reported at once, because the callback can only return a bool; the
    // whole call then fails after the command has ended.
    if (u.args.size() < 3 || u.args[0].type != ArgType::kList || !u.args[2].IsText()) {
      if (!bad) bad = Error::New("imap: malformed LIST response");
      return true;
    }
    MailboxInfo m;
    for (const Arg& a : u.args[0].list) m.attributes.push_back(a.value);
    m.delimiter = u.args[1].value;
    m.name = u.args[2].value;
    out.push_back(std::move(m));
    return true;
  });
  if (!r) return Fail(r.error());
  if (bad) return Fail(bad);
  return out;
}

Result<std::vector<std::string>> Client::ListFolders() {
  auto list = ListMailboxes();
  if (!list) return Fail(Wrap("failed to list folders", list.error()));
  std::vector<std::string> out;
  for (const auto& m : *list) {
    // These names appear in the listing but cannot be selected, and GetAllFolderStats selects each
    // name returned here.
    if (m.HasAttribute("\\Noselect") || m.HasAttribute("\\NonExistent")) continue;
    out.push_back(m.name);
  }
  return out;
}

// STATUS asks about a mailbox without selecting it, so the current selection stays. An item the
// server leaves out keeps its default in the result.
Result<MailboxStatus> Client::Status(const std::string& mailbox) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw("STATUS ").Mailbox(mailbox).Raw(" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN");
  if ((*c)->HasCapability("CONDSTORE")) cmd.Raw(" HIGHESTMODSEQ");
  cmd.Raw(")");
  MailboxStatus st;
  auto r = (*c)->Execute(cmd, [&](const Response& u) {
    if (u.name != "STATUS") return false;
    if (u.args.size() < 2 || u.args[1].type != ArgType::kList) return true;
    const auto& l = u.args[1].list;
    // The list alternates names and values, as in (MESSAGES 3 UIDNEXT 4). The bound i + 1 ignores
    // a last name without a value, and a value that is not a number skips just its pair.
    for (size_t i = 0; i + 1 < l.size(); i += 2) {
      std::string k = ToLowerASCII(l[i].value);
      uint64_t v = 0;
      if (!ParseNumber(l[i + 1].value, &v)) continue;
      if (k == "messages") st.messages = static_cast<uint32_t>(v);
      if (k == "uidnext") st.uid_next = static_cast<uint32_t>(v);
      if (k == "uidvalidity") st.uid_validity = static_cast<uint32_t>(v);
      if (k == "unseen") st.unseen = static_cast<uint32_t>(v);
      if (k == "highestmodseq") st.highest_mod_seq = v;
    }
    return true;
  });
  if (!r) return Fail(Wrap("status " + Quote(mailbox), r.error()));
  return st;
}

// A failed select is put into the Error field and not returned as a failure, which lets
// GetAllFolderStats go on with the next folder.
FolderStatus Client::GetFolderStatus(const std::string& mailbox) {
  FolderStatus s;
  s.Name = mailbox;
  auto d = Select(mailbox, false);
  if (!d) {
    s.Error = d.error().Message();
    return s;
  }
  s.Exists = d->exists;
  // Empty lists and zero values leave their field unset, so "not reported" differs from a real
  // value and ToJSON can show it as such.
  if (!d->flags.empty()) s.Flags = d->flags;
  if (!d->permanent_flags.empty()) s.PermanentFlags = d->permanent_flags;
  if (d->uid_validity != 0) s.UIDValidity = d->uid_validity;
  if (d->uid_next != 0) s.UIDNext = d->uid_next;
  return s;
}

// Only a failed listing fails the call. It costs one select per folder, one after the other.
Result<std::vector<FolderStatus>> Client::GetAllFolderStats() {
  auto names = ListFolders();
  if (!names) return Fail(names.error());
  std::vector<FolderStatus> out;
  for (const auto& n : *names) out.push_back(GetFolderStatus(n));
  return out;
}

Result<Client::UIDNextInfo> Client::GetFolderUIDNext(const std::string& mailbox) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("failed to select folder", d.error()));
  return UIDNextInfo{d->uid_next, d->uid_validity, d->exists};
}

Result<Client::FolderStateInfo> Client::GetFolderState(const std::string& mailbox) {
  // The second argument asks for a select with CONDSTORE, which the mod-sequence in the result
  // depends on.
  auto d = Select(mailbox, true);
  if (!d) return Fail(Wrap("failed to select folder with condstore", d.error()));
  return FolderStateInfo{d->uid_next, d->uid_validity, d->exists, d->highest_mod_seq};
}

// The server answers with the messages whose mod-sequence is above mod_seq. Messages that were
// expunged since then are not reported, so a caller has to find those in another way.
Result<std::vector<MessageFlags>> Client::FetchFlagsChangedSince(const std::string& mailbox, uint64_t mod_seq) {
  auto d = Select(mailbox, true);
  if (!d) return Fail(Wrap("select with condstore", d.error()));
  auto items = UIDFetch("1:*", "(UID FLAGS MODSEQ) (CHANGEDSINCE " + std::to_string(mod_seq) + ")");
  if (!items) {
    // A refusal by the server or a dead connection gets one prefix; other failures, such as data
    // that cannot be read, get the other.
    if (FindPayload<StatusError>(items.error()) || isConnDeadErr(items.error())) {
      return Fail(Wrap("close changedsince fetch", items.error()));
    }
    return Fail(Wrap("collect changedsince", items.error()));
  }
  std::vector<MessageFlags> out;
  for (const auto& it : *items) {
    out.push_back({it.uid, it.HasFlag("\\Seen"), it.HasFlag("\\Flagged"), it.modseq});
  }
  return out;
}

Result<std::vector<MessageFlags>> Client::FetchFlagsBulk(const std::string& mailbox,
                                                         const std::vector<uint32_t>& uids) {
  // An empty UID set is not valid in a command, so the call ends before it selects anything.
  if (uids.empty()) return std::vector<MessageFlags>{};
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto items = UIDFetch(FormatSeqSet(uids), "(UID FLAGS)");
  if (!items) return Fail(Wrap("fetch flags bulk", items.error()));
  std::vector<MessageFlags> out;
  // The mod-sequence was not asked for and is set to 0. UIDs that no longer exist bring no
  // response, so the result can be shorter than the request.
  for (const auto& it : *items) out.push_back({it.uid, it.HasFlag("\\Seen"), it.HasFlag("\\Flagged"), 0});
  return out;
}

// Acts on whatever mailbox is selected, so the caller selects first. UID 7 with add and silent
// gives "UID STORE 7 +FLAGS.SILENT (\Seen)". Silent asks the server not to echo the new flags;
// SetFlagModSeq turns it off because it reads that echo.
Error Client::StoreFlags(const std::string& set, const std::string& flag, bool add, bool silent,
                         const Connection::UntaggedFn& on_untagged) {
  if (!ValidFlag(flag)) return kBadFlag;
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("UID STORE ").Raw(set).Raw(add ? " +FLAGS" : " -FLAGS").Raw(silent ? ".SILENT (" : " (").Raw(flag).Raw(")");
  auto r = (*c)->Execute(cmd, on_untagged);
  return r ? Error() : r.error();
}

Error Client::SetFlag(const std::string& mailbox, uint32_t uid, const std::string& flag, bool add) {
  auto d = Select(mailbox, false);
  if (!d) return Wrap("select folder", d.error());
  return StoreFlags(std::to_string(uid), flag, add, true);
}

Error Client::SetFlagBulk(const std::string& mailbox, const std::vector<uint32_t>& uids, const std::string& flag,
                          bool add) {
  if (uids.empty()) return {};
  auto d = ensureSelected(mailbox);
  if (!d) return Wrap("select folder", d.error());
  // Chunks keep the command line bounded: 1200 UIDs go out as 0-500, 500-1000 and 1000-1200, the
  // end not included. If the second fails, the message says that 500 of 1200 were applied.
  for (size_t start = 0; start < uids.size(); start += kStoreChunk) {
    size_t end = std::min(uids.size(), start + kStoreChunk);
    std::vector<uint32_t> chunk(uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end));
    if (Error err = StoreFlags(FormatSeqSet(chunk), flag, add, true)) {
      // Earlier chunks stay changed: say how far we got, so a caller never
      // takes a partly applied change for one that did nothing. The
      // server's refusal stays the cause.
      return Error::WithCause(
          "store " + std::to_string(start) + " of " + std::to_string(uids.size()) +
              " UIDs applied, chunk " + std::to_string(start) + "-" + std::to_string(end) + " failed: " +
              err.Message(),
          err);
    }
  }
  return {};
}

Result<uint64_t> Client::SetFlagModSeq(const std::string& mailbox, uint32_t uid, const std::string& flag, bool add) {
  auto d = Select(mailbox, true);
  // When the CONDSTORE select fails, the flag is still set the plain way, and 0 tells the caller
  // that no mod-sequence is known.
  if (!d) {
    Error err = SetFlag(mailbox, uid, flag, add);
    if (err) return Fail(err);
    return uint64_t{0};
  }
  uint64_t highest = 0;
  Error parse_err;
  Error err = StoreFlags(std::to_string(uid), flag, add, false, [&](const Response& r) {
    if (!(r.has_number && r.name == "FETCH")) return false;
    auto it = ParseFetchItem(r);
    if (!it) {
      if (!parse_err) parse_err = it.error();
    } else if (it->modseq > highest) {
      highest = it->modseq;
    }
    return true;
  });
  if (err) return Fail(Wrap("close store", err));
  // The store has succeeded by now, so the flag is changed even though the call reports an error.
  if (parse_err) return Fail(Wrap("collect store echo", parse_err));
  return highest;
}

namespace {
// The first destination UID of a COPYUID code.
uint32_t CopyUID(const Response& r) {
  // COPYUID carries the UIDVALIDITY, the source UIDs and the destination UIDs: "COPYUID 9 4 17"
  // gives 17. A result of 0 means that the server did not name the new UID, not that the copy
  // failed.
  if (r.code != "COPYUID" || r.code_args.size() < 3) return 0;
  auto dst = ParseSeqSet(r.code_args[2].value, 1u << 16);
  return dst.empty() ? 0 : dst.front();
}
}  // namespace

Result<uint32_t> Client::Copy(const std::string& mailbox, uint32_t uid, const std::string& dest) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw("UID COPY ").Number(uid).Sp().Mailbox(dest);
  auto r = (*c)->Execute(cmd);
  if (!r) return Fail(Wrap("copy to " + Quote(dest), r.error()));
  return CopyUID(*r);
}

// Uses MOVE where the server has it, else copies, marks the source deleted and expunges it. The
// copy comes first, so a refused copy leaves the source as it was; a failure after it leaves the
// message in both mailboxes.
Result<uint32_t> Client::Move(const std::string& mailbox, uint32_t uid, const std::string& dest) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto c = Conn();
  if (!c) return Fail(c.error());
  auto fail = [&](const Error& e) { return Fail(Wrap("move to " + Quote(dest), e)); };
  uint32_t new_uid = 0;
  auto grab = [&](const Response& u) {
    // For MOVE, servers send COPYUID in an untagged OK ahead of the expunges, so it is caught
    // here; the tagged reply is read only when this found nothing.
    if (u.status == "OK" && u.code == "COPYUID") {
      new_uid = CopyUID(u);
      return true;
    }
    return u.has_number && u.name == "EXPUNGE";
  };
  if ((*c)->HasCapability("MOVE")) {
    Command cmd;
    cmd.Raw("UID MOVE ").Number(uid).Sp().Mailbox(dest);
    auto r = (*c)->Execute(cmd, grab);
    if (!r) return fail(r.error());
    if (new_uid == 0) new_uid = CopyUID(*r);
    return new_uid;
  }
  Command copy;
  copy.Raw("UID COPY ").Number(uid).Sp().Mailbox(dest);
  auto r = (*c)->Execute(copy);
  if (!r) return fail(r.error());
  new_uid = CopyUID(*r);
  if (Error err = StoreFlags(std::to_string(uid), "\\Deleted", true, true)) return fail(err);
  Command ex;
  // UID EXPUNGE removes just this message. Plain EXPUNGE has no such limit and removes every
  // message marked \Deleted in the mailbox.
  if ((*c)->HasCapability("UIDPLUS")) {
    ex.Raw("UID EXPUNGE ").Number(uid);
  } else {
    ex.Raw("EXPUNGE");
  }
  auto e = (*c)->Execute(ex, grab);
  if (!e) return fail(e.error());
  return new_uid;
}

Error Client::Expunge(const std::string& mailbox, uint32_t uid) {
  auto d = Select(mailbox, false);
  if (!d) return Wrap("select folder", d.error());
  // Expunging removes only messages marked \Deleted, so the mark has to be set first.
  if (Error err = StoreFlags(std::to_string(uid), "\\Deleted", true, true)) return Wrap("mark deleted", err);
  auto c = Conn();
  if (!c) return c.error();
  auto drop = [](const Response& u) { return u.has_number && u.name == "EXPUNGE"; };
  if ((*c)->HasCapability("UIDPLUS")) {
    Command cmd;
    cmd.Raw("UID EXPUNGE ").Number(uid);
    auto r = (*c)->Execute(cmd, drop);
    return r ? Error() : Wrap("uid expunge", r.error());
  }
  Command cmd;
  cmd.Raw("EXPUNGE");
  auto r = (*c)->Execute(cmd, drop);
  return r ? Error() : Wrap("expunge", r.error());
}

Error Client::AppendToFolder(const std::string& mailbox, const std::string& raw,
                             const std::vector<std::string>& flags) {
  if (mailbox.empty()) return Error::New("append: empty folder name");
  if (raw.empty()) return Error::New("append: empty message");
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("APPEND ").Mailbox(mailbox);
  if (!flags.empty()) {
    cmd.Raw(" (");
    for (size_t i = 0; i < flags.size(); i++) {
      // The command is sent only after the loop, so an invalid flag at any position means that
      // nothing reaches the server.
      if (!ValidFlag(flags[i])) return kBadFlag;
      if (i > 0) cmd.Sp();
      cmd.Raw(flags[i]);
    }
    cmd.Raw(")");
  }
  // A literal is sent with its length, so line breaks and quotes in the message cannot end the
  // command.
  cmd.Sp().Literal(raw);
  auto r = (*c)->Execute(cmd);
  if (r) return {};
  // A StatusError means that the server answered and refused. Without one the outcome is open: the
  // connection may have failed after the message was stored, so a blind retry can store it twice.
  if (FindPayload<StatusError>(r.error())) return Wrap("append wait", r.error());
  return Wrap("append write", r.error());
}

Error Client::CreateFolder(const std::string& mailbox) {
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("CREATE ").Mailbox(mailbox);
  auto r = (*c)->Execute(cmd);
  if (!r) {
    std::string lower = ToLowerASCII(r.error().Message());
    // A folder that is already there counts as success. Servers say so in words or with the
    // ALREADYEXISTS code, so both spellings are looked for in the lower-cased message.
    if (lower.find("already exists") == std::string::npos && lower.find("alreadyexists") == std::string::npos) {
      return Wrap("create folder " + Quote(mailbox), r.error());
    }
  }
  // Many mail programs show subscribed folders only. The result is ignored because the folder
  // exists either way.
  Command sub;
  sub.Raw("SUBSCRIBE ").Mailbox(mailbox);
  (void)(*c)->Execute(sub);
  return {};
}

Error Client::RenameFolder(const std::string& old_name, const std::string& new_name) {
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("RENAME ").Mailbox(old_name).Sp().Mailbox(new_name);
  auto r = (*c)->Execute(cmd);
  if (!r) return Wrap("rename folder " + Quote(old_name) + " -> " + Quote(new_name), r.error());
  // A rename need not carry the subscription over, so the new name is subscribed; a failure here
  // does not undo the rename.
  Command sub;
  sub.Raw("SUBSCRIBE ").Mailbox(new_name);
  (void)(*c)->Execute(sub);
  return {};
}

// `keys` is the whole command, not just the criteria. The UIDs are returned with the UIDVALIDITY
// of this select, since they mean nothing under another one.
Result<Client::SearchResult> Client::Search(const std::string& mailbox, const Command& keys, const char* what) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto c = Conn();
  if (!c) return Fail(c.error());
  SearchResult res;
  res.uid_validity = d->uid_validity;
  auto r = (*c)->Execute(keys, [&](const Response& u) {
    if (u.name != "SEARCH") return false;
    for (const Arg& a : u.args) {
      uint32_t n = 0;
      // Numbers are collected over all SEARCH responses. Anything else, such as a MODSEQ list at
      // the end, is skipped.
      if (a.type == ArgType::kAtom && ParseNumber32(a.value, &n)) res.uids.push_back(n);
    }
    return true;
  });
  if (!r) return Fail(Wrap(what, r.error()));
  return res;
}

Result<Client::SearchResult> Client::UIDSearchAll(const std::string& mailbox) {
  Command cmd;
  cmd.Raw("UID SEARCH ALL");
  return Search(mailbox, cmd, "uid search all");
}

Result<Client::SearchResult> Client::UIDSearchCriteria(const std::string& mailbox, const SearchCriteria* criteria) {
  Command cmd;
  cmd.Raw("UID SEARCH ");
  if (criteria == nullptr) {
    cmd.Raw("ALL");
  } else {
    // CHARSET must stand before the first search key. It is sent only when needed, since a server
    // may refuse a charset it does not know.
    if (NeedsUTF8(*criteria)) cmd.Raw("CHARSET UTF-8 ");
    if (Error err = AppendKeys(cmd, *criteria)) return Fail(Wrap("uid search criteria", err));
  }
  return Search(mailbox, cmd, "uid search criteria");
}

// SINCE compares the day the server received the message and ignores the time, so messages from
// earlier on that same day are found too.
Result<Client::SearchResult> Client::UIDSearchSince(const std::string& mailbox, TimePoint since) {
  Command cmd;
  cmd.Raw("UID SEARCH SINCE ").Raw(SearchDate(since));
  return Search(mailbox, cmd, "uid search since");
}

Result<Client::SearchResult> Client::UIDSearchRange(const std::string& mailbox, TimePoint since, TimePoint before) {
  Command cmd;
  cmd.Raw("UID SEARCH ");
  // Only the two dates are set, and AppendKeys has no error path for those, so its result can be
  // ignored. The upper day is left out: 1 March to 3 March finds the 1st and 2nd.
  SearchCriteria c;
  c.Since = since;
  c.Before = before;
  (void)AppendKeys(cmd, c);
  return Search(mailbox, cmd, "uid search range");
}

// Searches the mailboxes in the order given and stops at the first hit. Finding nothing is not an
// error: the result is then a default FoundMessage.
Result<Client::FoundMessage> Client::FindMessageByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                               const std::vector<std::string>& mailboxes) {
  std::string_view id = mailheader::StripAngles(message_id);
  if (id.empty()) return Fail(Error::New("empty Message-ID"));
  Error refused;
  size_t searched = 0;
  for (const auto& mb : mailboxes) {
    // The context is checked between mailboxes only; a search that is under way is not told of a
    // cancellation.
    if (Error err = ctx.Err()) return Fail(err);
    Command cmd;
    cmd.Raw("UID SEARCH HEADER \"Message-ID\" ").String(id);
    auto r = Search(mb, cmd, "uid search header");
    if (!r) {
      // A refusal concerns one mailbox, for example one that does not exist, so the search moves
      // on. Any other error would hit the next mailbox as well and ends the call.
      if (!FindPayload<StatusError>(r.error())) return Fail(r.error());
      refused = r.error();
      continue;
    }
    ++searched;
    if (!r->uids.empty()) return FoundMessage{mb, r->uids.front(), r->uid_validity, true};
  }
  // A refusal is reported only if no mailbox could be searched. With one refused and two searched
  // without a hit, the answer is "not found".
  if (searched == 0 && refused) return Fail(refused);
  return FoundMessage{};
}

}  // namespace kestiva::imap
