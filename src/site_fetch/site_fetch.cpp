/*
 * Fetches one page and the stylesheets and images it references, as a snapshot that encode_result
 * serialises. Fetcher::fetch checks the entry address and fetches the page with get_page, which
 * follows redirects itself so it can refuse any that leave the site. It then scans the page and
 * fetches each sub-resource with get_capped under a shared deadline. If every answer for the page
 * came from a public address, sub-resource requests are limited to public addresses. CappedReader
 * enforces the byte caps for both.
 */
#include "site_fetch/site_fetch.hpp"

#include <algorithm>

#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::site_fetch {

namespace {
constexpr std::string_view kTooLarge = "That response is larger than this will read.";

std::string host_or_that_address(const url::Url& u) {
  return u.hostname().empty() ? std::string("that address") : std::string(u.hostname());
}

http::Request make_request(const Client& client, const url::Url& address) {
  http::Request r;
  r.url = address.href();
  r.user_agent = user_agent();
  r.timeout = client.timeout;
  r.max_redirects = client.max_redirects;
  r.protocols = "http,https";
  r.allow = client.allow;
  return r;
}

// Reads a body into `out` under `cap`; the error is the exact message of the failure.
struct CappedReader {
  std::string& out;
  std::uint64_t cap;
  std::optional<std::string> error;

  bool declared_too_large(const http::Head& head) {
    // A declared length over the cap stops the request before any body is read.
    if (head.content_length && *head.content_length > cap) {
      error = std::string(kTooLarge);
      return true;
    }
    return false;
  }
  bool chunk(std::string_view data) {
    // The total is checked before appending, so out never exceeds cap; returning false asks the
    // transfer to stop.
    if (out.size() + data.size() > cap) {
      error = std::string(kTooLarge);
      return false;
    }
    out.append(data);
    return true;
  }
};

}  // namespace

nlohmann::ordered_json encode_result(const SiteFetchResult& result) {
  nlohmann::ordered_json out;
  out["html"] = result.html;
  out["cssTexts"] = result.css_texts;
  // ordered_json keeps keys in insertion order, and an empty asset list is still written as [].
  auto assets = nlohmann::ordered_json::array();
  for (const auto& a : result.assets) {
    nlohmann::ordered_json asset;
    asset["url"] = a.url;
    asset["mime"] = a.mime;
    asset["data"] = a.data;
    assets.push_back(std::move(asset));
  }
  out["assets"] = std::move(assets);
  out["finalUrl"] = result.final_url;
  return out;
}

std::chrono::milliseconds request_timeout(std::optional<std::uint64_t> timeout_ms) {
  // Absent means 15 s; otherwise clamped to 1 to 60 s, so 500 becomes 1000 and 90000 becomes
  // 60000.
  if (!timeout_ms) return std::chrono::milliseconds(15000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 60000));
}

const std::string& user_agent() {
  static const std::string agent = "Mozilla/5.0 (compatible; Tovik/1.0; +https://tovik.app)";
  return agent;
}

Result<url::Url> parse_entry_url(std::string_view text) {
  const auto trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return err("No address to read.");
  if (trimmed.size() > 2048) return err("That address is too long to read.");
  auto u = url::parse(trimmed);
  if (!u) return err("That is not an address this can read.");
  if (!is_http(*u)) return err("Only http and https addresses can be read.");
  if (u->has_credentials()) return err("That address carries a username and password. Take them out and try again.");
  return std::move(*u);
}

std::string host_key(const url::Url& address) {
  std::string h(address.hostname());
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (h.rfind("www.", 0) == 0) h.erase(0, 4);
  return h;
}

bool same_party(const url::Url& from, const url::Url& to) {
  const auto a = from.scheme(), b = to.scheme();
  if ((a != "http" && a != "https") || (b != "http" && b != "https")) return false;
  if (a == "https" && b == "http") return false;
  if (host_key(from) != host_key(to)) return false;
  // An upgrade from http to https keeps an explicit port only when both name the same one.
  if (a == "http" && b == "https") return from.port() == to.port();
  // Comparing default-filled ports lets an explicit default port match an address that names none.
  return from.port_or_default() == to.port_or_default();
}

