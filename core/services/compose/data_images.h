// Compose pictures: the editor holds pasted and inserted pictures as
// data URLs inside its HTML; before a message goes out each becomes a real
// inline part. Its bytes are stored once, by content, in the image store
// of the data directory, the img source becomes a "cid:" reference, and an
// inline attachment reference to the stored file joins the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/services/compose/records.h"

namespace kestiva::services::compose {

// Bounds: a decoded picture; a file read into the editor.
inline constexpr int64_t kMaxInlineImageBytes = 15728640;
inline constexpr int64_t kMaxComposeImageFileBytes = 41943040;
// Stored pictures untouched for longer than this are pruned.
inline constexpr std::chrono::seconds kInlineImageMaxAge{2592000};

struct DataImage {
  std::string media_type;  // "image/jpg" reported as "image/jpeg"
  std::string bytes;
};

// The picture of an accepted data URL: base64, of a type in the image
// table (png, jpeg, jpg, gif, webp, bmp), 1 to kMaxInlineImageBytes bytes.
std::optional<DataImage> ParseImageDataURL(std::string_view text);

// The store's directory below `app_data_dir`, created 0700 when missing.
Result<std::string> InlineImageDir(const std::string& app_data_dir);

// Removes the store's files whose modification time is more than 30 days
// before `now`; errors are ignored.
void PruneInlineImages(const std::string& dir, TimePoint now);

struct InlinedHTML {
  std::string html;
  std::vector<SendAttachmentRef> refs;  // new references, in order of first appearance
};

// Stores every accepted data-URL picture of `html` in `store_dir` and
// points its img at the new content id. Pictures that are not accepted or
// cannot be stored stay data URLs. Prunes the store first.
InlinedHTML InlineDataImages(std::string_view html, const std::string& store_dir, TimePoint now);

// The send pipeline's entry: the html and references unchanged unless the
// html holds data-URL pictures, else the rewritten html and the input
// references followed by the new ones. `store_dir` is called only when
// needed; its failure leaves everything unchanged (and is logged).
void WithInlineDataImages(std::string& html, std::vector<SendAttachmentRef>& refs,
                          const std::function<Result<std::string>()>& store_dir, TimePoint now);

// A local image file as a data URL for the editor.
Result<std::string> ReadComposeImage(std::string_view path);

// The data URLs of the readable pictures among `paths`, in order.
std::vector<std::string> ComposeImagesFromPaths(const std::vector<std::string>& paths);

}  // namespace kestiva::services::compose
