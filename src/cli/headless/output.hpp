#pragma once
// What the headless commands share between the command-line run and the render server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::cli {

// Creates or truncates `path` (parents are not created) and writes all bytes.
// Failure: "could not write {path}: {error}".
Status write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The file name a page suggests is reduced to its last path component; "", "." and ".." fall back
// to "tovik-export".
std::string safe_filename(std::string_view suggested);

// TOVIK_CLI_TIMEOUT / TOVIK_RENDER_IDLE grammar: optional "+", then decimal digits only, within u64.
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// Waits longer than this are clamped; no clock represents every u64 count of seconds.
inline constexpr std::uint64_t kLongestLimitSecs = 100ull * 365 * 24 * 3600;

// The render time limit: TOVIK_CLI_TIMEOUT read at each call; 90 when unset, unusable or 0.
std::uint64_t watchdog_secs();

// "tovik[{level}]: {msg}" on standard error.
void cli_log(std::string_view level, std::string_view msg);

}  // namespace tovik::cli
