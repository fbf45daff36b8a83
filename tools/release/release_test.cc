/*
 * Runs the release command line in-process through Main and checks what it produces against the
 * updater's own manifest parser and signature verifier, and against the openssl binary. Tests lay
 * out input files in a temporary directory, run a subcommand, then judge the exit code, the
 * captured text and the files left behind. Signatures are tried in both directions, tool to
 * OpenSSL and OpenSSL to updater, so a mistake shared by the project's signer and verifier would
 * still show. Refused input must give exit code 1.
 */
#include "tools/release/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/services/update/update.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::release {
namespace {

void Write(const std::string& path, const std::string& data) {
  // The parent is made first, so a test can name nested paths such as out/ or vendor/ directly.
  // Binary mode keeps the bytes exact, which the digest and signature checks rely on.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Read(const std::string& path) {
  // A file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int code;
  std::string out, err;
};
// Captures both streams, so a failed assertion can print the tool's own error text.
ToolRun Tool(std::vector<std::string> args) {
  ToolRun r;
  r.code = Main(args, &r.out, &r.err);
  return r;
}

// Must return void, because the ASSERT macros leave the function with a plain return. A failure
// here ends only this helper; the calling test is marked failed but runs on.
void OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto got = testing::RunCommand(argv, "", std::chrono::seconds(30));
  ASSERT_OK(got);
  ASSERT_EQ(got->exit_code, 0) << got->err;
}

class ReleaseTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // GoogleTest builds a new fixture object for each test, so names such as release.key don't
  // collide between tests.
  testing::TempDir dir_{"release"};
};

TEST_F(ReleaseTest, KeygenAndSignMakeWhatTheUpdaterVerifies) {
  ToolRun made = Tool({"keygen", Path("release.key")});
  ASSERT_EQ(made.code, 0) << made.err;
  struct stat st;
  ASSERT_EQ(::stat(Path("release.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pub(TrimSpace(made.out));
  auto raw = encryption::Base64Decode(pub);
  ASSERT_OK(raw);
  EXPECT_EQ(raw->size(), 32u);
  // A key file is never written over.
  const std::string seed = Read(Path("release.key"));
  EXPECT_EQ(Tool({"keygen", Path("release.key")}).code, 1);
  EXPECT_EQ(Read(Path("release.key")), seed);

  const std::string manifest = "{\"schema\":1,\"channel\":\"prod\",\"version\":\"v2.0.0\",\"artifacts\":{}}\n";
  Write(Path("manifest.json"), manifest);
  ToolRun signed_ = Tool({"sign", Path("release.key"), Path("manifest.json")});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  const std::string sig = Read(Path("manifest.json.sig"));
  EXPECT_OK(services::update::VerifyManifestSignature(manifest, sig, pub));
  std::string changed = manifest;
  // The last byte is the newline, so size - 2 is the outer closing brace. Swapping it for a space
  // keeps the length and alters a single byte.
  changed[changed.size() - 2] = ' ';
  EXPECT_TRUE(static_cast<bool>(services::update::VerifyManifestSignature(changed, sig, pub)));

  // OpenSSL, an independent implementation, accepts the signature.
  auto der_sig = encryption::Base64Decode(TrimSpace(sig));
  ASSERT_OK(der_sig);
  // The .sig file holds base64 text, but -sigfile wants the raw signature bytes.
  Write(Path("sig.bin"), *der_sig);
  // The key as a SubjectPublicKeyInfo: the fixed Ed25519 prefix and the raw key.
  auto prefix = keys::DecodeHex("302a300506032b6570032100");
  ASSERT_OK(prefix);
  Write(Path("pub.der"), *prefix + *raw);
  // Ed25519 signs the message itself, so -rawin hands over the whole file and not a digest. A
  // rejected signature gives a nonzero exit code, which the helper turns into a test failure.
  OpenSSL({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", Path("pub.der"), "-rawin", "-in",
           Path("manifest.json"), "-sigfile", Path("sig.bin")});
}

TEST_F(ReleaseTest, AManifestSignedByOpenSSLVerifies) {
  const std::string manifest = "{\"schema\":1,\"version\":\"v3.1.4\"}";
  Write(Path("m.json"), manifest);
  OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", Path("k.pem")});
  OpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", Path("k.pem"), "-in", Path("m.json"), "-out", Path("m.sig")});
  OpenSSL({"pkey", "-in", Path("k.pem"), "-pubout", "-outform", "DER", "-out", Path("k.der")});
  const std::string der = Read(Path("k.der"));
  // 12 bytes of header and 32 of key make 44. The size is checked first because substr(12) below
  // takes everything after the header as the raw key.
  ASSERT_EQ(der.size(), 44u);
  const std::string pub = encryption::Base64Encode(der.substr(12));
  EXPECT_OK(services::update::VerifyManifestSignature(manifest, encryption::Base64Encode(Read(Path("m.sig"))), pub));
  EXPECT_TRUE(static_cast<bool>(
      services::update::VerifyManifestSignature(manifest + " ", encryption::Base64Encode(Read(Path("m.sig"))), pub)));
}

TEST_F(ReleaseTest, TheUpdateManifestNamesEachArtifactWithItsDigestAndSize) {
  Write(Path("out/Kestiva-2.0.0-x86_64.AppImage"), "appimage bytes");
  Write(Path("out/kestiva_2.0.0_amd64.deb"), "deb bytes!");
  // The version is padded with spaces on purpose; it must come out as "v2.0.0". Both --url values
  // and the positional arguments are key=value pairs joined by the artifact key.
  ToolRun m = Tool({"manifest", "--channel", "prod", "--version", " v2.0.0 ", "--published-at", "2026-12-19T09:00:00Z",
                "--url", "linux-x86_64-deb=https://downloads.kestiva.app/k.deb",
                "linux-x86_64-appimage=" + Path("out/Kestiva-2.0.0-x86_64.AppImage"),
                "linux-x86_64-deb=" + Path("out/kestiva_2.0.0_amd64.deb")});
  ASSERT_EQ(m.code, 0) << m.err;
  auto parsed = services::update::ParseManifest(m.out);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Version, "v2.0.0");
  EXPECT_EQ(parsed->Channel, "prod");
  const auto& app = parsed->Artifacts.at("linux-x86_64-appimage");
  EXPECT_EQ(app.Filename, "Kestiva-2.0.0-x86_64.AppImage");
  EXPECT_EQ(app.SHA256, keys::Hex(keys::SHA256({"appimage bytes"})));
  // "appimage bytes" is 14 characters long.
  EXPECT_EQ(app.Size, 14);
  // No --url was given for this key, so the address stays empty.
  EXPECT_EQ(app.URL, "");
  EXPECT_EQ(parsed->Artifacts.at("linux-x86_64-deb").URL, "https://downloads.kestiva.app/k.deb");

  // What the updater would refuse is refused here already.
  Write(Path("out/empty.bin"), "");
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"plain http", {"manifest", "--channel", "prod", "--version", "v2", "--url", "k=http://x/y", "k=" + Path("out/kestiva_2.0.0_amd64.deb")}},
      {"an empty file", {"manifest", "--channel", "prod", "--version", "v2", "k=" + Path("out/empty.bin")}},
      {"no version", {"manifest", "--channel", "prod", "k=" + Path("out/kestiva_2.0.0_amd64.deb")}},
      {"a missing file", {"manifest", "--channel", "prod", "--version", "v2", "k=" + Path("out/none")}},
  };
  // EXPECT lets the remaining rows run after one fails, and the name tells which it was.
  for (const Row& row : rows) EXPECT_EQ(Tool(row.args).code, 1) << row.name;
}

