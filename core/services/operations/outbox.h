// Outbox message files: the raw RFC 5322 bytes of a queued send, one file
// per raw reference in the data directory's "outbox" folder, named after
// the reference's last path element plus ".eml" (so no reference can reach
// outside the folder).
//
// A file is written under a temporary name, flushed to disk and renamed
// into place, and the caller inserts the operation row that names it only
// afterwards: a crash leaves either no file (and no row) or a whole one,
// never a torn message that a later send would deliver.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::services::operations {

class Outbox {
 public:
  // `data_dir` resolves the application data directory; its error is
  // returned unchanged by every call that needs the folder.
  explicit Outbox(std::function<Result<std::string>()> data_dir);
  // A fixed data directory.
  static Outbox InDir(std::string data_dir);

  // The folder, created with mode 0700 when missing ("create outbox dir: …").
  Result<std::string> outboxDir() const;
  // The file a reference maps to (no folder is created).
  Result<std::string> PathFor(std::string_view raw_ref) const;
  // Writes the whole message durably (mode 0600), replacing any older file
  // of the reference.
  Error saveOutboxRaw(std::string_view raw_ref, std::string_view raw) const;
  // The whole file; a missing file is an error.
  Result<std::string> loadOutboxRaw(std::string_view raw_ref) const;
  // Removes the file; every failure, a missing file included, is ignored.
  void deleteOutboxRaw(std::string_view raw_ref) const;

 private:
  std::function<Result<std::string>()> data_dir_;
};

}  // namespace kestiva::services::operations
