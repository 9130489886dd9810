/*
 * Checks for, downloads, verifies and installs application updates, and serves them to the web
 * side as the "updater" extension. check fills each endpoint template, fetches its manifest and
 * keeps the first readable one. download accepts the file only if its Ed25519 signature verifies
 * against the configured public key, and install writes the bytes beside the target and renames
 * them over it. Every request goes through get, which follows redirects itself and refuses
 * non-HTTPS addresses other than the local machine. The shared State keeps the last checked update
 * and downloaded bytes, so commands must come as check, download, install, or check then
 * download_and_install.
 */
#include "platform/webview/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/core/base64.hpp"
#include "platform/core/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::webview::updater {
namespace fs = std::filesystem;
using wire::json;
using wire::ordered_json;

namespace {

// Size caps on the response body, 1 MiB for a manifest and 1 GiB for a download; collect aborts
// the transfer past them.
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxDownload = std::size_t{1} << 30;

// Fails unless the Base64 decodes to exactly size bytes: 32 for an Ed25519 public key, 64 for a
// signature.
Result<std::vector<std::uint8_t>> decode_fixed(const std::string& b64, std::size_t size, const char* what) {
  auto bytes = base64::decode(b64);
  if (!bytes || bytes->size() != size) return err(std::string("updater: ") + what);
  return *bytes;
}

// Run at the start of check, download and install, so a bad key stops every step before any
// network or disk work.
Status check_key(const std::string& pubkey) {
  auto k = decode_fixed(pubkey, 32, "the configured public key is not a valid key");
  if (!k) return std::move(k).take_error();
  return {};
}

// Normalises uname's machine name to the manifest's spelling: arm64 becomes aarch64 and any i?86
// becomes i686. If uname fails, x86_64 is assumed.
std::string arch() {
  struct utsname u;
  if (uname(&u) != 0) return "x86_64";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "i686";
  return m;
}

std::string fill(std::string s, const std::string& key, const std::string& value) {
  for (std::size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  return s;
}

// HTTPS, or plain HTTP to this machine only.
bool acceptable_url(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  for (const char* local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                            "http://[::1]:", "http://[::1]/"}) {
    if (url.rfind(local, 0) == 0) return true;
  }
  return false;
}

// curl write callback. Returning 0 instead of the byte count makes curl stop with a write error,
// which get_once reports as a failed request.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::pair<std::string*, std::size_t>*>(user);
  if (out->first->size() + size * n > out->second) return 0;  // too large: abort
  out->first->append(data, size * n);
  return size * n;
}

Result<std::string> get_once(const std::string& url, std::size_t limit, long timeout_s, std::string& location);

// Redirects are followed by hand, at most five, each target held to the same address rule.
Result<std::string> get(const std::string& first_url, std::size_t limit, long timeout_s) {
  std::string url = first_url;
  // Hops 0 to 5 allow the first request plus five redirects; each new location passes
  // acceptable_url before it is fetched.
  for (int hop = 0; hop <= 5; ++hop) {
    if (!acceptable_url(url)) return err("updater: refusing a non-HTTPS address: " + url);
    std::string location;
    auto body = get_once(url, limit, timeout_s, location);
    // An error, or a final answer with no redirect, ends the loop.
    if (!body || location.empty()) return body;
    url = location;
  }
  return err("updater: too many redirects");
}

Result<std::string> get_once(const std::string& url, std::size_t limit, long timeout_s, std::string& location) {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made; call_once ensures that across the
  // runtime's worker threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return err("updater: cannot start a request");
  std::string body;
  std::pair<std::string*, std::size_t> sink{&body, limit};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // Keeps curl from using signals for timeouts, as required when requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tovik updater");
  // Local addresses skip any configured proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // curl does not follow redirects here. For these codes the resolved target is read from
  // REDIRECT_URL and handed back through location, with an empty body, for get to check and
  // follow.
  if (rc == CURLE_OK && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next != nullptr) location = next;
  }
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return err(std::string("updater: request failed: ") + curl_easy_strerror(rc));
  if (!location.empty()) return std::string();
  // Any status other than 200, including a redirect code without a location, is an error.
  if (status != 200) return err("updater: the server answered " + std::to_string(status));
  return body;
}

}  // namespace

// A non-empty TOVIK_UPDATER_PUBKEY replaces the configured key; an empty one is ignored.
std::string pubkey_setting(const std::string& configured) {
  if (const char* v = std::getenv("TOVIK_UPDATER_PUBKEY"); v != nullptr && *v != '\0') return v;
  return configured;
}

Status verify(const std::string& pubkey_b64, const std::string& bytes, const std::string& signature_b64) {
  auto key = decode_fixed(pubkey_b64, 32, "the configured public key is not a valid key");
  if (!key) return std::move(key).take_error();
  auto sig = decode_fixed(signature_b64, 64, "the update's signature is malformed");
  if (!sig) return std::move(sig).take_error();
  // Ed25519 signs the message itself, so no digest is set and the whole download is verified in
  // one EVP_DigestVerify call.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (pkey == nullptr) return err("updater: the configured public key is not a valid key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ok is false if any step fails; ctx and pkey are freed on every path after this.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return err("updater: the signature of the update does not verify");
  return {};
}