Result<Client> build_client(std::chrono::milliseconds timeout, long max_redirects) {
  Client c;
  c.timeout = timeout;
  c.max_redirects = max_redirects;
  return c;
}

Fetcher::Fetcher(http::AddressPolicy is_public) : is_public_(std::move(is_public)) {}

const Fetcher& Fetcher::production() {
  static const Fetcher fetcher([](const http::IpAddress& ip) { return remote_fetch::is_public_ip(ip); });
  return fetcher;
}

Result<Page> Fetcher::get_page(const Client& client, const url::Url& entry, std::uint64_t cap) const {
  url::Url current = entry;
  // Judged by the addresses the page's requests were answered from, not by every address tried.
  bool public_only = true;
  // The entry request plus kMaxPageRedirects redirects are allowed: the sixth redirect makes
  // requests reach 6, and the call fails before a seventh request.
  for (int requests = 0;; ++requests) {
    if (requests == kMaxPageRedirects + 1) return err("The site redirected too many times.");
    std::string body;
    CappedReader reader{body, cap, std::nullopt};
    const auto outcome = http::perform(
        make_request(client, current),
        [&](const http::Head& head) {
          // Non-2xx answers, redirects included, are stopped at the head, so their bodies are
          // never read.
          if (head.status < 200 || head.status > 299) return http::Verdict::Stop;
          return reader.declared_too_large(head) ? http::Verdict::Stop : http::Verdict::Continue;
        },
        [&](std::string_view chunk) { return reader.chunk(chunk); });
    // A cap overrun is reported ahead of any transport failure that stopping the transfer causes.
    if (reader.error) return err(*reader.error);
    if (outcome.kind == http::Outcome::Kind::NoClient) return err("Could not start the fetch: " + outcome.description);
    if (outcome.kind == http::Outcome::Kind::NotReached || !outcome.head)
      return err("Could not reach " + host_or_that_address(current) + ": " + outcome.description);
    if (outcome.kind == http::Outcome::Kind::BodyFailed) return err(outcome.description);
    const auto& head = *outcome.head;
    // One answer from a non-public peer, or with no known peer, makes public_only false for the
    // rest of the chain.
    public_only = public_only && outcome.peer && is_public_(*outcome.peer);
    if (head.status >= 300 && head.status <= 399) {
      const auto location = head.first("location");
      if (!location || !http::is_visible_ascii(*location)) return err("The site redirected without saying where.");
      auto next = url::parse(*location, &current);
      if (!next) return err("The site redirected to an address this cannot read.");
      if (!is_http(*next)) return err("The site redirected outside http and https.");
      // Checked against the address being left, so each hop must stay with the same party as the
      // one before it.
      if (!same_party(current, *next))
        return err("The site redirected to " + host_or_that_address(*next) + ", which is not " +
                   host_or_that_address(current) + ". Nothing was read.");
      current = std::move(*next);
      continue;
    }
    if (head.status >= 200 && head.status <= 299)
      return Page{std::move(current), std::move(body), public_only};
    // Any other status ends the fetch, e.g. "example.com answered HTTP 404.".
    return err(host_or_that_address(current) + " answered HTTP " + std::to_string(head.status) + ".");
  }
}

