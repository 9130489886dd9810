// The updater against a manifest served on 127.0.0.1, with a key pair made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sys/utsname.h>

#include "integration/webview/loopback_server.hpp"
#include "integration/webview/test_keys.hpp"
#include "platform/core/base64.hpp"
#include "platform/webview/updater.hpp"

using namespace tovik::webview;
namespace fs = std::filesystem;

namespace {

// The uname machine name, for example x86_64, builds both the manifest path and the
// "linux-<machine>" platform key; check succeeds only if the updater fills {{target}} with linux
// and {{arch}} with this same value.
std::string machine() {
  struct utsname u;
  uname(&u);
  return u.machine;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory under TOVIK_TEST_TMP or /tmp and an installed file holding
  // "old build", whose content later shows whether install ran; 1.1.0 is the version a published
  // one must exceed.
  void SetUp() override {
    const char* tmp = std::getenv("TOVIK_TEST_TMP");
    dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "updater";
    fs::create_directories(dir);
    target = dir / "tovik";
    std::ofstream(target) << "old build";
    settings.endpoints = {server.url("/updates/{{target}}/{{arch}}/latest.json")};
    settings.pubkey = keys.public_b64;
    settings.current_version = "1.1.0";
    settings.install_path = target;
  }
  void TearDown() override { fs::remove_all(dir); }

  // served_bytes is what /bin returns and signed_bytes is what the signature covers; passing
  // different strings publishes a manifest whose signature does not match the download.
  void publish(const std::string& version, const std::string& served_bytes, const std::string& signed_bytes) {
    server.set("/bin", served_bytes);
    nlohmann::json m = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-" + machine(), {{"url", server.url("/bin")}, {"signature", keys.sign(signed_bytes)}}}}}};
    server.set("/updates/linux/" + machine() + "/latest.json", m.dump());
  }
  std::string installed() const {
    std::ifstream in(target);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  LoopbackServer server;
  KeyPair keys;
  updater::Settings settings;
  fs::path dir, target;
};

}  // namespace

// The full path: check finds 1.2.0 newer than 1.1.0, download verifies the bytes against the
// manifest signature, and install replaces the file.
TEST_F(UpdaterTest, SignedUpdateInstalls) {
  publish("1.2.0", "new build", "new build");
  auto u = updater::check(settings);
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->version, "1.2.0");
  auto bytes = updater::download(settings, **u);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_TRUE(updater::install(settings, *bytes).ok());
  EXPECT_EQ(installed(), "new build");
}

// The served bytes differ from the signed ones, so download fails and install is never reached,
// leaving "old build" in place.
TEST_F(UpdaterTest, TamperedBytesAreRefused) {
  publish("1.2.0", "new build, altered", "new build");
  auto u = updater::check(settings);
  ASSERT_TRUE(u.ok() && u->has_value());
  auto bytes = updater::download(settings, **u);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "updater: the signature of the update does not verify");
  EXPECT_EQ(installed(), "old build");
}

// The manifest is signed by keys, but the settings trust only other, so verification fails
// although the bytes are unchanged.
TEST_F(UpdaterTest, SignatureFromAnotherKeyIsRefused) {
  KeyPair other;
  publish("1.2.0", "new build", "new build");
  settings.pubkey = other.public_b64;
  auto u = updater::check(settings);
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_FALSE(updater::download(settings, **u).ok());
}

// A malformed key must stop check, download and install before any request; requests() staying 0
// shows that none of the three reached the server, not even download given a correctly signed
// Update built by hand.
TEST_F(UpdaterTest, PlaceholderKeyStopsBeforeTheNetwork) {
  publish("1.2.0", "new build", "new build");
  settings.pubkey = "REPLACE-WITH-THE-UPDATER-PUBLIC-KEY!!";  // 37 characters, not a key
  auto u = updater::check(settings);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "updater: the configured public key is not a valid key");
  updater::Update forged{"9.9.9", "1.1.0", "", "", server.url("/bin"), keys.sign("new build")};
  EXPECT_FALSE(updater::download(settings, forged).ok());
  EXPECT_FALSE(updater::install(settings, "new build").ok());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(installed(), "old build");
}

// Three cases: a redirect on the same loopback server is followed, a redirect to a plain-HTTP
// address elsewhere is refused, and a path that redirects to itself ends with too many redirects.
TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToAcceptableAddresses) {
  publish("1.2.0", "new build", "new build");
  auto u = updater::check(settings);
  ASSERT_TRUE(u.ok() && u->has_value());
  server.redirect("/moved", server.url("/bin"));
  updater::Update moved = **u;
  moved.url = server.url("/moved");
  auto bytes = updater::download(settings, moved);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, "new build");

  server.redirect("/away", "http://192.0.2.1/bin");  // plain HTTP off this machine
  moved.url = server.url("/away");
  const int before = server.requests();
  auto refused = updater::download(settings, moved);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "updater: refusing a non-HTTPS address: http://192.0.2.1/bin");
  // Exactly one more request: the /away request that answered 302, with nothing fetched after the
  // refusal.
  EXPECT_EQ(server.requests(), before + 1);

  server.redirect("/loop", server.url("/loop"));
  moved.url = server.url("/loop");
  EXPECT_EQ(updater::download(settings, moved).error(), "updater: too many redirects");
}

// An equal version is not an update: check still succeeds, with an empty optional.
TEST_F(UpdaterTest, NoNewerVersionIsNoUpdate) {
  publish("1.1.0", "same", "same");
  auto u = updater::check(settings);
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->has_value());
}

// Numeric parts compare as numbers (2 is below 10), a pre-release ranks below its release, and a
// leading v and build metadata after + do not change the result.
TEST(UpdaterVersions, Compare) {
  EXPECT_LT(updater::compare_versions("1.2.0", "1.10.0"), 0);
  EXPECT_GT(updater::compare_versions("1.1.0", "1.1.0-beta.1"), 0);
  EXPECT_EQ(updater::compare_versions("v1.1.0", "1.1.0+build5"), 0);
}
