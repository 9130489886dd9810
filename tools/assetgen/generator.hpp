#pragma once
// The asset-table generator: walks the web application's build output, compresses every file as one
// Brotli stream, hashes the scripts and lays out the perfect-hash table read by context/assets.hpp.
// A library so that tests and benchmarks can build tables in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/asset_format.hpp"
#include "platform/core/result.hpp"

namespace tovik::assetgen {

struct InputFile {
  std::string key;  // "/" + path relative to the web application's directory
  std::vector<std::uint8_t> content;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, alpha not premultiplied
};

struct Options {
  int quality = 9;        // Brotli quality; the window is the standard 22 bits
  unsigned threads = 4;   // compression threads
  bool verify = true;     // every stream must decode back to its file
  std::uint64_t seed = 0x746f76696b;  // first hash key tried; later tries step from it
};

// Every regular file below `dir` (hidden ones included, symbolic links followed), depth first with
// the names of each directory in byte order: the walk order of the script hashes.
Result<std::vector<InputFile>> walk(const std::filesystem::path& dir);
Result<Icon> read_png(const std::filesystem::path& file);

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<asset_format::Pair> pairs;  // ⌈n / 5⌉
  std::vector<std::uint32_t> order;       // order[slot] = index of the key placed there
};
// Never fails for distinct keys; absent when two keys are equal.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed);

// "'sha256-<base64>'"
std::string script_hash(const std::vector<std::uint8_t>& content);
bool is_script(std::string_view key);

Result<std::vector<std::uint8_t>> build_blob(const std::vector<InputFile>& files, const std::optional<Icon>& icon,
                                             const Options& options);

}  // namespace tovik::assetgen
