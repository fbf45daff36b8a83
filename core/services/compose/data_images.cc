// Pictures are stored by content: two sends of the same picture share one
// file, and a file is written under a temporary name and renamed into
// place, so a concurrent send never reads half a picture. Every send
// refreshes the modification time of the files it uses, and pruning only
// takes files untouched for 30 days, so a prune cannot take a file that a
// send is about to attach.
#include "core/services/compose/data_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/html/tokenizer.h"
#include "core/services/compose/attachments.h"
#include "core/services/compose/forward_extras.h"

namespace kestiva::services::compose {
namespace {

struct ImageType {
  std::string_view media_type, extension;
};
// The one list of accepted types, for data URLs as well as for files read into the editor. Both
// JPEG spellings share an extension, so the spelling does not change the stored file's name.
constexpr std::array<ImageType, 6> kImageTypes = {{{"image/png", ".png"},
                                                   {"image/jpeg", ".jpg"},
                                                   {"image/jpg", ".jpg"},
                                                   {"image/gif", ".gif"},
                                                   {"image/webp", ".webp"},
                                                   {"image/bmp", ".bmp"}}};

// Compares exactly, so the caller must pass a lower-case type without parameters. The pointer
// refers to the static table and stays valid.
const ImageType* FindImageType(std::string_view media_type) {
  for (const auto& t : kImageTypes) {
    if (t.media_type == media_type) return &t;
  }
  return nullptr;
}

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
Error Errno(const std::string& what) { return Errorf("%s: %s", what.c_str(), std::strerror(errno)); }

// Writes `bytes` to `path` (mode 0600) through a temporary name, fsync and
// rename.
Error WriteFileDurably(const std::string& path, std::string_view bytes) {
  // The random suffix together with O_EXCL gives each writer its own temporary file, even when two
  // sends store the same picture at once.
  std::string tmp = path + ".tmp-" + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create " + tmp);
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take only part of the data; the loop continues from where it stopped.
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that the final name is not given to contents that
  // have yet to reach the disk.
  Error err = ok && ::fsync(fd) == 0 ? Error() : Errno("write " + tmp);
  // Closes the descriptor on failure too, but keeps the earlier error if there is one.
  if (::close(fd) != 0 && !err) err = Errno("close " + tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno("rename " + tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Standard base64 with padding, or, failing that, without.
std::optional<std::string> DecodeBase64(std::string payload) {
  if (auto d = encryption::Base64Decode(payload)) return std::move(*d);
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  // Base64 length without padding can leave a remainder of 0, 2 or 3 when divided by 4, but not 1.
  // Below, 6 characters get two "=", 7 get one and 8 get none.
  if (payload.size() % 4 == 1) return std::nullopt;
  payload.append((4 - payload.size() % 4) % 4, '=');
  if (auto d = encryption::Base64Decode(payload)) return std::move(*d);
  return std::nullopt;
}

}  // namespace

std::optional<DataImage> ParseImageDataURL(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() <= 10 || !EqualFoldASCII(s.substr(0, 11), "data:image/")) {
    return std::nullopt;
  }
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The prefix check guarantees that the comma lies beyond position 5. Only the head is lowered,
  // because the case of base64 letters carries data.
  std::string head = ToLowerASCII(s.substr(5, comma - 5));
  std::vector<std::string_view> pieces;
  for (size_t i = 0;;) {
    size_t semi = head.find(';', i);
    // The pieces are views into head, which must stay unchanged while they are used.
    pieces.push_back(std::string_view(head).substr(i, semi == std::string::npos ? std::string::npos : semi - i));
    if (semi == std::string::npos) break;
    i = semi + 1;
  }
  // "image/png;charset=x;base64" splits into three pieces: the first is the type, the last must be
  // "base64", and those between are ignored.
  if (pieces.size() < 2 || pieces.back() != "base64") return std::nullopt;
  std::string media(TrimSpace(pieces.front()));
  if (!FindImageType(media)) return std::nullopt;
  std::string_view raw = s.substr(comma + 1);
  auto is_blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  // Refused from its length before anything is copied or decoded.
  size_t significant = raw.size() - std::count_if(raw.begin(), raw.end(), is_blank);
  // At the limit, 20971520 characters stand for 15728640 bytes. The slack of 3 allows for padding
  // and rounding; the decoded size is checked exactly afterwards.
  if (static_cast<int64_t>(significant) * 3 / 4 > kMaxInlineImageBytes + 3) return std::nullopt;
  std::string payload;
  payload.reserve(significant);
  for (char c : raw) {
    if (!is_blank(c)) payload += c;
  }
  auto bytes = DecodeBase64(std::move(payload));
  if (!bytes || bytes->empty() || static_cast<int64_t>(bytes->size()) > kMaxInlineImageBytes) return std::nullopt;
  if (media == "image/jpg") media = "image/jpeg";
  return DataImage{std::move(media), std::move(*bytes)};
}

Result<std::string> InlineImageDir(const std::string& app_data_dir) {
  std::string dir = app_data_dir + "/outbox-inline";
  // mkdir creates only the last component, so app_data_dir must exist. EEXIST is also reported for
  // a plain file of that name, which is why the stat follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Wrap("create inline image dir", Errno("mkdir " + dir)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Wrap("create inline image dir", Errorf("%s is not a directory", dir.c_str())));
  }
  return dir;
}

void PruneInlineImages(const std::string& dir, TimePoint now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  auto cutoff = std::chrono::system_clock::to_time_t(now) - kInlineImageMaxAge.count();
  for (const auto& entry : it) {
    struct stat st {};
    // lstat judges a link by its own age rather than its target's. Directories are skipped and not
    // entered.
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file exactly as old as the limit stays; it must be older to go.
    if (st.st_mtime < cutoff) ::unlink(entry.path().c_str());
  }
}

InlinedHTML InlineDataImages(std::string_view html, const std::string& store_dir, TimePoint now) {
  InlinedHTML out;
  // Without the marker the html is returned byte for byte and the store is not touched or pruned.
  if (ToLowerASCII(html).find("data:image/") == std::string::npos) {
    out.html = std::string(html);
    return out;
  }
  PruneInlineImages(store_dir, now);
  std::unordered_map<std::string, std::string> cid_by_hash;
  out.html.reserve(html.size());
  html::Tokenizer z(html);
  // `copied` marks how much of the input is already in the output, `tokens_end` where the last
  // token read ends. Only rewritten img tags are rendered anew; everything between them is copied
  // verbatim.
  size_t copied = 0, tokens_end = 0;
  for (html::TokenType t; (t = z.Next()) != html::TokenType::kEnd;) {
    tokens_end = z.Offset() + z.Raw().size();
    if ((t != html::TokenType::kStartTag && t != html::TokenType::kSelfClosingTag) || z.token().data != "img") continue;
    // Works on a copy, so the changed src can be rendered while the tokenizer keeps its own token.
    html::Token tok = z.token();
    html::Attribute* src = nullptr;
    for (auto& a : tok.attrs) {
      if (a.key == "src") {
        src = &a;
        break;
      }
    }
    if (!src) continue;
    auto img = ParseImageDataURL(src->value);
    if (!img) continue;
    std::string hash = Sha256Hex(img->bytes);
    std::string cid;
    // A picture repeated in the same html reuses its content id and adds no second reference.
    if (auto it = cid_by_hash.find(hash); it != cid_by_hash.end()) {
      cid = it->second;
    } else {
      const ImageType* type = FindImageType(img->media_type);
      // The name comes from the content hash, so the same bytes of the same type lead to the same
      // file in later sends.
      std::string path = store_dir + "/" + hash.substr(0, 32) + std::string(type->extension);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (Error err = WriteFileDurably(path, img->bytes)) {
          Logf("send: inline image: write: %s", err.Message().c_str());
          // `copied` has not moved, so the tag is later copied with its data URL intact. The hash
          // is not remembered either, so a repeat of the picture tries the write again.
          continue;
        }
      } else {
        auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        // Access and modification time are both set to `now`, which restarts the file's pruning
        // age without rewriting it.
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs / 1000000000);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(secs % 1000000000);
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
      cid = "ks-img-" + hash.substr(0, 20) + "@kestiva";
      cid_by_hash.emplace(hash, cid);
      out.refs.push_back({.Path = path,
                          .Filename = "image-" + std::to_string(out.refs.size() + 1) + std::string(type->extension),
                          .ContentID = cid,
                          .Inline = true});
    }
    src->value = "cid:" + cid;
    // For "<p>a</p>" followed by a picture and "b", this copies the first 8 characters, the new
    // tag follows, and the "b" is added after the loop.
    out.html.append(html.substr(copied, z.Offset() - copied));
    out.html += html::RenderToken(tok);
    copied = tokens_end;
  }
  out.html.append(html.substr(copied, tokens_end - std::min(copied, tokens_end)));
  return out;
}

void WithInlineDataImages(std::string& html, std::vector<SendAttachmentRef>& refs,
                          const std::function<Result<std::string>()>& store_dir, TimePoint now) {
  // Tested here as well so that store_dir is not called, and no directory created, for html
  // without pictures.
  if (ToLowerASCII(html).find("data:image/") == std::string::npos) return;
  auto dir = store_dir();
  if (!dir) {
    Logf("send: inline images: %s", dir.error().Message().c_str());
    return;
  }
  InlinedHTML done = InlineDataImages(html, *dir, now);
  // No references means that no tag was rewritten, so the caller's html is kept as it is.
  if (done.refs.empty()) return;
  html = std::move(done.html);
  refs.insert(refs.end(), done.refs.begin(), done.refs.end());
}

Result<std::string> ReadComposeImage(std::string_view raw_path) {
  std::string path(TrimSpace(raw_path));
  if (path.empty()) return Fail(Error::New("compose image: empty path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrap("compose image", Errno("stat " + path)));
  // The size is checked before the file is read into memory; empty files and directories are
  // refused here too.
  if (S_ISDIR(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxComposeImageFileBytes) {
    return Fail(Error::New("compose image: not a usable image file"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Wrap("compose image", Errno("open " + path)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Wrap("compose image", Errorf("read %s", path.c_str())));
  std::string bytes = std::move(buf).str();
  // The type is taken from the bytes, so the file's extension has no say. Parameters after ";" are
  // cut because the table holds bare types.
  std::string type = SniffMIME(bytes);
  type = type.substr(0, type.find(';'));
  if (!FindImageType(type)) {
    // Only the file name goes into the message. Without a slash, npos + 1 wraps to 0 and the whole
    // path is used.
    std::string base = path.substr(path.find_last_of('/') + 1);
    return Fail(Errorf("compose image: %s is not an image", base.c_str()));
  }
  return "data:" + type + ";base64," + encryption::Base64Encode(bytes);
}

std::vector<std::string> ComposeImagesFromPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // Unreadable paths are dropped without a log entry, so the result can be shorter than `paths`
    // and positions need not match.
    if (auto url = ReadComposeImage(p)) out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace kestiva::services::compose
