#include "core/services/content/reader_body.h"

#include <utility>

#include "core/base/text.h"
#include "core/html/dom.h"
#include "core/mailtext/markdown.h"

namespace kestiva::services::content {

const Error kErrNoSuchPart = Error::New("reader body: the message has no such part");

ReaderBody ReaderBodies::ForReader(const std::string& id, EmailBody body) {
  ReaderBody out;
  if (body.HTML.size() <= kWholeBytes) {
    out.Body = std::move(body);
    return out;
  }
  const html::DocumentCut first = html::CutDocument(body.HTML, part_bytes_, 1);
  const html::PieceBounds& bounds = first.pieces.front();
  const bool too_long = bounds.end - bounds.begin > kLongestFirstPart;
  if (first.complete && !too_long) {  // nothing to cut it at, and not too long as it is
    out.Body = std::move(body);
    return out;
  }
  auto part = too_long ? Result<std::string>(Fail(html::kErrTooDeep)) : html::RenderPiece(body.HTML, first, 0);
  if (!part) {
    // Markup that cannot be shown a part at a time is shown as what it
    // says.
    if (body.Plain.empty()) body.Plain = mailtext::FromHTML(body.HTML);
    body.HTML.clear();
    out.Body = std::move(body);
    return out;
  }
  auto whole = std::make_shared<const std::string>(std::move(body.HTML));
  out.HTMLBytes = whole->size();
  out.Body = std::move(body);
  out.Body.HTML = std::move(*part);
  // The reader shows the HTML; the text goes along as far as the part does.
  out.Body.Plain = std::string(CutUTF8(out.Body.Plain, part_bytes_));
  Keep({id, std::move(whole), nullptr});
  return out;
}

Result<HTMLPart> ReaderBodies::Part(const std::string& id, size_t index) {
  if (!load_) return Fail(Error::New("reader bodies: no way to read a body again"));
  return Part(id, index, load_);
}

Result<HTMLPart> ReaderBodies::Part(const std::string& id, size_t index, const Loader& load) {
  Kept k;
  {
    std::lock_guard lk(mu_);
    for (const Kept& x : kept_) {
      if (x.id == id) k = x;
    }
  }
  if (!k.html) {
    auto body = load(id);
    if (!body) return Fail(body.error());
    k = {id, std::make_shared<const std::string>(std::move(body->HTML)), nullptr};
  }
  if (!k.cut) {
    k.cut = std::make_shared<const html::DocumentCut>(html::CutDocument(*k.html, part_bytes_));
    Keep(k);
  }
  const size_t parts = k.cut->pieces.size();
  if (index >= parts) {
    return Fail(Wrap("part " + std::to_string(index + 1) + " of " + std::to_string(parts), kErrNoSuchPart));
  }
  auto part = html::RenderPiece(*k.html, *k.cut, index);
  if (!part) return Fail(part.error());
  return HTMLPart{std::move(*part), parts};
}

void ReaderBodies::Keep(Kept k) {
  std::lock_guard lk(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->id == k.id) {
      kept_.erase(it);
      break;
    }
  }
  kept_.push_front(std::move(k));
  if (kept_.size() > kKept) kept_.pop_back();
}

}  // namespace kestiva::services::content
