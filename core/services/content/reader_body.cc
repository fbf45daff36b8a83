#include "core/services/content/reader_body.h"

#include <utility>

#include "core/base/text.h"
#include "core/html/dom.h"
#include "core/mailtext/markdown.h"

namespace kestiva::services::content {

const Error kErrNoSuchPart = Error::New("reader body: the message has no such part");

namespace {

// Where each part of `text` ends, each at most `part_bytes` long: after the
// last line break in the part's second half, so that lines stay whole (a CR
// LF stays together, the LF ending the part); in a line longer than that,
// at the part's size on a character boundary, moved back off an LF's CR.
std::vector<size_t> TextPartEnds(std::string_view text, size_t part_bytes) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (text.size() - at > part_bytes) {
    size_t end = text.rfind('\n', at + part_bytes - 1);
    if (end == std::string_view::npos || end < at + part_bytes / 2) {
      end = at + CutUTF8(text.substr(at), part_bytes).size();
      if (text[end - 1] == '\r' && text[end] == '\n') --end;
    } else {
      ++end;
    }
    ends.push_back(end);
    at = end;
  }
  ends.push_back(text.size());
  return ends;
}

}  // namespace

ReaderBody ReaderBodies::ForReader(const std::string& id, EmailBody body) {
  ReaderBody out;
  if (!body.HTML.empty()) {
    bool shown = body.HTML.size() <= kWholeBytes;
    if (!shown) {
      const html::DocumentCut first = html::CutDocument(body.HTML, part_bytes_, 1);
      const html::PieceBounds& bounds = first.pieces.front();
      const bool too_long = bounds.end - bounds.begin > kLongestFirstPart;
      // Nothing to cut it at, and not too long as it is.
      shown = first.complete && !too_long;
      auto part = shown || too_long ? Result<std::string>(Fail(html::kErrTooDeep))
                                    : html::RenderPiece(body.HTML, first, 0);
      if (part) {
        auto whole = std::make_shared<const std::string>(std::move(body.HTML));
        out.HTMLBytes = whole->size();
        body.HTML = std::move(*part);
        Keep({id, std::move(whole), false, nullptr, nullptr});
        // The reader shows the HTML; the text goes along as far as the
        // part does.
        body.Plain = std::string(CutUTF8(body.Plain, part_bytes_));
        out.Body = std::move(body);
        return out;
      }
    }
    if (shown) {
      // The text beside it is not shown either: a text of megabytes goes
      // as far as a part does.
      if (body.Plain.size() > kWholeBytes) body.Plain = std::string(CutUTF8(body.Plain, part_bytes_));
      out.Body = std::move(body);
      return out;
    }
    // Markup that cannot be shown a part at a time is shown as what it
    // says.
    if (body.Plain.empty()) body.Plain = mailtext::FromHTML(body.HTML);
    body.HTML.clear();
  }
  // The reader shows the text.
  if (body.Plain.size() <= kWholeBytes) {
    out.Body = std::move(body);
    return out;
  }
  auto ends = std::make_shared<const std::vector<size_t>>(TextPartEnds(body.Plain, part_bytes_));
  auto whole = std::make_shared<const std::string>(std::move(body.Plain));
  out.TextBytes = whole->size();
  out.Body = std::move(body);
  out.Body.Plain = whole->substr(0, ends->front());
  Keep({id, std::move(whole), true, nullptr, std::move(ends)});
  return out;
}

Result<ReaderPart> ReaderBodies::Part(const std::string& id, size_t index) {
  if (!load_) return Fail(Error::New("reader bodies: no way to read a body again"));
  return Part(id, index, load_);
}

Result<ReaderPart> ReaderBodies::Part(const std::string& id, size_t index, const Loader& load) {
  const auto kept = [&] {
    std::lock_guard lk(mu_);
    for (const Kept& x : kept_) {
      if (x.id == id) return x;
    }
    return Kept{};
  };
  Kept k = kept();
  if (!k.whole) {
    auto body = load(id);
    if (!body) return Fail(body.error());
    // What the reader shows of it is decided again, as at the open.
    ReaderBody shown = ForReader(id, std::move(*body));
    k = kept();
    if (!k.whole) {
      // Within the bound: the body is its only part.
      if (index > 0) return Fail(Wrap("part " + std::to_string(index + 1) + " of 1", kErrNoSuchPart));
      ReaderPart only;
      only.IsText = shown.Body.HTML.empty();
      only.HTML = std::move(shown.Body.HTML);
      if (only.IsText) only.Text = std::move(shown.Body.Plain);
      only.Parts = 1;
      return only;
    }
  }
  if (!k.text && !k.cut) {
    k.cut = std::make_shared<const html::DocumentCut>(html::CutDocument(*k.whole, part_bytes_));
    Keep(k);
  }
  const size_t parts = k.text ? k.ends->size() : k.cut->pieces.size();
  if (index >= parts) {
    return Fail(Wrap("part " + std::to_string(index + 1) + " of " + std::to_string(parts), kErrNoSuchPart));
  }
  ReaderPart out;
  out.Parts = parts;
  if (k.text) {
    out.IsText = true;
    const size_t begin = index == 0 ? 0 : (*k.ends)[index - 1];
    out.Text = k.whole->substr(begin, (*k.ends)[index] - begin);
    return out;
  }
  auto part = html::RenderPiece(*k.whole, *k.cut, index);
  if (!part) return Fail(part.error());
  out.HTML = std::move(*part);
  return out;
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
