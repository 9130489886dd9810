#pragma once
// The site snapshot: one web page with its stylesheets, touch icons, Open Graph images and icons.
// The page's redirects are followed here and only within the site; every body has a cap; the
// sub-resources are fetched one after another under a count limit, a byte budget and a deadline.
// When the page itself was reached on public addresses only, every sub-resource connection (and
// each of its redirects) must go to public addresses too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/url/url.hpp"
#include "remote_fetch/http_client.hpp"
#include "site_fetch/scanner.hpp"

namespace tovik::site_fetch {

struct SiteAsset {
  std::string url;
  std::string mime;
  std::string data;  // base64
};

struct SiteFetchResult {
  std::string html;
  std::vector<std::string> css_texts;
  std::vector<SiteAsset> assets;
  std::string final_url;
};

nlohmann::ordered_json encode_result(const SiteFetchResult& result);

inline constexpr std::uint64_t kPageCap = 8388608;        // 8 MiB
inline constexpr std::uint64_t kSheetBudget = 4194304;    // 4 MiB for all stylesheets
inline constexpr std::uint64_t kResourceCap = 2097152;    // 2 MiB each
inline constexpr std::size_t kMaxStylesheets = 20;
inline constexpr std::size_t kMaxImages = 10;
inline constexpr int kMaxPageRedirects = 5;
inline constexpr long kMaxResourceRedirects = 3;

std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> timeout_ms);
const std::string& user_agent();

Result<url::Url> parse_entry_url(std::string_view text);
std::string host_key(const url::Url& address);
bool same_party(const url::Url& from, const url::Url& to);

// An HTTP client's settings for one purpose (the page, or the sub-resources).
struct Client {
  std::chrono::milliseconds timeout{15000};
  long max_redirects = 0;
  http::AddressPolicy allow;  // null: every address
};
Result<Client> build_client(std::chrono::milliseconds timeout, long max_redirects);

struct Page {
  url::Url final_url;
  std::string body;
  bool public_only = false;  // every answer of the page came from an address the public policy admits
};

// The snapshot fetch. The program uses `Fetcher::production()`, whose notion of a public address
// is `remote_fetch::is_public_ip`; tests pass their own.
class Fetcher {
 public:
  explicit Fetcher(http::AddressPolicy is_public);
  static const Fetcher& production();

  Result<SiteFetchResult> fetch(std::string_view url, std::optional<std::uint64_t> timeout_ms) const;
  Result<Page> get_page(const Client& client, const url::Url& entry, std::uint64_t cap) const;
  // The media type and body of one sub-resource, or the reason it was skipped.
  Result<std::pair<std::string, std::string>> get_capped(const Client& client, const url::Url& address,
                                                         std::uint64_t cap) const;

 private:
  http::AddressPolicy is_public_;
};

// The command's handler. Blocking (run it on the pool).
Result<SiteFetchResult> site_fetch(std::string_view url, std::optional<std::uint64_t> timeout_ms);

}  // namespace tovik::site_fetch
