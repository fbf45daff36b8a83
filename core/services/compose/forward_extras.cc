// Carried parts are described first and fetched last, so that a part whose
// recorded size already breaks the budget is never downloaded at all.
#include "core/services/compose/forward_extras.h"

#include <openssl/evp.h>

#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::services::compose {
namespace {

// Name (trimmed, lower case), NUL, size: how a copy of the same file is
// recognised across messages without fetching it.
std::string FileIdentity(const mailheader::AttachmentInfo& e) {
  // A file " Doc.PDF " of 100 bytes gives "doc.pdf", NUL, "100". The NUL keeps name and digits
  // apart, so "a1" with size 2 differs from "a" with size 12. It is added as a counted character
  // because a "\0" literal would append nothing.
  return ToLowerASCII(TrimSpace(e.Filename)) + std::string(1, '\0') + std::to_string(e.Size);
}

// Four thirds: the size after base64.
int64_t Encoded(int64_t n) { return n * 4 / 3; }

}  // namespace

// Gives two lower-case digits for each digest byte, 64 in all, with the high half of the byte
// first.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int64_t EstimatedMessageSize(std::string_view plain, std::string_view html,
                             const std::vector<smtp::Attachment>& attachments) {
  // Bodies are counted at one and a half times their size, attachments at four thirds: a 100-byte
  // body and a 300-byte file come to 150 + 400 = 550. Multiplying before dividing keeps the
  // rounding loss below one byte.
  int64_t size = static_cast<int64_t>(plain.size() + html.size()) * 3 / 2;
  for (const auto& a : attachments) size += Encoded(static_cast<int64_t>(a.Content.size()));
  return size;
}

// Content ids must be unique across the whole forward, so an id that another message already holds
// is changed in the extras and in the HTML alike. The map in used goes from lower-case id to the
// message that owns it, and the caller passes the same map for each message.
InlineExtras InlineForwardExtras(std::string_view html, int position, UsedContentIDs& used,
                                 const std::string& message_id,
                                 const std::vector<mailheader::AttachmentInfo>& entries) {
  InlineExtras out;
  out.html = std::string(html);
  auto parts = InlinePartsFor(html, entries);
  if (parts.empty()) return out;
  RenameMap renames;
  for (const auto& e : parts) {
    std::string bare = BareContentID(e.ContentID);
    std::string key = ToLowerASCII(bare);
    std::string final_id = bare;
    // A message may meet its own id again without a rename; only a different owner is a clash.
    if (auto it = used.find(key); it != used.end() && it->second != message_id) {
      final_id = "ks" + std::to_string(position) + "." + bare;
      // For position 2 and id "logo" the first try is "ks2.logo", then "ks2-2.logo", "ks2-3.logo"
      // and so on. Any owner counts as taken here, this message included.
      for (int n = 2; used.contains(ToLowerASCII(final_id)); ++n) {
        final_id = "ks" + std::to_string(position) + "-" + std::to_string(n) + "." + bare;
      }
      renames[key] = final_id;
    }
    // The new id is recorded too, so later messages avoid it, while the original id stays with its
    // first owner.
    used[ToLowerASCII(final_id)] = message_id;
    out.extras.push_back({.ref = {.SourceEmailID = message_id,
                                  .PartNum = e.PartNum,
                                  .Filename = e.Filename,
                                  .ContentID = final_id,
                                  .Inline = true},
                          .size = e.Size});
  }
  if (!renames.empty()) {
    // Looks up in lower case, matching how the keys were stored, so a link that differs from the
    // part's id in case is still rewritten.
    out.html = MapCIDImages(html, [&](const std::string& found) -> CIDMapping {
      auto it = renames.find(ToLowerASCII(found));
      if (it == renames.end()) return {};
      return {.id = it->second, .keep = true};
    });
  }
  return out;
}

// The first message is the forwarded one. Its files are not listed here; they only serve to
// recognise copies in the earlier messages.
std::vector<ForwardExtra> ForwardExtraAttachmentRefs(const std::vector<ForwardMsg>& quoted) {
  std::vector<ForwardExtra> out;
  if (quoted.empty()) return out;
  std::unordered_set<std::string> own;
  for (const auto& e : quoted[0].attachments) own.insert(FileIdentity(e));
  for (size_t i = 1; i < quoted.size(); ++i) {
    for (const auto& e : quoted[i].attachments) {
      // A part with a content id belongs to the inline handling, and one without a part number
      // could not be fetched.
      if (!TrimSpace(e.ContentID).empty() || TrimSpace(e.PartNum).empty()) continue;
      // Copies that two earlier messages share are not removed here;
      // ResolveForwardExtraAttachments finds them by their bytes.
      if (own.contains(FileIdentity(e)) || e.Size > kMaxCarriedBytes) continue;
      out.push_back(
          {.ref = {.SourceEmailID = quoted[i].id, .PartNum = e.PartNum, .Filename = e.Filename}, .size = e.Size});
    }
  }
  return out;
}

