#include "core/services/content/remote_images.h"

#include <re2/re2.h>

#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/encryption/base64.h"
#include "core/html/entities.h"

namespace kestiva::services::content {

namespace {

bool IsRemote(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.size() >= p.size() && EqualFoldASCII(url.substr(0, p.size()), p); };
  return starts("http://") || starts("https://") || url.substr(0, 2) == "//";
}

}  // namespace

std::vector<std::string> RemoteImageURLs(std::string_view html) {
  static const RE2 kAttr(R"((?i)\b(?:src|background|poster)\s*=\s*["']?\s*((?:https?:)?//[^"'\s>]+))");
  static const RE2 kSrcset(R"((?i)\bsrcset\s*=\s*["']([^"']*)["'])");
  static const RE2 kCSS(R"((?i)url\(\s*["']?\s*((?:https?:)?//[^"')\s]+))");
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string url = html::UnescapeString(TrimSpace(raw), true);
    if (!IsRemote(url) || !seen.insert(url).second) return;
    out.push_back(std::move(url));
  };
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece piece;
  while (RE2::FindAndConsume(&in, kAttr, &piece)) add(std::string_view(piece.data(), piece.size()));
  in = re2::StringPiece(html.data(), html.size());
  while (RE2::FindAndConsume(&in, kSrcset, &piece)) {
    std::string_view m(piece.data(), piece.size());
    std::string_view rest = m;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view candidate = TrimSpace(rest.substr(0, comma));
      add(candidate.substr(0, candidate.find_first_of(" \t\r\n")));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  in = re2::StringPiece(html.data(), html.size());
  while (RE2::FindAndConsume(&in, kCSS, &piece)) add(std::string_view(piece.data(), piece.size()));
  return out;
}

std::string SniffRasterImage(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (starts("BM") && b.size() >= 26) return "bmp";
  return "";
}

Result<std::vector<RemoteImage>> FetchRemoteImagesOnce(const Context& ctx, db::Database& db,
                                                       const net::Client& client, const std::string& email_id) {
  auto html = db::GetEmailBodyHTML(db, email_id);
  if (!html) return Fail(Wrap("remote images: read body", html.error()));
  std::vector<RemoteImage> out;
  if (!*html || (*html)->empty()) return out;
  std::vector<std::string> urls = RemoteImageURLs(**html);
  if (urls.size() > kMaxRemoteImages) urls.resize(kMaxRemoteImages);
  net::ClientOptions opts = client.options();
  opts.max_body_bytes = kMaxRemoteImageBytes;
  opts.timeout = std::chrono::seconds(15);
  net::Client capped(opts);
  size_t total = 0;
  for (const auto& url : urls) {
    if (ctx.Done()) break;
    const std::string fetch = url.substr(0, 2) == "//" ? "https:" + url : url;
    auto resp = capped.Get(ctx, fetch);
    if (!resp) {
      Debugf("remote images: %s: %s", RedactURL(fetch).c_str(), resp.error().Message().c_str());
      continue;
    }
    if (resp->status != 200) continue;
    std::string kind = SniffRasterImage(resp->body);
    if (kind.empty() || total + resp->body.size() > kMaxRemoteImagesTotalBytes) continue;
    total += resp->body.size();
    out.push_back({url, "data:image/" + kind + ";base64," + encryption::Base64Encode(resp->body)});
  }
  return out;
}

}  // namespace kestiva::services::content
