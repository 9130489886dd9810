/*
 * Builds the constant configuration and package information, with the small parsers that check
 * those constants. plausible_http_url and parse_semver run only on constants, so build_config and
 * build_package_info turn a failed parse into std::runtime_error rather than an error value.
 */
#include "context/config.hpp"

#include <charconv>
#include <stdexcept>

#ifndef TOVIK_UPDATER_PUBKEY
#define TOVIK_UPDATER_PUBKEY "SET-TOVIK_UPDATER_PUBKEY-AT-BUILDTIME"
#endif

namespace tovik::context {

namespace {
// The development address is only carried; it is checked here so that a broken constant shows up as
// a failed context build rather than later.
bool plausible_http_url(std::string_view u) {
  // Only the plain http scheme is accepted. The authority is everything up to the first slash, or
  // the whole rest when there is none.
  if (!u.starts_with("http://")) return false;
  u.remove_prefix(7);
  const auto slash = u.find('/');
  const auto authority = u.substr(0, slash);
  const auto colon = authority.rfind(':');
  // An empty authority, or one starting with a colon such as ":80", has no host. The digits after
  // the last colon must form the whole port, at most 65535: "host:8080" passes, while "host:" and
  // "host:80x" fail in from_chars or at the end check.
  if (authority.empty() || colon == 0) return false;
  if (colon != std::string_view::npos) {
    unsigned port = 0;
    const auto digits = authority.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size() || port > 65535) return false;
  }
  return true;
}

bool numeric(std::string_view s, std::uint64_t& out) {
  // Empty parts and leading zeros ("01") are rejected, but "0" alone passes. from_chars also fails
  // on signs, trailing characters and values above 2^64 − 1.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) t += "-" + pre;
  if (!build.empty()) t += "+" + build;
  return t;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut at the first '+' before any '-' is sought, so a hyphen inside it is not
  // read as a pre-release: "1.2.3-rc.1+b-5" gives build "b-5", pre "rc.1", then 1, 2, 3.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return err("empty build metadata");
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty()) return err("empty pre-release");
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !numeric(rest.substr(0, dot), *parts[i])) {
      return err("invalid version \"" + std::string(text) + "\"");
    }
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string_view updater_pubkey() { return TOVIK_UPDATER_PUBKEY; }

Config build_config() {
  Config c;
  c.product_name = "Tovik";
  c.version = "1.1.0";
  c.identifier = "app.tovik.Desktop";
  // Only the title, the size and the minimum size differ from the framework's defaults.
  c.app.windows.push_back(WindowConfig{});
  c.build.development_server_address = "http://localhost:5173/";
  if (!plausible_http_url(c.build.development_server_address)) {
    throw std::runtime_error("invalid development address " + c.build.development_server_address);
  }
  c.build.frontend_directory = "../dist";
  c.packaging.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  c.packaging.external_programs = {"bin/tovik-cli"};
  c.extension_settings.emplace("deep-link", nlohmann::json{{"desktop", {{"schemes", {"tovik"}}}}});
  c.extension_settings.emplace(
      "updater", nlohmann::json{{"endpoints", {"https://updates.tovik.app/updates/{{target}}/{{arch}}/latest.json"}},
                                {"pubkey", std::string(updater_pubkey())}});
  return c;
}

PackageInfo build_package_info() {
  auto version = parse_semver("1.1.0");
  if (!version) throw std::runtime_error("package version: " + version.error());
  return PackageInfo{"Tovik", std::move(*version), "", "", "tovik-desktop"};
}

}  // namespace tovik::context
