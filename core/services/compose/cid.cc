// The rewriting walks copy the input token by token so that everything but
// the rewritten img tags reaches the recipient byte for byte.
#include "core/services/compose/cid.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/text.h"
#include "core/html/tokenizer.h"

namespace kestiva::services::compose {

// The order of steps decides the result. The prefix is looked for once, before the brackets, so
// "cid: <a>" gives "a" but "<cid:a>" gives "cid:a".
std::string BareContentID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  if (s.size() >= 4 && EqualFoldASCII(s.substr(0, 4), "cid:")) s = TrimSpace(s.substr(4));
  // Each bracket is removed on its own, so an unpaired one goes too: "<a" gives "a".
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // These are dropped anywhere in the id, not only at its ends: "a\r\nb" becomes "ab".
    if (c != '\0' && c != '\r' && c != '\n') out += c;
  }
  // Removing the brackets can expose blanks, as in "< a >", hence the last trim.
  return std::string(TrimSpace(out));
}

std::string CIDKey(std::string_view id) { return ToLowerASCII(BareContentID(id)); }

namespace {

// The first src attribute of an img tag when it is a cid reference.
html::Attribute* CIDSource(html::Token& tok) {
  if (tok.data != "img") return nullptr;
  // The result points into tok.attrs, so the caller can change the value and render the same
  // token; it is valid only as long as tok is. The first src decides, and later ones are not
  // looked at.
  for (html::Attribute& a : tok.attrs) {
    if (a.key != "src") continue;
    std::string_view v = TrimSpace(a.value);
    if (v.size() >= 4 && EqualFoldASCII(v.substr(0, 4), "cid:")) return &a;
    return nullptr;
  }
  return nullptr;
}

// A cheap test that spares most html the tokenizer. A match outside a tag, such as "acid:" in
// text, costs a walk but changes nothing.
bool ContainsCID(std::string_view html) {
  for (size_t at = html.find(':'); at != std::string_view::npos; at = html.find(':', at + 1)) {
    // The check on `at` comes first because at - 3 is unsigned and would wrap around for a colon
    // among the first three bytes.
    if (at >= 3 && EqualFoldASCII(html.substr(at - 3, 3), "cid")) return true;
  }
  return false;
}

}  // namespace

std::string MapCIDImageSrc(std::string_view html, const std::function<CIDReplacement(const std::string&)>& replace) {
  if (!ContainsCID(html)) return std::string(html);
  std::string out;
  out.reserve(html.size());
  html::Tokenizer z(html);
  size_t copied = 0;  // tokens are copied in runs; only rewritten tags break a run
  size_t tokens_end = 0;
  for (html::TokenType t; (t = z.Next()) != html::TokenType::kEnd;) {
    // Marks the end of the last whole token, where the copy after the loop stops.
    tokens_end = z.Offset() + z.Raw().size();
    if (t != html::TokenType::kStartTag && t != html::TokenType::kSelfClosingTag) continue;
    html::Token tok = z.token();
    html::Attribute* src = CIDSource(tok);
    if (!src) continue;
    CIDReplacement r = replace(BareContentID(src->value));
    // Nothing is written and `copied` stays put, so the tag goes out unchanged with the run around
    // it.
    if (r.keep && r.src.empty()) continue;
    // Writes the pending run up to the tag, then moves `copied` past the tag, which alone drops
    // it. For "a<img src='cid:gone'>b" this writes "a", sets `copied` to 21, and the final copy
    // adds "b".
    out.append(html.substr(copied, z.Offset() - copied));
    copied = z.Offset() + z.Raw().size();
    if (!r.keep) continue;
    src->value = std::move(r.src);
    out += html::RenderToken(tok);
  }
  // A tag cut off by the end of the input is no token: its bytes are
  // dropped, as a browser would never show them.
  out.append(html.substr(copied, tokens_end - std::min(copied, tokens_end)));
  return out;
}

std::string MapCIDImages(std::string_view html, const std::function<CIDMapping(const std::string&)>& map) {
  return MapCIDImageSrc(html, [&](const std::string& found) -> CIDReplacement {
    CIDMapping m = map(found);
    if (!m.keep) return {.src = "", .keep = false};
    // An empty or identical id counts as no change, which avoids re-serialising the tag. The
    // comparison is by exact case, so "Logo" to "logo" is a rewrite.
    if (!m.id.empty() && m.id != found) return {.src = "cid:" + m.id, .keep = true};
    return {};
  });
}

