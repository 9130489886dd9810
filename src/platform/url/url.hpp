#pragma once
// A URL parser following the WHATWG URL standard: parsing with or without a base, the special
// schemes and their default ports, IPv4 in all its numeric forms, IPv6 with compression, the
// percent-encode sets and IDNA (UTS #46 through ICU). Parsing never throws; a failure is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::url {

enum class HostKind : std::uint8_t { None, Empty, Domain, Opaque, IPv4, IPv6 };

class Url {
 public:
  // The href of the URL, as `URL.prototype.href` gives it.
  const std::string& href() const { return href_; }

  // Getters with the semantics of the URL API: `protocol()` ends in ":", `search()`/`hash()` are
  // empty or begin with "?"/"#", `host()` carries the port, `hostname()` does not.
  std::string_view scheme() const { return {href_.data(), scheme_end_}; }
  std::string_view protocol() const { return {href_.data(), scheme_end_ + 1}; }
  std::string_view username() const;
  std::string_view password() const;
  bool has_password() const { return password_start_ < host_start_ && href_[password_start_] == ':'; }
  bool has_credentials() const { return !username().empty() || has_password(); }
  // The serialised host (IPv6 in brackets); empty when there is none. See has_host().
  std::string_view hostname() const { return {href_.data() + host_start_, host_end_ - host_start_}; }
  std::string_view host() const;  // hostname plus ":port" when a port is set
  bool has_host() const { return host_kind_ != HostKind::None; }
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;  // the explicit port, else the scheme's default (0 if none)
  std::string_view pathname() const { return {href_.data() + path_start_, query_start_ - path_start_}; }
  std::string_view search() const;  // "" or "?…"
  std::string_view hash() const;    // "" or "#…"
  bool has_query() const { return query_start_ < fragment_start_; }
  bool has_fragment() const { return fragment_start_ < href_.size(); }
  std::string_view query() const;     // without "?"; empty when absent
  std::string_view fragment() const;  // without "#"; empty when absent
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const { return special_ != 0; }
  std::string origin() const;  // ASCII serialisation of the origin ("null" for opaque origins)

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  std::string href_;
  // Offsets into href_: scheme is [0, scheme_end_), username starts at username_start_, the
  // password (with its ":") at password_start_, the host at host_start_, and so on.
  std::uint32_t scheme_end_ = 0, username_start_ = 0, password_start_ = 0, host_start_ = 0, host_end_ = 0,
                path_start_ = 0, query_start_ = 0, fragment_start_ = 0;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  std::uint8_t special_ = 0;  // 0: not special; else an index into the special scheme table
  bool opaque_path_ = false;
};

// Parses `input` against an optional base; absent on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse(std::string_view input, std::string_view base);

// The default port of a special scheme ("http" → 80 …), or absent.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Domain to ASCII with the URL standard's UTS #46 options (not strict); absent on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tovik::url
