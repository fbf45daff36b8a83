// An incremental reader of a server-sent event stream, as MCP servers
// answer a POST: bytes go in as they arrive, and the data of each finished
// event comes out. Only "data:" lines matter; comments, event names, ids
// and retry hints are passed over.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::mcp {

class SSEReader {
 public:
  // Called with the data of each event (its data lines joined with "\n").
  // Returning true stops the reader: later input is ignored.
  using OnEvent = std::function<bool(std::string_view data)>;

  // max_bytes: the whole stream is cut there; bytes past it are never seen,
  // and the stream counts as ended at the cut.
  SSEReader(OnEvent on_event, size_t max_bytes);

  // Feeds the next bytes. Returns false once the reader has stopped (an
  // event handler said so) or the cut was reached; later calls do nothing.
  bool Feed(std::string_view bytes);
  // The end of the stream: evaluates data still pending (an event that was
  // not closed by an empty line), once.
  void Finish();

  bool stopped() const { return stopped_; }
  bool cut() const { return cut_; }

 private:
  void Line(std::string_view line);
  void Dispatch();

  OnEvent on_event_;
  size_t max_bytes_;
  size_t seen_ = 0;
  std::string partial_;  // the bytes of an unfinished line
  std::string data_;     // data of the event under way
  bool have_data_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  bool finished_ = false;
};

}  // namespace kestiva::mcp