// Endpoints are tried in order only while they fail, and when all fail the last error is returned.
// The first manifest read decides: if it is not newer than current_version, the empty optional
// means no update.
Result<std::optional<Update>> check(const Settings& s) {
  if (auto k = check_key(s.pubkey); !k) return std::move(k).take_error();
  if (s.endpoints.empty()) return err("updater: no update endpoint is configured");
  const std::string target = "linux", a = arch();
  std::string last_error;
  for (const auto& endpoint : s.endpoints) {
    std::string url = fill(fill(fill(endpoint, "{{target}}", target), "{{arch}}", a), "{{current_version}}",
                           s.current_version);
    auto body = get(url, kMaxManifest, 30);
    if (!body) {
      last_error = body.error();
      continue;
    }
    // The platform key is target and arch joined with '-', e.g. "linux-aarch64".
    auto u = read_manifest(*body, target + "-" + a, s.current_version);
    if (!u) {
      last_error = u.error();
      continue;
    }
    if (compare_versions(u->version, s.current_version) <= 0) return std::optional<Update>{};
    return std::optional<Update>(std::move(*u));
  }
  return err(last_error);
}

Result<std::string> download(const Settings& s, const Update& u) {
  if (auto k = check_key(s.pubkey); !k) return std::move(k).take_error();
  // Allows up to ten minutes for the transfer; the bytes are returned only after the signature
  // check.
  auto bytes = get(u.url, kMaxDownload, 600);
  if (!bytes) return bytes;
  if (auto v = verify(s.pubkey, *bytes, u.signature); !v) return std::move(v).take_error();
  return bytes;
}

Status install(const Settings& s, const std::string& verified_bytes) {
  if (auto k = check_key(s.pubkey); !k) return std::move(k).take_error();
  std::error_code ec;
  fs::path target = s.install_path;
  // With no install_path, the running executable's own path is the target.
  if (target.empty()) {
    auto exe = process::executable_path();
    if (!exe) return err("updater: the executable's path is unknown");
    target = *exe;
  }
  // Writing "<target>.update" in the same directory lets the rename below replace the target in
  // one step, after the file has been made executable.
  fs::path tmp = target;
  tmp += ".update";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return err("updater: cannot write " + tmp.string());
    out.write(verified_bytes.data(), static_cast<std::streamsize>(verified_bytes.size()));
    out.flush();
    if (!out) return err("updater: cannot write " + tmp.string());
  }
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return err("updater: cannot replace " + target.string());
  }
  return {};
}

namespace {
// Shared by every invocation. mu guards checked and downloaded and is held only to copy them,
// never across a network call or an install.
struct State {
  Settings settings;
  std::mutex mu;
  std::optional<Update> checked;
  std::optional<std::string> downloaded;  // verified bytes
};

Result<ordered_json> run_command(State& st, const std::string& cmd) {
  if (cmd == "check") {
    auto u = check(st.settings);
    if (!u) return std::move(u).take_error();
    std::lock_guard lock(st.mu);
    st.checked = *u;
    // A new check drops earlier downloaded bytes, so install can never use a download belonging to
    // an earlier check.
    st.downloaded.reset();
    // null means no newer version. Otherwise the object gives version, currentVersion, date and
    // body (the notes).
    if (!*u) return ordered_json(nullptr);
    const Update& up = **u;
    return ordered_json{{"version", up.version}, {"currentVersion", up.current_version}, {"date", up.date},
                        {"body", up.notes}};
  }
  std::optional<Update> u;
  {
    std::lock_guard lock(st.mu);
    u = st.checked;
  }
  if (cmd == "download" || cmd == "download_and_install") {
    if (!u) return err("updater: no update has been found; call check first");
    auto bytes = download(st.settings, *u);
    if (!bytes) return std::move(bytes).take_error();
    // download_and_install installs straight away and does not keep the bytes.
    if (cmd == "download_and_install") {
      if (auto i = install(st.settings, *bytes); !i) return std::move(i).take_error();
      return ordered_json(nullptr);
    }
    std::lock_guard lock(st.mu);
    st.downloaded = std::move(*bytes);
    return ordered_json(nullptr);
  }
  if (cmd == "install") {
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(st.mu);
      bytes = st.downloaded;
    }
    // The key is checked before the stored bytes, so a bad key is reported first.
    if (auto k = check_key(st.settings.pubkey); !k) return std::move(k).take_error();
    if (!bytes) return err("updater: nothing has been downloaded; call download first");
    if (auto i = install(st.settings, *bytes); !i) return std::move(i).take_error();
    return ordered_json(nullptr);
  }
  // Any other command name gets the not-found error for "plugin:updater|<cmd>".
  return err(wire::command_not_found("plugin:updater|" + cmd));
}
}  // namespace

void register_updater(App& app, Settings settings) {
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  app.register_extension("updater", [state](Invocation inv, Responder r) {
    // Each call runs on a blocking-pool thread, so network and disk work stay off the caller's
    // thread. The State is captured by shared pointer and lives as long as the registered handler.
    runtime::Runtime::shared().spawn_blocking([state, cmd = inv.command, r] { r.settle(run_command(*state, cmd)); });
  });
}

}  // namespace tovik::webview::updater
