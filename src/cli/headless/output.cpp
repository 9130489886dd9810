/*
 * Helpers shared by the headless modes: writing bytes to a file with the error text on failure,
 * reducing a page-suggested name to one path component, parsing and reading the time limit, and
 * printing prefixed log lines.
 */
#include "cli/headless/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/fileio.hpp"

namespace tovik::cli {

Status write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const auto fail = [&](int e) { return err("could not write " + path + ": " + std::strerror(e)); };
  const int e = fileio::write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return e == 0 ? Status{} : fail(e);
}

std::string safe_filename(std::string_view suggested) {
  const auto slash = suggested.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  // Example: "a/b/c.pdf" gives "c.pdf"; "dir/" leaves an empty last part and falls back.
  if (last.empty() || last == "." || last == "..") return "tovik-export";
  return std::string(last);
}

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying when value * 10 + digit would pass UINT64_MAX:
    // "18446744073709551615" is accepted, "18446744073709551616" is not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t watchdog_secs() {
  const char* raw = std::getenv("TOVIK_CLI_TIMEOUT");
  if (raw == nullptr) return 90;
  const auto n = parse_seconds(raw);
  // A zero falls back like an unparsable value, so the environment cannot switch the watchdog off.
  return n && *n != 0 ? *n : 90;
}

void cli_log(std::string_view level, std::string_view msg) {
  std::string line = "tovik[" + std::string(level) + "]: " + std::string(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tovik::cli
