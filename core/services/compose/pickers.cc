/*
 * Asks the given picker for paths under a fixed title and hands them to the attachment or image
 * reader, prefixing errors with the action that failed.
 */
#include "core/services/compose/pickers.h"

#include "core/services/compose/attachments.h"
#include "core/services/compose/data_images.h"

namespace kestiva::services::compose {

Result<std::vector<PickedFile>> PickAttachmentFiles(const PickFiles& picker) {
  // Calling an empty std::function throws, so this check has to come first.
  if (!picker) return Fail(Wrap("pick attachments", Error::New("no file picker")));
  auto paths = picker("Attach files");
  if (!paths) return Fail(Wrap("pick attachments", paths.error()));
  return StatPickedFiles(*paths);
}

Result<std::vector<std::string>> PickComposeImages(const PickFiles& picker) {
  if (!picker) return Fail(Error::New("pick images: no file picker"));
  auto paths = picker("Insert images");
  if (!paths) return Fail(Wrap("pick images", paths.error()));
  return ComposeImagesFromPaths(*paths);
}

}  // namespace kestiva::services::compose
