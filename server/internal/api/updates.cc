// The update channel: each channel directory under "releases" holds the
// signed manifest, its signature and the artifacts. The hub serves them as
// they were uploaded (the desktop checks signatures and digests), renders
// a private download page, and lets the operator upload, list and delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"
#include "server/internal/api/updates.h"

namespace kestiva::server::api {

namespace {

namespace fs = std::filesystem;

// Accepts names such as "beta" or "beta-2" and refuses "Beta", "2x" and "a--b". With no dot or
// slash possible, a channel name stays one directory below ReleasesDir.
bool ValidChannel(std::string_view c) {
  static const std::regex re("^[a-z][a-z0-9]*(-[a-z0-9]+)*$");
  return std::regex_match(c.begin(), c.end(), re);
}

// One to 128 characters, the first a letter or digit. That rules out "..", hidden names and
// anything with a slash, so the name can be joined to a path.
bool ValidFileName(std::string_view n) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return std::regex_match(n.begin(), n.end(), re);
}

// Formats in UTC; the "GMT" in the pattern is literal text.
std::string HTTPDate(time_t t) {
  char buf[64];
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads only the form that HTTPDate writes and allows nothing after it. An empty or different
// header gives nullopt, which the caller treats as no condition.
std::optional<time_t> ParseHTTPDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// Closes the descriptor on each return path. It is the sole owner, so use it as a local and do not
// copy it.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// One "bytes=" range of a file of `size` bytes; nullopt when the header
// asks for none we serve (no header, several ranges, or a form we do not
// read), and a start past the end as an unsatisfiable range.
struct ByteRange {
  int64_t start = 0, end = 0;  // inclusive
  bool unsatisfiable = false;
};
// For a file of 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=500-" gives 500 to 999 and
// "bytes=-200" gives 800 to 999. "bytes=1000-" is unsatisfiable, and "bytes=5-3" gives nullopt, so
// the whole file is sent.
std::optional<ByteRange> ParseRange(std::string_view h, int64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // -1 marks a side that was left out.
  int64_t a = -1, b = -1;
  std::string_view sa = TrimSpace(h.substr(0, dash)), sb = TrimSpace(h.substr(dash + 1));
  if (!sa.empty() && !ParseInt64(sa, a)) return std::nullopt;
  if (!sb.empty() && !ParseInt64(sb, b)) return std::nullopt;
  ByteRange r;
  if (sa.empty()) {  // the last b bytes
    if (b <= 0) return std::nullopt;
    // A suffix longer than the file means the whole file: 5000 of 1000 bytes starts at 0, not at
    // -4000.
    r.start = std::max<int64_t>(0, size - b);
    r.end = size - 1;
  } else {
    if (a < 0 || (b >= 0 && b < a)) return std::nullopt;
    r.start = a;
    // An open or too large end is cut to the last byte: "900-2000" of 1000 bytes ends at 999.
    r.end = b < 0 || b >= size ? size - 1 : b;
  }
  // An empty file has no byte to serve, so every range read from a header is unsatisfiable there.
  if (r.start >= size) r.unsatisfiable = true;
  return r;
}

}  // namespace

// The only place that turns a channel name into a path. Callers must handle nullopt, which means
// no releases directory or a bad name.
std::optional<std::string> Server::channelDir(const std::string& channel) const {
  if (ReleasesDir.empty() || !ValidChannel(channel)) return std::nullopt;
  return ReleasesDir + "/" + channel;
}

// A channel without an entry in ChannelTokens is public, while an entry with an empty token closes
// it to everybody.
bool Server::updatesAuthed(const net::ServerRequest& r, const std::string& channel) const {
  auto it = ChannelTokens.find(channel);
  if (it == ChannelTokens.end()) return true;
  if (it->second.empty()) return false;
  std::string presented = r.headers.Get("X-Kestiva-Beta-Token");
  // The header wins; the "t" query parameter counts only when the header is missing or empty.
  if (presented.empty()) presented = r.query.Get("t");
  return keys::ConstantTimeEqual(presented, it->second);
}

bool Server::adminAuthed(const net::ServerRequest& r) const {
  // The token only in the header: a query parameter ends up in access logs
  // and browser histories.
  std::string candidate = r.headers.Get("Authorization");
  // The "Bearer " prefix is optional: a header holding just the token is accepted too.
  if (candidate.size() >= 7 && candidate.compare(0, 7, "Bearer ") == 0) candidate = candidate.substr(7);
  // An unset AdminToken refuses every request; without this test an empty header would equal it.
  if (AdminToken.empty() || candidate.size() != AdminToken.size()) return false;
  return keys::ConstantTimeEqual(candidate, AdminToken);
}

// Serves the manifest, the signature and the artifacts alike. relative must be a constant or a
// name already checked by ValidFileName, because it is joined to the path as it stands.
void Server::serveChannelFile(net::ServerRequest& r, net::ResponseWriter& w, const std::string& relative,
                              const std::string& content_type, bool artifact) {
  const std::string channel = r.PathValue("channel");
  auto dir = channelDir(channel);
  // A wrong token gets the same 404 as an unknown channel, so the answer does not tell whether the
  // channel exists.
  if (!dir || !updatesAuthed(r, channel)) return net::NotFound(r, w);
  FD f;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. Size, date and content all
  // come from this one descriptor, so a file renamed into place meanwhile cannot mix with it.
  f.fd = ::open((*dir + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return net::NotFound(r, w);
  const bool token = ChannelTokens.count(channel) > 0;
  w.SetHeader("Content-Type", content_type);
  // Channels with a token must not be kept by caches. Otherwise artifacts may be cached for an
  // hour, but manifest and signature only for a minute, so a new release shows up soon.
  w.SetHeader("Cache-Control", token ? "private, no-store" : artifact ? "public, max-age=3600" : "public, max-age=60");
  const std::string base = fs::path(relative).filename().string();
  if (artifact) w.SetHeader("Content-Disposition", "attachment; filename=\"" + base + "\"");
  const std::string last_modified = HTTPDate(st.st_mtime);
  w.SetHeader("Last-Modified", last_modified);
  w.SetHeader("Accept-Ranges", "bytes");
  // Comes before the range handling, so an unchanged file is answered with 304 even when a range
  // was asked for.
  if (auto since = ParseHTTPDate(r.headers.Get("If-Modified-Since")); since && st.st_mtime <= *since) {
    return w.SetStatus(304);
  }
  const int64_t size = st.st_size;
  int64_t start = 0, end = size - 1;
  const std::string if_range = r.headers.Get("If-Range");
  // If-Range must equal the Last-Modified text exactly. If the file has changed since, the range
  // is ignored and the whole file is sent, so a resumed download cannot join two versions.
  if (auto range = ParseRange(r.headers.Get("Range"), size); range && (if_range.empty() || if_range == last_modified)) {
    if (range->unsatisfiable) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return Plain(w, 416, "invalid range: failed to overlap");
    }
    start = range->start;
    end = range->end;
    w.SetHeader("Content-Range",
                "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    w.SetStatus(206);
  }
  // Both ends are inclusive, hence the plus one: 800 to 999 is 200 bytes.
  const int64_t length = size == 0 ? 0 : end - start + 1;
  w.SetHeader("Content-Length", std::to_string(length));
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  // Streamed in pieces, never read whole into memory.
  std::string buf(256 * 1024, '\0');
  int64_t left = length, at = start;
  while (left > 0) {
    const ssize_t n = ::pread(f.fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), at);
    // Content-Length has already been announced, so a file that fails or ends early can only be
    // answered by breaking the connection off.
    if (n <= 0) return w.Abort();
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    left -= n;
    at += n;
    // Flushing each piece passes it on before the next is read; an error means the client is gone,
    // and the loop stops.
    if (w.CanFlush() && w.Flush()) return;
  }
}

void Server::updatesArtifact(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string name = r.PathValue("filename");
  // Must come before serveChannelFile, which does not check the name itself.
  if (!ValidFileName(name)) return net::NotFound(r, w);
  serveChannelFile(r, w, "artifacts/" + name, "application/octet-stream", true);
}

void Server::updatesManifest(net::ServerRequest& r, net::ResponseWriter& w) {
  serveChannelFile(r, w, "manifest.json", "application/json; charset=utf-8", false);
}

void Server::updatesSig(net::ServerRequest& r, net::ResponseWriter& w) {
  serveChannelFile(r, w, "manifest.json.sig", "text/plain; charset=utf-8", false);
}

void Server::updatesIndexRedirect(net::ServerRequest& r, net::ResponseWriter& w) {
  std::string to = r.raw_path + "/";
  // Keeps the query, so a channel token given as "t" survives the redirect.
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  w.SetHeader("Location", to);
  w.SetStatus(301);
}

// Uses steps of 1024 with decimals only for GB: 1023 gives "1023 B", 2048 gives "2 KB" and
// 1610612736 gives "1.5 GB".
std::string HumanSize(int64_t n) {
  char buf[64];
  if (n > 1073741823) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  } else if (n > 1048575) {
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(n) / 1048576.0);
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

// Returns the first part and, if known, the package kind: "linux-x86_64-flatpak" gives "linux" and
// "flatpak", "darwin-arm64" gives "darwin" and an empty kind.
std::pair<std::string, std::string> SplitArtifactKey(std::string_view key) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t dash = key.find('-', at);
    parts.emplace_back(key.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  static const std::set<std::string> kinds = {"dmg", "pkg", "flatpak", "appimage", "deb", "rpm", "tarball", "zip"};
  std::string system = parts.empty() ? "" : parts.front();
  // The kind needs at least three parts, so a two-part key like "linux-deb" has none.
  std::string kind = parts.size() > 2 && kinds.count(parts.back()) ? parts.back() : "";
  return {system, kind};
}

// Creates the directory when needed, so the first upload to a channel needs no preparation.
// Returns the number of bytes written.
Result<int64_t> WriteReleaseFile(const std::string& dir, const std::string& name, std::string_view data) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir %s: %s", dir.c_str(), ec.message().c_str()));
  ::chmod(dir.c_str(), 0700);
  // A hidden temporary name beside the target, fsynced and renamed: readers
  // see the old file or the whole new one, and listings never show it.
  if (Error e = kestiva::WriteFileAtomic(dir + "/" + name, data, 0600)) return Fail(e);
  return static_cast<int64_t>(data.size());
}

// The file's SHA-256 (lower-case hex) and size, read in pieces.
Result<std::pair<std::string, int64_t>> SHA256File(const std::string& path) {
  FD f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(Error::New("sha256: init"));
  std::string buf(256 * 1024, '\0');
  int64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    // A signal may interrupt the read before any data arrives; that is retried and not reported as
    // an error.
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read %s: %s", path.c_str(), std::strerror(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::make_pair(keys::Hex(std::string_view(reinterpret_cast<char*>(out), len)), size);
}

// Shared by the three upload handlers. The caller must pass a fixed or checked name; the token,
// channel and size are checked here.
void Server::storeUpload(net::ServerRequest& r, net::ResponseWriter& w, const std::string& subdir,
                         const std::string& name) {
  // First of all checks, so a caller without the token learns nothing about channels or limits.
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  const std::string channel = r.PathValue("channel");
  auto dir = channelDir(channel);
  if (!dir) return Plain(w, 400, "bad channel");
  if (r.body.size() > kMaxReleaseBytes) return Plain(w, 413, "artifact too large");
  auto written = WriteReleaseFile(subdir.empty() ? *dir : *dir + "/" + subdir, name, r.body);
  if (!written) return Plain(w, 500, "upload failed: " + written.error().Message());
  OrderedJson j;
  j["channel"] = channel;
  j["filename"] = name;
  j["size"] = *written;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::adminPutArtifact(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string name = r.PathValue("filename");
  if (!ValidFileName(name)) return Plain(w, 400, "bad artifact filename");
  storeUpload(r, w, "artifacts", name);
}

void Server::adminPutManifest(net::ServerRequest& r, net::ResponseWriter& w) {
  storeUpload(r, w, "", "manifest.json");
}

void Server::adminPutManifestSig(net::ServerRequest& r, net::ResponseWriter& w) {
  storeUpload(r, w, "", "manifest.json.sig");
}

// Lists the artifacts as found on disk and hashes each file anew on every request, so the cost
// grows with their total size.
void Server::adminListArtifacts(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  const std::string channel = r.PathValue("channel");
  auto dir = channelDir(channel);
  if (!dir) return Plain(w, 400, "bad channel");
  struct Listed {
    std::string name, sha;
    int64_t size;
  };
  std::vector<Listed> out;
  std::error_code ec;
  const std::string adir = *dir + "/artifacts";
  // A channel without uploads has no artifacts directory yet; it gives an empty list, not an
  // error.
  if (fs::exists(adir, ec)) {
    // The increment with ec reports errors without throwing. An error ends the loop and is
    // answered after it, so a partial list is not passed off as complete.
    for (fs::directory_iterator it(adir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Skips directories and the names that upload and download would refuse, such as hidden
      // temporary files.
      if (it->is_directory() || !ValidFileName(name)) continue;
      auto digest = SHA256File(it->path().string());
      if (!digest) return Plain(w, 500, digest.error().Message());
      out.push_back({name, digest->first, digest->second});
    }
    if (ec) return Plain(w, 500, ec.message());
  }
  // Directory order is unspecified; sorting makes the answer the same each time.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  if (r.query.Get("format") == "text") {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    std::string text;
    // One line per file with digest, size and name. Valid names contain no spaces, so a script can
    // split on them.
    for (const Listed& l : out) text += l.sha + " " + std::to_string(l.size) + " " + l.name + "\n";
    Ignore(w.Write(text));
    return;
  }
  OrderedJson j;
  j["channel"] = channel;
  j["artifacts"] = OrderedJson::array();
  for (const Listed& l : out) {
    OrderedJson o;
    o["filename"] = l.name;
    o["sha256"] = l.sha;
    o["size"] = l.size;
    j["artifacts"].push_back(std::move(o));
  }
  WriteJSON(w, 200, DumpJSON(j));
}

// Removes only the artifact; the manifest is left alone, even if it still names the file.
void Server::adminDeleteArtifact(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!adminAuthed(r)) return Plain(w, 401, "unauthorized");
  const std::string name = r.PathValue("filename");
  auto dir = channelDir(r.PathValue("channel"));
  if (!dir || !ValidFileName(name)) return Plain(w, 400, "bad channel or filename");
  const std::string path = *dir + "/artifacts/" + name;
  // A download already running keeps its open descriptor and can finish after the name is gone.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Plain(w, 404, "no such artifact");
    return Plain(w, 500, std::strerror(errno));
  }
  OrderedJson j;
  j["deleted"] = name;
  WriteJSON(w, 200, DumpJSON(j));
}

// Returns the whole content in memory, so it takes only regular files of up to 16 MiB.
Result<std::string> ReadSmallFile(const std::string& path) {
  FD f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_size > (16 << 20)) return Fail(Errorf("%s: not a small file", path.c_str()));
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  // One read may return less than asked for, so it repeats until the size seen by fstat is filled.
  while (off < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("read %s: %s", path.c_str(), std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace kestiva::server::api
