#pragma once
// Self-update: a JSON manifest per target and architecture, an Ed25519 signature over the download,
// and an install that replaces the executable atomically. Nothing is installed unless the signature
// verifies against the configured public key; a key that is not a key stops every step before any
// network access. The manifest is read by update_manifest.hpp.
// Public key: Base64 of the 32 raw bytes of an Ed25519 public key.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/update_manifest.hpp"

namespace tovik::webview::updater {

struct Settings {
  // "{{target}}" and "{{arch}}" are filled in ("linux", "x86_64"); tried in order.
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  // The file an install replaces; the running executable when empty.
  std::filesystem::path install_path;
};

// The key from the setting: TOVIK_UPDATER_PUBKEY when set, else `configured`.
std::string pubkey_setting(const std::string& configured);

Result<std::optional<Update>> check(const Settings& settings);
// The downloaded bytes, only when their signature verifies.
Result<std::string> download(const Settings& settings, const Update& update);
Status install(const Settings& settings, const std::string& verified_bytes);

Status verify(const std::string& pubkey_b64, const std::string& bytes, const std::string& signature_b64);

// `updater`: check, download, install, download_and_install.
void register_updater(App& app, Settings settings);

}  // namespace tovik::webview::updater