Result<std::pair<std::string, std::string>> Fetcher::get_capped(const Client& client, const url::Url& address,
                                                                std::uint64_t cap) const {
  std::string body;
  CappedReader reader{body, cap, std::nullopt};
  std::optional<std::string> status_error;
  const auto outcome = http::perform(
      make_request(client, address),
      [&](const http::Head& head) {
        if (head.status < 200 || head.status > 299) {
          status_error = "HTTP " + std::to_string(head.status);
          return http::Verdict::Stop;
        }
        return reader.declared_too_large(head) ? http::Verdict::Stop : http::Verdict::Continue;
      },
      [&](std::string_view chunk) { return reader.chunk(chunk); });
  if (status_error) return err(*status_error);
  if (reader.error) return err(*reader.error);
  if (!outcome.ok() || !outcome.head) {
    // A finished request with a head reports its status; otherwise the transport's description, or
    // a generic text when it is empty.
    if (outcome.head && outcome.kind == http::Outcome::Kind::Done)
      return err("HTTP " + std::to_string(outcome.head->status));
    return err(outcome.description.empty() ? std::string("the request failed") : outcome.description);
  }
  if (outcome.head->status < 200 || outcome.head->status > 299) return err("HTTP " + std::to_string(outcome.head->status));
  std::string mime;
  // "Text/CSS; charset=utf-8" gives "text/css"; a missing or non-visible header leaves mime empty.
  if (const auto type = outcome.head->first("content-type"); type && http::is_visible_ascii(*type)) {
    const auto semi = type->find(';');
    for (const char c : unicode::trim_white_space(type->substr(0, semi)))
      mime.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return std::pair{std::move(mime), std::move(body)};
}

Result<SiteFetchResult> Fetcher::fetch(std::string_view url, std::optional<std::uint64_t> timeout_ms) const {
  auto entry = parse_entry_url(url);
  if (!entry) return std::move(entry).take_error();
  const auto timeout = request_timeout(timeout_ms);
  // The deadline counts from the start, page included, and is checked only before each
  // sub-resource; timeoutMs 10000 gives 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 2 * timeout;

  // With max_redirects 0 the HTTP layer does not follow the page's redirects, so get_page can
  // apply same_party to each.
  auto page_client = build_client(timeout, 0);
  if (!page_client) return std::move(page_client).take_error();
  auto page = get_page(*page_client, *entry, kPageCap);
  if (!page) return std::move(page).take_error();

  SiteFetchResult result;
  result.html = text::utf8_lossy(page->body);
  page->body.clear();
  result.final_url = page->final_url.href();
  const auto found = scan_subresources(result.html, page->final_url);

  auto sub_client = build_client(timeout, kMaxResourceRedirects);
  if (!sub_client) return std::move(sub_client).take_error();
  // A public page cannot make the program reach loopback or private-network addresses.
  if (page->public_only) sub_client->allow = is_public_;

  std::uint64_t sheet_bytes = 0;
  // Only the first kMaxStylesheets references are tried, failed ones included.
  for (std::size_t i = 0; i < found.stylesheets.size() && i < kMaxStylesheets; ++i) {
    if (std::chrono::steady_clock::now() >= deadline || sheet_bytes >= kSheetBudget) break;
    // Each sheet's cap is the smaller of kResourceCap and what is left of the budget: after 3.5
    // MiB the next may be at most 0.5 MiB, and a larger one is skipped without using budget.
    auto got = get_capped(*sub_client, found.stylesheets[i], std::min(kResourceCap, kSheetBudget - sheet_bytes));
    if (!got) continue;
    sheet_bytes += got->second.size();
    result.css_texts.push_back(text::utf8_lossy(got->second));
  }
  // Images share no byte budget; each is capped at kResourceCap, and failures are skipped.
  for (std::size_t i = 0; i < found.images.size() && i < kMaxImages; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto got = get_capped(*sub_client, found.images[i], kResourceCap);
    if (!got) continue;
    // The recorded url is the reference as found on the page, not an address any redirect reached.
    result.assets.push_back({found.images[i].href(), std::move(got->first), base64::encode(got->second)});
  }
  return result;
}

Result<SiteFetchResult> site_fetch(std::string_view url, std::optional<std::uint64_t> timeout_ms) {
  return Fetcher::production().fetch(url, timeout_ms);
}

}  // namespace tovik::site_fetch
