// A message's body as the reader is given it.
//
// A body far larger than mail usually is (a report of 20 MB of HTML, a
// table of a hundred thousand rows, a log of 30 MB of text) costs the
// window seconds per layout, the web process gigabytes, and every crossing
// of the bridge a copy of the whole. The reader gets what it shows a part
// at a time instead: the first part with the open, the others one by one
// when the user asks for the whole message. HTML parts are cut at element
// boundaries and each is a document of its own (html::CutDocument), which
// the reader puts through its sanitiser as it does any message; text parts
// end after a line break where one is near, else inside the line, always
// on a character boundary and never between a CR and its LF. Bodies within
// the bound go as they are. What is stored, synced and quoted is always the
// whole body: only the reader's copy is cut.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/html/pieces.h"
#include "core/services/content/content_service.h"

namespace kestiva::services::content {

// A part past the last of the message's HTML was asked for.
extern const Error kErrNoSuchPart;

struct ReaderBody {
  // The body, what the reader shows of it (its HTML, or its text when it
  // has no HTML the reader shows) cut to the first part when it is larger
  // than the bound; the text beside shown HTML goes as far as a part does.
  EmailBody Body;
  // The size in bytes of the whole HTML when Body holds only its first
  // part; 0 when Body's HTML is whole.
  size_t HTMLBytes = 0;
  // The size in bytes of the whole text when the reader shows text (Body
  // has no HTML) and Body holds only its first part; 0 otherwise.
  size_t TextBytes = 0;
};

// One part of what the reader shows of a body given in parts: a document
// of HTML, or a stretch of the text.
struct ReaderPart {
  bool IsText = false;
  std::string HTML;  // an HTML body's part
  std::string Text;  // a text body's part
  size_t Parts = 0;  // how many parts the whole has
};

class ReaderBodies {
 public:
  // HTML or text longer than this goes to the reader in parts of about
  // kPartBytes (or the part size given).
  static constexpr size_t kWholeBytes = 192 * 1024;
  static constexpr size_t kPartBytes = 64 * 1024;
  // A first part longer than this (what comes first cannot be cut, as a
  // style sheet or a drawing of megabytes) is not shown as HTML at all.
  static constexpr size_t kLongestFirstPart = 512 * 1024;
  // Messages whose whole HTML is kept for the parts still to come.
  static constexpr size_t kKept = 2;

  // Reads a message's whole body again when what the reader shows of it is
  // no longer kept (it is asked for a part later than the open, or other
  // messages were opened in between).
  using Loader = std::function<Result<EmailBody>(const std::string& id)>;

  // `load` serves Part(id, index); without it, each Part call names its
  // own. The parts are cut at about `part_bytes` (a reader that lays a part
  // out more slowly, as a phone does, asks for smaller ones).
  explicit ReaderBodies(Loader load = nullptr, size_t part_bytes = kPartBytes)
      : load_(std::move(load)), part_bytes_(part_bytes) {}

  // The body of message `id` as the reader shows it. A body whose first
  // part cannot be shown (nesting too deep to parse, or longer than
  // kLongestFirstPart) is given as its text: the plain alternative, else
  // the HTML's own text.
  ReaderBody ForReader(const std::string& id, EmailBody body);

  // Part `index` of what the reader shows of message `id`, its HTML or its
  // text (0 is the part ForReader gave); fails with kErrNoSuchPart when the
  // message has no such part (a body within the bound has none), and with
  // the loader's error when its body cannot be read again.
  Result<ReaderPart> Part(const std::string& id, size_t index);
  Result<ReaderPart> Part(const std::string& id, size_t index, const Loader& load);

 private:
  struct Kept {
    std::string id;
    // The whole HTML or the whole text the reader shows.
    std::shared_ptr<const std::string> whole;
    bool text = false;
    // The HTML's whole cut, made when the first later part is asked for.
    std::shared_ptr<const html::DocumentCut> cut;
    // Where each of the text's parts ends.
    std::shared_ptr<const std::vector<size_t>> ends;
  };

  void Keep(Kept k);

  Loader load_;
  const size_t part_bytes_;
  std::mutex mu_;         // guards kept_
  std::deque<Kept> kept_;  // the newest first
};

}  // namespace kestiva::services::content