std::unordered_set<std::string> HTMLCIDRefs(std::string_view html) {
  std::unordered_set<std::string> refs;
  // Uses the walk only for its calls: the default answer keeps each image, and the returned html
  // is discarded. The ids arrive bare, so lower case is enough to make them keys.
  MapCIDImages(html, [&](const std::string& id) -> CIDMapping {
    std::string key = ToLowerASCII(id);
    if (!key.empty()) refs.insert(std::move(key));
    return {};
  });
  return refs;
}

std::vector<mailheader::AttachmentInfo> InlinePartsFor(std::string_view html,
                                                       const std::vector<mailheader::AttachmentInfo>& entries) {
  std::vector<mailheader::AttachmentInfo> out;
  if (entries.empty() || TrimSpace(html).empty()) return out;
  auto refs = HTMLCIDRefs(html);
  if (refs.empty()) return out;
  std::unordered_set<std::string> taken;
  for (const auto& e : entries) {
    std::string key = CIDKey(e.ContentID);
    // Must come before the key is marked as taken; otherwise an entry without a part number would
    // block a later usable one with the same key.
    if (key.empty() || TrimSpace(e.PartNum).empty() || !refs.contains(key)) continue;
    if (!taken.insert(key).second) continue;
    out.push_back(e);
  }
  return out;
}

bool HasContentIDs(const std::vector<mailheader::AttachmentInfo>& entries) {
  for (const auto& e : entries) {
    if (!TrimSpace(e.ContentID).empty()) return true;
  }
  return false;
}

std::string FinalizeForwardCIDs(std::string_view html, const std::vector<InlineCarried>& carried,
                                const RenameMap& renames, bool keep_unresolved) {
  if (TrimSpace(html).empty()) return std::string(html);
  std::unordered_map<std::string, std::string> present;
  for (const auto& c : carried) {
    std::string key = CIDKey(c.cid);
    // Parts that are not inline are left out, so a reference to one counts as unresolved. For a
    // repeated key the last part's spelling is kept.
    if (c.inline_part && !key.empty()) present[key] = c.cid;
  }
  return MapCIDImages(html, [&](const std::string& found) -> CIDMapping {
    std::string own = ToLowerASCII(found);
    std::string target = own;
    // Looked up by lower-case key, so the keys of `renames` must be in that form. A rename is
    // followed once, not chained.
    if (auto r = renames.find(own); r != renames.end()) target = CIDKey(r->second);
    auto p = present.find(target);
    if (p == present.end()) return {.id = "", .keep = keep_unresolved};
    // The reference already matches a part by key, so it stays as written even if its case
    // differs.
    if (target == own) return {};
    return {.id = BareContentID(p->second), .keep = true};
  });
}

std::vector<SendAttachmentRef> AnnotateInlineRefs(
    const std::vector<SendAttachmentRef>& refs, std::string_view html,
    const std::function<std::vector<mailheader::AttachmentInfo>(const std::string& email_id)>& source_entries) {
  if (refs.empty()) return refs;
  auto shown = HTMLCIDRefs(html);
  std::unordered_map<std::string, std::vector<mailheader::AttachmentInfo>> entries_by_message;
  std::vector<SendAttachmentRef> out;
  out.reserve(refs.size());
  for (const SendAttachmentRef& in : refs) {
    SendAttachmentRef r = in;
    std::string bare = BareContentID(r.ContentID);
    if (bare.empty() && !r.SourceEmailID.empty() && !r.PartNum.empty() && source_entries) {
      // The map slot is made before the read, so a message that yields no entries is not read
      // again for its next reference.
      auto [it, fresh] = entries_by_message.try_emplace(r.SourceEmailID);
      if (fresh) it->second = source_entries(r.SourceEmailID);
      for (const auto& e : it->second) {
        if (e.PartNum == r.PartNum) {
          bare = BareContentID(e.ContentID);
          break;
        }
      }
    }
    r.ContentID = bare;
    // The incoming Inline flag is overwritten either way; only the html decides.
    r.Inline = !bare.empty() && shown.contains(ToLowerASCII(bare));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kestiva::services::compose
