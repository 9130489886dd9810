#pragma once
// The updater's manifest, read from whatever an update endpoint answered (nothing vouches for it: the
// signature covers the download only), and the version order that decides whether it is newer.
//
// Manifest: {"version": "1.2.0", "notes": "…", "pub_date": "…",
//            "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<Base64 of 64 bytes>"}}}
// Without "platforms" the top level itself carries "url" and "signature".
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace tovik::webview::updater {

struct Update {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
};

// The update the manifest offers for `platform` ("linux-x86_64"); `current_version` is copied in.
// Errors: "updater: the update manifest is malformed", "updater: the manifest has no build for …".
Result<Update> read_manifest(std::string_view body, const std::string& platform, const std::string& current_version);

// -1, 0, 1 for "1.2.0" against "1.10.0" etc.; a pre-release sorts before its release.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace tovik::webview::updater