// Works through the extras in order and skips whatever cannot be fetched, does not fit or is there
// already. A skipped extra never fails the send.
ResolvedExtras ResolveForwardExtraAttachments(const std::vector<ForwardExtra>& extras, int64_t max_message_bytes,
                                              int64_t size_so_far, const std::vector<smtp::Attachment>& existing,
                                              const ExtraFetcher& fetch) {
  ResolvedExtras out;
  if (extras.empty()) return out;
  // A maximum of zero or less means that none is known, and the fixed value applies.
  int64_t limit = max_message_bytes > 0 ? max_message_bytes : 26214400;
  // SHA-256 -> content id of an inline copy, or "" when only a regular
  // file has those bytes.
  std::unordered_map<std::string, std::string> content;
  // An inline id replaces the "" of a regular file but not an earlier inline id, so the first
  // inline copy stays the one that others are pointed to.
  auto remember = [&](const std::string& hash, const smtp::Attachment& a) {
    auto it = content.find(hash);
    std::string cid = BareContentID(a.ContentID);
    if (a.Inline && !cid.empty()) {
      if (it == content.end() || it->second.empty()) content[hash] = cid;
    } else if (it == content.end()) {
      content[hash] = "";
    }
  };
  for (const auto& a : existing) remember(Sha256Hex(a.Content), a);
  // Two limits apply: the raw bytes carried, and the whole message with those bytes in their
  // encoded size. With size_so_far at 0 and a limit of 26,214,400, the second one allows up to
  // 19,660,800 raw bytes.
  auto over = [&](int64_t total) { return total > kMaxCarriedBytes || size_so_far + Encoded(total) > limit; };
  int64_t total = 0;
  for (const ForwardExtra& x : extras) {
    const std::string& name = x.ref.Filename;
    const std::string& source = x.ref.SourceEmailID;
    // A recorded size of zero or less says nothing, so such a part is fetched and judged by its
    // real length further down.
    if (x.size > 0 && over(total + x.size)) {
      Logf("send: forward: skip attachment %s of %s: over the size budget (not fetched)", Quote(name).c_str(),
           source.c_str());
      // Goes on instead of stopping, as a smaller extra later in the list may still fit.
      continue;
    }
    auto fetched = fetch ? fetch(x.ref) : Result<std::vector<smtp::Attachment>>(Fail(Error::New("no fetcher")));
    // Anything but exactly one result leaves open which part was meant, so it is skipped.
    if (!fetched || fetched->size() != 1) {
      std::string why = !fetched ? fetched.error().Message() : "resolved to " + std::to_string(fetched->size());
      Logf("send: forward: skip attachment %s of %s: %s", Quote(name).c_str(), source.c_str(), why.c_str());
      continue;
    }
    smtp::Attachment& a = (*fetched)[0];
    std::string hash = Sha256Hex(a.Content);
    if (auto it = content.find(hash); it != content.end()) {
      // A regular file is dropped if its bytes are present in any form, inline or not.
      if (!a.Inline) continue;  // the same file is attached already
      std::string key = CIDKey(a.ContentID);
      if (!it->second.empty()) {
        // If "ks1.logo" has the same bytes as the inline "logo", the image is not added again and
        // the map tells the caller to point "ks1.logo" at "logo". Equal keys need no entry.
        if (CIDKey(it->second) != key) out.renames[key] = it->second;
        continue;  // the inline copy already there serves this reference too
      }
      // Only a regular file has these bytes: the image still goes inline.
    }
    int64_t len = static_cast<int64_t>(a.Content.size());
    if (over(total + len)) {
      Logf("send: forward: skip attachment %s of %s: over the size budget", Quote(name).c_str(), source.c_str());
      continue;
    }
    // Has to come before the move below, because it reads the attachment's content id and inline
    // flag.
    remember(hash, a);
    total += len;
    out.attachments.push_back(std::move(a));
    // Added together with the attachment, so refs[i] always describes attachments[i].
    out.refs.push_back(x.ref);
  }
  return out;
}

}  // namespace kestiva::services::compose
