#include "core/mcp/sse.h"

#include <utility>

namespace kestiva::mcp {

SSEReader::SSEReader(OnEvent on_event, size_t max_bytes) : on_event_(std::move(on_event)), max_bytes_(max_bytes) {}

bool SSEReader::Feed(std::string_view bytes) {
  if (stopped_ || cut_ || finished_) return false;
  if (bytes.size() > max_bytes_ - seen_) {
    bytes = bytes.substr(0, max_bytes_ - seen_);
    cut_ = true;
  }
  seen_ += bytes.size();
  // Whole lines straight from the input; only a line split across chunks
  // is copied into partial_.
  while (!bytes.empty() && !stopped_) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      Line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line);
    }
    bytes.remove_prefix(nl + 1);
  }
  if (cut_ && !stopped_) Finish();
  return !stopped_ && !cut_;
}

void SSEReader::Finish() {
  if (finished_ || stopped_) return;
  finished_ = true;
  // A last line without its line feed still counts; then the event under
  // way is evaluated as if an empty line had closed it.
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    Line(line);
  }
  if (!stopped_) Dispatch();
}

void SSEReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    Dispatch();
    return;
  }
  if (line.front() == ':') return;
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (have_data_) data_ += '\n';
    data_.append(line);
    have_data_ = true;
  }
}

void SSEReader::Dispatch() {
  if (!have_data_) return;
  std::string data = std::move(data_);
  data_.clear();
  have_data_ = false;
  if (on_event_(data)) stopped_ = true;
}

}  // namespace kestiva::mcp
