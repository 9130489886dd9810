/*
 * Runs one blocking libcurl exchange from a Request and reports it as an Outcome. perform builds
 * the handle and its header and resolve lists. Two callbacks then share an Exchange: the header
 * callback gathers lines into a Head and passes only the final head to on_head, and the write
 * callback passes body bytes to on_chunk after that. Either callback ends the transfer by
 * returning 0, and flags in the Exchange later tell perform whether that was a stop, a finished
 * HEAD or a failure. A third callback checks each socket address against the pin and the policy
 * before opening it.
 */
#include "remote_fetch/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

namespace tovik::http {

// Linear scan with exact byte comparison. Stored names are lower case, so callers must ask in
// lower case, and a repeated header yields its first value.
std::optional<std::string_view> Head::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

// Shared by the header and write callbacks of one perform call. The pointers refer to perform's
// arguments, so they are valid only while curl_easy_perform runs.
struct Exchange {
  const Request* request;
  const std::function<Verdict(const Head&)>* on_head;
  const std::function<bool(std::string_view)>* on_chunk;
  CURL* curl = nullptr;
  Head current;
  bool head_done = false;  // the final head has been handed over
  bool stopped = false;    // the caller stopped the exchange
  bool complete = false;   // ended after the head on purpose (HEAD)
};

// Predicts whether curl will follow this head, so that it is not reported. With redirects enabled,
// a 302 carrying a location is skipped, while a 302 without one becomes the final head.
bool will_follow(const Exchange& x, long status) {
  if (x.request->max_redirects <= 0) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return x.current.first("location").has_value();
}

// curl calls this once per header line of every response in the transfer, interim and redirect
// ones included. Status lines and the blank line that ends each head arrive here too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (x.head_done) return n;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    x.current = Head{};
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
    // Statuses below 200, such as 100 Continue, and heads curl will follow are not reported; the
    // next status line resets current.
    if (status < 200 || will_follow(x, status)) return n;  // an interim or followed head
    x.current.status = static_cast<std::uint16_t>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) x.current.content_length = static_cast<std::uint64_t>(length);
    x.head_done = true;
    // Returning a count other than n makes curl abort with a write error; the flag lets perform
    // tell this from a real failure.
    if ((*x.on_head)(x.current) == Verdict::Stop) {
      x.stopped = true;
      return 0;
    }
    // A HEAD answer has no body, whatever its length header says: the exchange ends here.
    if (x.request->method == "HEAD") {
      x.complete = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: ignored
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x.current.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Before the final head, the bytes belong to a response curl is following, so they are dropped
  // instead of being counted as body.
  if (!x.head_done) return n;  // body of a followed redirect
  if (!(*x.on_chunk)(std::string_view(data, n))) {
    x.stopped = true;
    return 0;
  }
  return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& r = *static_cast<const Request*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto ip = IpAddress::from_sockaddr(&address->addr);
  if (!ip) return CURL_SOCKET_BAD;
  if (r.pin) {
    bool listed = false;
    // With a pin, the address curl is about to dial must be one of the pinned ones, even if curl
    // found it some other way.
    for (const auto& a : r.pin->addresses) listed = listed || a == *ip;
    if (!listed) return CURL_SOCKET_BAD;
  }
  if (r.allow && !r.allow(*ip)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Outcome no_client(std::string description) {
  Outcome out;
  out.kind = Outcome::Kind::NoClient;
  out.description = std::move(description);
  return out;
}

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process, before the first handle,
  // whichever thread calls first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and both lists for one perform call and frees them on every return path. The
// lists must outlive curl_easy_perform, which uses them.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// The list is replaced only when curl returns a new head, so after a failure the old list stays in
// Easy and is still freed.
bool append(curl_slist*& list, const std::string& line) {
  auto* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

}  // namespace

Outcome perform(const Request& r, const std::function<Verdict(const Head&)>& on_head,
                const std::function<bool(std::string_view)>& on_chunk) {
  global_init();
  Outcome out;
  Easy e;
  if (e.h == nullptr) return no_client("curl_easy_init failed");
  Exchange x{&r, &on_head, &on_chunk, e.h, {}, false, false, false};

  bool has_agent = false, has_expect = false, has_type = false;
  for (const auto& [name, value] : r.headers) {
    has_agent = has_agent || name == "user-agent";
    has_expect = has_expect || name == "expect";
    has_type = has_type || name == "content-type";
    // curl drops a header given as "name:" with nothing after it; "name;" sends it empty.
    if (!append(e.headers, value.empty() ? name + ";" : name + ": " + value))
      return no_client("out of memory");
  }
  // An empty Expect header stops curl from adding Expect: 100-continue to a body, unless the
  // caller set one.
  if (!has_expect && !append(e.headers, "Expect:")) return no_client("out of memory");
  // A body goes with the caller's content type or none: curl would otherwise label every body
  // as a submitted form.
  const bool sends_body = r.body != nullptr && !r.body->empty();
  if (sends_body && !has_type && !append(e.headers, "Content-Type:"))
    return no_client("out of memory");
  if (r.pin) {
    // Builds one CURLOPT_RESOLVE entry of the form host:port:addr,[v6addr], so curl connects to
    // the vetted addresses without a lookup of its own.
    std::string entry = r.pin->host + ":" + std::to_string(r.pin->port) + ":";
    for (std::size_t i = 0; i < r.pin->addresses.size(); ++i) {
      const auto& a = r.pin->addresses[i];
      if (i > 0) entry += ",";
      entry += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    }
    if (!append(e.resolve, entry)) return no_client("out of memory");
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  bool set_ok = true;
  // Each setopt result folds into set_ok, so a single refused option fails the request before
  // anything is sent.
  const auto set = [&](CURLcode c) { set_ok = set_ok && c == CURLE_OK; };
  set(curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(e.h, CURLOPT_URL, r.url.c_str()));
  set(curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, r.protocols.c_str()));
  set(curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str()));
  set(curl_easy_setopt(e.h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L));
  if (r.max_redirects > 0) set(curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, r.max_redirects));
  set(curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count())));
  set(curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers));
  if (e.resolve != nullptr) set(curl_easy_setopt(e.h, CURLOPT_RESOLVE, e.resolve));
  if (!has_agent && !r.user_agent.empty()) set(curl_easy_setopt(e.h, CURLOPT_USERAGENT, r.user_agent.c_str()));
  if (!r.ca_file.empty()) set(curl_easy_setopt(e.h, CURLOPT_CAINFO, r.ca_file.c_str()));
  set(curl_easy_setopt(e.h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(e.h, CURLOPT_OPENSOCKETDATA, const_cast<Request*>(&r)));
  set(curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &x));
  set(curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_write));
  set(curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &x));
  // HEAD goes as a custom method too (curl's own HEAD mode would drop a body); its exchange ends
  // once the head is in.
  if (sends_body) {
    set(curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size())));
    set(curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.body->data())));
  }
  // A plain GET needs no custom method. Any other method, or a GET with a body, overrides the verb
  // that curl would otherwise pick from POSTFIELDS.
  if (r.method != "GET" || sends_body)
    set(curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  if (!set_ok) return no_client("the HTTP client refused a setting");

  const CURLcode code = curl_easy_perform(e.h);
  if (x.head_done) out.head = std::move(x.current);
  if (char* ip = nullptr; curl_easy_getinfo(e.h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
    out.peer = IpAddress::parse(ip);
  // The order matters: a finished HEAD and a caller stop both leave a non-OK code, because the
  // callback returned 0, so their flags are checked before the code.
  if (x.complete) {
    out.kind = Outcome::Kind::Done;
  } else if (x.stopped) {
    out.kind = Outcome::Kind::Stopped;
  } else if (code != CURLE_OK) {
    out.kind = x.head_done ? Outcome::Kind::BodyFailed : Outcome::Kind::NotReached;
    out.description = errbuf[0] != 0 ? errbuf : curl_easy_strerror(code);
  } else if (!x.head_done) {
    // A 3xx curl did not follow after all (too many, or no usable target): show it as it is.
    long status = 0;
    // This is the last response curl saw, such as a 301 whose headers are already in current.
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    x.current.status = static_cast<std::uint16_t>(status);
    out.head = std::move(x.current);
  }
  return out;
}

}  // namespace tovik::http
