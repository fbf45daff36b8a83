// Where the page's files come from: the GResource bundle compiled into the
// program, or a directory during development and tests.
#include <gio/gio.h>

#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "desktop/internal/shell/app.h"

namespace kestiva::shell {
namespace {

// "/" is the index page; a path that would climb out of the root, or that
// names a hidden file, matches nothing.
std::optional<std::string> CleanAssetPath(std::string path) {
  // Query and fragment go first, so the checks below see the bare path: "app.js?v=2" becomes
  // "/app.js", and "/docs/" becomes "/docs/index.html".
  if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view seg(path.data() + i, j - i);
    // The leading dot covers ".", ".." and hidden names alike; an empty segment comes from a
    // doubled slash. A NUL is refused because the resource lookup takes a C string, which would
    // end there and name another file than the one checked.
    if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    i = j + 1;
  }
  return path;
}

}  // namespace

// Compares whole suffixes, dot included and case ignored, so "A.MJS" matches ".mjs" and not ".js",
// and "app.js.map" is JSON. An unlisted or missing extension falls back to plain bytes.
std::string ContentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".ttf", "font/ttf"},                    {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string lower = ToLowerASCII(path);
  for (const auto& [ext, type] : kTypes) {
    std::string_view e(ext);
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

// The cleaned path starts with a slash, so prefix must not end in one.
AssetSource ResourceAssets(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& raw) -> Result<Asset> {
    auto path = CleanAssetPath(raw);
    if (!path) return Fail(kErrNotFound);
    std::string full = prefix + *path;
    GError* err = nullptr;
    GBytes* bytes = g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
    if (!bytes) {
      g_error_free(err);
      return Fail(kErrNotFound);
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The content is copied before the bytes are released. An empty resource gives a null data
    // pointer, which std::string must not be built from.
    Asset a{200, ContentTypeFor(*path), std::string(data ? data : "", size), {}};
    g_bytes_unref(bytes);
    return a;
  };
}

// Reads the file anew for each request, so an edit shows at the next one. A file that cannot be
// opened counts as not found.
AssetSource DirectoryAssets(std::string dir) {
  return [dir = std::move(dir)](const std::string& raw) -> Result<Asset> {
    auto path = CleanAssetPath(raw);
    if (!path) return Fail(kErrNotFound);
    std::ifstream in(dir + *path, std::ios::binary);
    if (!in) return Fail(kErrNotFound);
    std::ostringstream body;
    body << in.rdbuf();
    return Asset{200, ContentTypeFor(*path), body.str(), {}};
  };
}

}  // namespace kestiva::shell