TEST_F(ReleaseTest, TheShellCodeListHoldsEveryFileOfTheBuiltShell) {
  const std::string shell = Path("shell");
  Write(shell + "/index.html", "<!doctype html>");
  Write(shell + "/app.js", "app()");
  Write(shell + "/sw.js", "sw()");
  Write(shell + "/vendor/jsqr.js", "qr()");
  ToolRun m = Tool({"lumbet-manifest", "--build", "b200", shell});
  ASSERT_EQ(m.code, 0) << m.err;
  auto j = ParseJSON(m.out);
  ASSERT_OK(j);
  EXPECT_EQ((*j)["schema"], 1);
  EXPECT_EQ((*j)["kind"], "kestiva-lumbet-shell");
  EXPECT_EQ((*j)["build"], "b200");
  // Compares the whole object, so an extra file fails as well as a missing one. The nested file
  // must appear under its path relative to the shell directory.
  EXPECT_EQ((*j)["files"], (Json{{"app.js", keys::Hex(keys::SHA256({"app()"}))},
                                 {"index.html", keys::Hex(keys::SHA256({"<!doctype html>"}))},
                                 {"sw.js", keys::Hex(keys::SHA256({"sw()"}))},
                                 {"vendor/jsqr.js", keys::Hex(keys::SHA256({"qr()"}))}}));

  // The build lacks its leading "b"; the shell itself is still complete here.
  EXPECT_EQ(Tool({"lumbet-manifest", "--build", "200", shell}).code, 1);
  std::filesystem::create_symlink("/etc/passwd", shell + "/vendor/link.js");
  EXPECT_EQ(Tool({"lumbet-manifest", "--build", "b200", shell}).code, 1);
  // The link goes first, so that the run below fails over sw.js and not over the link.
  std::filesystem::remove(shell + "/vendor/link.js");
  std::filesystem::remove(shell + "/sw.js");
  ToolRun missing = Tool({"lumbet-manifest", "--build", "b200", shell});
  EXPECT_EQ(missing.code, 1);
  // Exit code 1 alone could have another cause, so the message must name the absent file.
  EXPECT_NE(missing.err.find("sw.js"), std::string::npos);
}

}  // namespace
}  // namespace kestiva::release
