// The private download page of an update channel: which file to take for
// which computer, and how to install it, one click or one pasted line at a
// time.
#include <cstring>
#include <ctime>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/html/entities.h"
#include "server/internal/api/internal.h"
#include "server/internal/api/updates.h"

namespace kestiva::server::api {

namespace {

// Text from the manifest or the request must pass through here on its way into the markup.
// RenderUpdatePage does this for each field it prints, either directly or through Command.
std::string H(std::string_view s) { return html::EscapeString(s); }

// Keeps a filename to one path segment of the link. A slash, "?", "#" and "%" are outside the kept
// set, so "a b/c" becomes "a%20b%2Fc" and nothing in the name can begin the query that carries the
// token.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // strchr also matches the terminator of the string it searches, so without the c != 0 test a
    // zero byte would count as kept. The byte is unsigned because isalnum needs a non-negative
    // value and c >> 4 must stay an index into kHex.
    const bool keep = std::isalnum(c) || (c != 0 && std::strchr("-_.~+!$&'()*,;=:@", c) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct KnownRow {
  const char* system;
  const char* kind;
  const char* label;
};
// The order of entries is the order of rows on the page, and an entry matches on both system and
// kind as SplitArtifactKey returns them. The Mac entry without a kind takes keys such as
// "darwin-arm64". Linux has no such entry, so "linux-arm64-exe", whose ending is not a known kind,
// goes to the end of the page under its raw key.
constexpr KnownRow kKnownRows[] = {
    {"darwin", "dmg", "Mac — disk image"},
    {"darwin", "", "Mac"},
    {"linux", "pkg", "Linux — Arch (easiest there)"},
    {"linux", "flatpak", "Linux — any distribution (Flatpak)"},
    {"linux", "deb", "Linux — Ubuntu / Debian"},
    {"linux", "rpm", "Linux — Fedora / openSUSE"},
    {"linux", "appimage", "Linux — AppImage"},
    {"linux", "tarball", "Linux — archive (manual)"},
};

// Turns "2026-03-05T10:00:00+01:00" into "5 March 2026". Nothing is converted to another time
// zone. Text that does not parse gives an empty string, and the page then leaves the date out
// instead of failing.
std::string PublishedDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return "";
  // Fractions and the offset: the date is the one the text carries.
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  // A zone is required after the seconds: Z, or a sign with exactly six characters in the form
  // +01:00. The length is tested before end[3] is read, so a short tail is not read past its end.
  // An offset written as +0100 gives no date.
  if (!(*end == 'Z' || *end == 'z' || ((*end == '+' || *end == '-') && std::strlen(end) == 6 && end[3] == ':'))) {
    return "";
  }
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  // tm_mon counts from 0 and tm_year from 1900, so March is index 2 and 2026 is held as 126.
  return std::to_string(tm.tm_mday) + " " + months[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900);
}

std::string Command(const std::string& text) { return "<pre><code>" + H(text) + "</code></pre>\n"; }

}  // namespace

// Makes rows in two passes: first the keys that match kKnownRows, in table order, then the rest in
// manifest order with the raw key as label. The channel shown is the argument, not the one named
// inside the manifest.
UpdatePage BuildUpdatePage(const std::string& channel, const std::string& token, const UpdateManifest& m) {
  UpdatePage p;
  p.Channel = channel;
  p.Version = m.version;
  p.Published = PublishedDate(m.published_at);
  std::set<std::string> used;
  // Appends one row and records its key in used, which keeps the second pass from repeating a row
  // of the first. ByKind and Mac take copies of the row, so both must be filled before the row is
  // moved into Rows.
  auto add = [&](const std::string& key, const UpdateManifest::Artifact& a, const std::string& label,
                 const std::string& kind) {
    UpdateRow row;
    row.Key = key;
    row.Label = label;
    row.Filename = a.filename;
    // The link is relative, so it resolves correctly only when the page address ends in a slash:
    // from /updates/beta/ it leads to /updates/beta/artifacts/.
    row.Href = "artifacts/" + EscapePathSegment(a.filename);
    // A plain link cannot send a header, so the token travels in the query of each download.
    if (!token.empty()) row.Href += "?t=" + FormEscape(token);
    row.Size = HumanSize(a.size);
    row.Kind = kind;
    // The first row of a kind wins. With two deb packages for different processors, both get a
    // table row, but the install command names the one added first.
    if (!kind.empty() && !p.ByKind.count(kind)) p.ByKind[kind] = row;
    // Known rows are added first and the dmg entry leads the table, so a disk image is preferred
    // here over a Mac artifact with no kind.
    if (!p.HasMac && key.starts_with("darwin")) {
      p.HasMac = true;
      p.Mac = row;
    }
    p.Rows.push_back(std::move(row));
    used.insert(key);
  };
  for (const KnownRow& k : kKnownRows) {
    for (const auto& [key, a] : m.artifacts) {
      if (used.count(key)) continue;
      auto [system, kind] = SplitArtifactKey(key);
      if (system == k.system && kind == k.kind) add(key, a, k.label, kind);
    }
  }
  // Artifacts the table does not know are still offered, so a new kind of package can be
  // downloaded before it gets a label.
  for (const auto& [key, a] : m.artifacts) {
    if (!used.count(key)) add(key, a, key, SplitArtifactKey(key).second);
  }
  return p;
}

// Builds the whole page in memory from the prepared UpdatePage, with no reads or failures of its
// own. The Mac section and each Linux package section appear only when a matching row exists; the
// other headings are fixed text.
std::string RenderUpdatePage(const UpdatePage& p) {
  std::string o;
  o += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  o += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  o += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  o += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  o += "<title>Kestiva " + H(p.Version) + " — download and install</title>\n";
  o += "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;"
       "color:#1d1d1f;background:#fff}table{border-collapse:collapse;width:100%}td,th{padding:.4rem;"
       "border-bottom:1px solid #ddd;text-align:left}pre{background:#f4f4f6;padding:.6rem;overflow-x:auto}"
       ".note{color:#666}@media (prefers-color-scheme: dark){body{color:#eee;background:#161618}"
       "pre{background:#26262a}td,th{border-color:#333}.note{color:#aaa}}</style>\n</head><body>\n";
  o += "<h1>Kestiva " + H(p.Version) + "</h1>\n";
  o += "<p>Channel <b>" + H(p.Channel) + "</b>";
  if (!p.Published.empty()) o += ", published " + H(p.Published);
  o += ". This link is private: please do not forward it.</p>\n";
  o += "<p class=\"note\">Every step below is one click or one line to copy and paste.</p>\n";

  o += "<h2>1. Take the correct file</h2>\n";
  if (p.Rows.empty()) {
    o += "<p>This channel has no artifacts yet.</p>\n";
  } else {
    o += "<table><tr><th>Your computer</th><th>Download</th><th></th></tr>\n";
    for (const UpdateRow& r : p.Rows) {
      o += "<tr><td>" + H(r.Label) + "</td><td><a href=\"" + H(r.Href) + "\" download>" + H(r.Filename) +
           "</a></td><td>" + H(r.Size) + "</td></tr>\n";
    }
    o += "</table>\n";
  }

  if (p.HasMac) {
    o += "<h2>2. Install on a Mac</h2>\n<ol>\n";
    o += "<li>Open <b>" + H(p.Mac.Filename) + "</b> and drag Kestiva into Applications.</li>\n";
    o += "<li>Open Kestiva from Applications. macOS warns that Apple has not checked it: choose Done, "
         "<b>not</b> Move to Bin.</li>\n";
    o += "<li>Open System Settings → Privacy &amp; Security, scroll down and click <b>Open Anyway</b> next to "
         "Kestiva.</li>\n<li>Start Kestiva again and confirm.</li>\n</ol>\n";
    o += "<p class=\"note\">The Open Anyway button shows only for a few minutes after the warning. On older macOS "
         "versions, Control-click the app in Applications and choose Open instead.</p>\n";
    o += "<p>If nothing else works, this Terminal line removes the quarantine mark:</p>\n";
    o += Command("xattr -dr com.apple.quarantine /Applications/Kestiva.app");
  }

  o += "<h2>3. Install on Linux</h2>\n";
  // Returns a pointer into p.ByKind, valid as long as p is, or null when the channel has no such
  // package, which drops that section.
  auto kind = [&](const char* k) -> const UpdateRow* {
    auto it = p.ByKind.find(k);
    return it == p.ByKind.end() ? nullptr : &it->second;
  };
  if (const UpdateRow* r = kind("pkg")) {
    o += "<h3>Arch Linux</h3>\n" + Command("sudo pacman -U ./" + r->Filename);
    o += "<p>Start it with <code>kestiva</code>; remove it with <code>sudo pacman -R kestiva</code>.</p>\n";
  }
  if (const UpdateRow* r = kind("flatpak")) {
    o += "<h3>Flatpak (any distribution)</h3>\n<p>Once per computer, set up Flatpak and its usual remote:</p>\n";
    // Both commands use --user, so the remote is added to the same per-user installation that
    // receives the package. The --if-not-exists flag lets the first one be run again without an
    // error.
    o += Command("flatpak remote-add --if-not-exists --user flathub https://dl.flathub.org/repo/flathub.flatpakrepo");
    o += Command("flatpak install --user ./" + r->Filename);
    o += "<p class=\"note\">The first install also downloads the shared GNOME runtime, which takes a while.</p>\n";
  }
  if (const UpdateRow* r = kind("deb")) {
    // The leading ./ matters: without a slash apt looks for a package of that name in its
    // repositories instead of opening the file.
    o += "<h3>Ubuntu / Debian</h3>\n" + Command("sudo apt install ./" + r->Filename);
    o += "<p class=\"note\">apt brings GTK, the WebKitGTK web engine and the keyring libraries it needs. Start it "
         "with <code>kestiva</code>; remove it with <code>sudo apt remove kestiva</code>.</p>\n";
  }
  if (const UpdateRow* r = kind("rpm")) o += "<h3>Fedora / openSUSE</h3>\n" + Command("sudo dnf install ./" + r->Filename);
  if (const UpdateRow* r = kind("appimage")) {
    // A downloaded file has no execute permission, so it is set first, and && starts the program
    // only if that worked.
    o += "<h3>AppImage</h3>\n" + Command("chmod +x ./" + r->Filename + " && ./" + r->Filename);
    o += "<p class=\"note\">AppImages need FUSE 2 (the package is often called libfuse2).</p>\n";
  }
  if (const UpdateRow* r = kind("tarball")) {
    o += "<h3>Archive (by hand)</h3>\n" + Command("tar xf " + r->Filename + " -C ~/.local");
    o += "<p class=\"note\">Copy the icon and the desktop entry from the archive into ~/.local/share; the archive "
         "does not bring GTK 4, WebKitGTK 6 or libsecret, so install those from your distribution.</p>\n";
  }

  o += "<h2>4. The first start</h2>\n<p>Sign in to a mail account. The first collection of your mail may take a "
       "few minutes.</p>\n";
  o += "<h2>5. Updates</h2>\n<p>Kestiva checks this channel by itself and updates itself. This page always shows "
       "the newest build.</p>\n";
  o += "<footer class=\"note\"><p>Kestiva " + H(p.Version) + " · channel " + H(p.Channel) +
       " · this link is private.</p></footer>\n</body></html>\n";
  return o;
}

void Server::updatesIndex(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string channel = r.PathValue("channel");
  auto dir = channelDir(channel);
  // An unknown channel, a refused token and a manifest that can't be read all get the same 404, so
  // the answer does not tell which it was. A manifest that reads but does not parse gives a 500
  // instead.
  if (!dir || !updatesAuthed(r, channel)) return net::NotFound(r, w);
  auto text = ReadSmallFile(*dir + "/manifest.json");
  if (!text) return net::NotFound(r, w);
  auto m = ParseUpdateManifest(*text);
  if (!m) return Plain(w, 500, "the manifest for this channel is unreadable");
  // The links take the configured token, not the one in the request, so they also work for a
  // visitor who sent it in the header.
  auto it = ChannelTokens.find(channel);
  const std::string token = it != ChannelTokens.end() ? it->second : "";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page holds the channel's token in its links, so no cache may keep it.
  w.SetHeader("Cache-Control", "private, no-store");
  if (Error e = w.Write(RenderUpdatePage(BuildUpdatePage(channel, token, *m)))) {
    Logf("updates: render %s page: %s", channel.c_str(), e.Message().c_str());
  }
}

// Absent and null members keep their defaults, unknown members are ignored, and one member of the
// wrong type rejects the whole manifest. The date is checked for being a string, not for its form.
Result<UpdateManifest> ParseUpdateManifest(std::string_view text) {
  auto j = ParseBoundedJSON(text);
  if (!j || !j->is_object()) return Fail(Error::New("manifest: not a JSON object"));
  UpdateManifest m;
  // Returns false only for a member that is present, not null and not a string; out is then
  // untouched.
  auto str = [&](const Json& o, const char* k, std::string& out) {
    if (!o.contains(k) || o.at(k).is_null()) return true;
    if (!o.at(k).is_string()) return false;
    out = o.at(k).get<std::string>();
    return true;
  };
  if (j->contains("schema") && !j->at("schema").is_null() && !j->at("schema").is_number_integer()) {
    return Fail(Error::New("manifest: schema"));
  }
  if (!str(*j, "channel", m.channel) || !str(*j, "version", m.version) || !str(*j, "published_at", m.published_at)) {
    return Fail(Error::New("manifest: field of the wrong type"));
  }
  if (j->contains("artifacts") && !j->at("artifacts").is_null()) {
    const Json& arts = j->at("artifacts");
    if (!arts.is_object()) return Fail(Error::New("manifest: artifacts"));
    for (auto it = arts.begin(); it != arts.end(); ++it) {
      if (!it->is_object()) return Fail(Error::New("manifest: artifact"));
      UpdateManifest::Artifact a;
      std::string sha;
      // The sha256 is read into a local just to check its type, since the parsed artifact has no
      // field for it.
      if (!str(*it, "filename", a.filename) || !str(*it, "sha256", sha)) return Fail(Error::New("manifest: artifact"));
      if (it->contains("size") && !it->at("size").is_null()) {
        // A size of 1.5 or "2048" in quotes is refused; an absent one stays 0.
        if (!it->at("size").is_number_integer()) return Fail(Error::New("manifest: artifact size"));
        a.size = it->at("size").get<int64_t>();
      }
      m.artifacts.emplace_back(it.key(), std::move(a));
    }
  }
  return m;
}

}  // namespace kestiva::server::api
