// Bodies and attachments of one message.
#include "core/base/text.h"
#include "core/imap/client.h"
#include "core/imap/internal.h"
#include "core/mailheader/params.h"

namespace kestiva::imap {

// Downloads the whole message and parses it here; the mailbox must already be selected. PEEK keeps
// the server from marking the message as read. Items with a missing or empty source are passed
// over, so an answer made up of those ends in ErrMessageNotFound.
Result<MessageBody> Client::fetchBodyViaFullSource(uint32_t uid) {
  auto items = UIDFetch(std::to_string(uid), "(UID BODY.PEEK[])");
  if (!items) return Fail(Wrap("fetch full message", items.error()));
  for (const auto& it : *items) {
    auto s = it.sections.find("");
    if (s == it.sections.end() || s->second.empty()) continue;
    auto body = parseRFC822Body(s->second);
    if (!body) return Fail(Wrap("parse rfc822", body.error()));
    return *body;
  }
  return Fail(ErrMessageNotFound);
}

// Asks for the structure first and then for just the text parts, at the cost of two round trips. A
// failure at either step gives no value instead of an error, which leaves the caller free to try
// another way.
std::optional<MessageBody> Client::tryFetchBodyViaStructure(uint32_t uid) {
  auto items = UIDFetch(std::to_string(uid), "(UID BODYSTRUCTURE)");
  if (!items || items->empty() || !items->front().body_structure) return std::nullopt;
  struct wantedPart {
    std::string type, encoding, charset;
    PartPath path;
  };
  std::vector<wantedPart> wanted;
  WalkStructure(*items->front().body_structure, [&](const BodyStructure& b, const PartPath& path) {
    if (b.IsMultipart() || b.type != "text" || (b.subtype != "plain" && b.subtype != "html")) return;
    // A text file sent as an attachment has a text type too, and must not be shown as part of the
    // body.
    if (mailheader::IsAttachmentDisposition(b.disposition)) return;
    wanted.push_back({b.type + "/" + b.subtype, ToLowerASCII(b.encoding), ToLowerASCII(b.Param("charset")), path});
  });
  if (wanted.empty()) return std::nullopt;
  std::string req = "(UID";
  // The parts share one command. The same pathKey that names a part here finds its section in the
  // answer below.
  for (const auto& w : wanted) req += " BODY.PEEK[" + pathKey(w.path) + "]";
  req += ")";
  auto got = UIDFetch(std::to_string(uid), req);
  if (!got || got->empty()) return std::nullopt;
  std::vector<std::string> plain, html;
  for (const auto& w : wanted) {
    auto s = got->front().sections.find(pathKey(w.path));
    // A part the server left out is skipped, and the body is made from the others.
    if (s == got->front().sections.end()) continue;
    std::string text = decodeBodyPart(s->second, w.encoding, w.charset);
    (w.type == "text/html" ? html : plain).push_back(std::move(text));
  }
  if (plain.empty() && html.empty()) return std::nullopt;
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string out;
    // The separator goes before each text but the first: the plain parts a and b become a, an
    // empty line, b.
    for (size_t i = 0; i < v.size(); i++) out += (i > 0 ? sep : "") + v[i];
    return out;
  };
  return MessageBody{join(plain, "\n\n"), join(html, "\n")};
}

// Tries the full source, then the structure, then the full source once more, whose error is the
// one reported. A message that is not there ends the attempts at once, since the other way asks
// for the same UID.
Result<MessageBody> Client::FetchMessageBody(const std::string& mailbox, uint32_t uid) {
  auto d = ensureSelected(mailbox);
  if (!d) return Fail(Wrap("select folder", d.error()));
  auto body = fetchBodyViaFullSource(uid);
  if (body) return body;
  if (Is(body.error(), ErrMessageNotFound)) return body;
  if (auto b = tryFetchBodyViaStructure(uid)) return *b;
  return fetchBodyViaFullSource(uid);
}

Result<std::vector<AttachmentInfo>> Client::FetchAttachmentMetadata(const std::string& mailbox, uint32_t uid) {
  // Selects anew even when the mailbox is current, so a required UIDVALIDITY is compared with the
  // server's present value and not with the remembered one.
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("failed to select folder", d.error()));
  auto items = UIDFetch(std::to_string(uid), "(UID BODYSTRUCTURE)");
  if (!items) return Fail(Wrap("failed to fetch bodystructure", items.error()));
  if (items->empty() || !items->front().body_structure) {
    return Fail(Errorf("message UID %u not found in %s (or no body structure returned)", uid, Quote(mailbox).c_str()));
  }
  return extractAttachments(&*items->front().body_structure);
}

// Hands back the section as UIDFetch stored it; no transfer decoding is done here.
Result<std::string> Client::FetchAttachment(const std::string& mailbox, uint32_t uid, const std::string& part) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(Wrap("failed to select folder", d.error()));
  auto path = parsePartPath(part);
  if (!path) return Fail(path.error());
  // The section name is rebuilt from the parsed path, so text that does not parse as a part path
  // never enters the command.
  std::string key = pathKey(*path);
  auto items = UIDFetch(std::to_string(uid), "(UID BODY.PEEK[" + key + "])");
  if (!items) return Fail(Wrap("failed to fetch attachment", items.error()));
  if (items->empty()) return Fail(Errorf("message UID %u not found in %s", uid, Quote(mailbox).c_str()));
  auto s = items->front().sections.find(key);
  if (s == items->front().sections.end()) {
    return Fail(Errorf("attachment part %s not returned by server", Quote(part).c_str()));
  }
  return s->second;
}

}  // namespace kestiva::imap
