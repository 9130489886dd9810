#pragma once
// Layout of the built-in asset table, shared by the build-time generator (tools/assetgen) and the
// run-time reader (assets.hpp). The table is one little-endian blob embedded in the executable and
// used in place: nothing is parsed, copied or decompressed when the application starts.
//
//   header | displacement pairs | records (by slot) | keys | script-hash refs | page index | strings | icon | data
//
// Lookup is a perfect hash: SipHash-1-3 (128-bit, keys 0 and the table's hash key) over the path's
// bytes gives g, f1, f2; the pair (d1, d2) at g mod pairs names the one slot
// (d2 + f1 * d1 + f2) mod 2^32 mod entries that can hold the key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/result.hpp"

namespace tovik::asset_format {

inline constexpr char kMagic[8] = {'T', 'V', 'K', 'A', 'S', 'T', '0', '1'};
// ⌈entries / kKeysPerBucket⌉ displacement pairs.
inline constexpr std::size_t kKeysPerBucket = 5;

struct Sip128 {
  std::uint64_t lo, hi;
};
// SipHash-c-d in its 128-bit form.
Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size, int c_rounds,
                  int d_rounds);

struct Hashes {
  std::uint32_t g, f1, f2;
};
Hashes hash(std::string_view key, std::uint64_t hash_key);

struct Pair {
  std::uint32_t d1, d2;
};
inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // wraps modulo 2^32 on purpose
}
// The one slot that may hold a key with these hashes; absent for an empty table.
std::optional<std::size_t> slot(const Hashes& h, std::span<const Pair> pairs, std::size_t entries);

inline std::size_t pair_count(std::size_t entries) { return (entries + kKeysPerBucket - 1) / kKeysPerBucket; }

// Fixed-size parts of the blob (all offsets from the blob's start, every section 8-byte aligned).
struct Header {
  char magic[8];
  std::uint64_t hash_key;
  std::uint64_t entry_count, pair_count;
  std::uint64_t pairs_off, records_off;
  std::uint64_t script_hash_count, script_hashes_off;  // StrRef each, in walk order
  std::uint64_t page_hash_key, page_count, page_pair_count, page_pairs_off, page_records_off;
  std::uint64_t page_hash_refs_off, page_hash_ref_count;  // StrRef each
  std::uint64_t icon_off, icon_width, icon_height;    // RGBA, not premultiplied; 0 × 0 when none
  std::uint64_t blob_size;
};
struct Record {  // one asset, in slot order
  std::uint64_t data_off, data_len;  // Brotli stream
  std::uint32_t key_off, key_len;
};
struct StrRef {
  std::uint32_t off, len;
};
struct PageRecord {  // one HTML page with the hashes of its inline scripts
  std::uint32_t key_off, key_len;
  std::uint32_t first_hash, hash_count;  // range of page_hash_refs
};
static_assert(sizeof(Record) == 24 && sizeof(StrRef) == 8 && sizeof(PageRecord) == 16);

// Checked views of a blob's sections.
struct Blob {
  const std::uint8_t* base = nullptr;
  Header header{};
  std::span<const Pair> pairs;
  std::span<const Record> records;
  std::span<const StrRef> script_hashes;
  std::span<const Pair> page_pairs;
  std::span<const PageRecord> pages;
  std::span<const StrRef> page_hashes;
  std::span<const std::uint8_t> icon;

  // Records and strings are checked where they are used, so opening a table costs the same for
  // any number of entries.
  bool inside(std::uint64_t off, std::uint64_t len) const {
    return off <= header.blob_size && len <= header.blob_size - off;
  }
  bool valid(const Record& r) const { return inside(r.key_off, r.key_len) && inside(r.data_off, r.data_len); }
  std::string_view str(std::uint32_t off, std::uint32_t len) const {
    if (!inside(off, len)) return {};
    return {reinterpret_cast<const char*>(base) + off, len};
  }
  std::string_view key(const Record& r) const { return str(r.key_off, r.key_len); }
  std::span<const std::uint8_t> data(const Record& r) const {
    if (!inside(r.data_off, r.data_len)) return {};
    return {base + r.data_off, r.data_len};
  }
};

// Checks the header and that every section lies inside the blob (no copies, no decompression, no
// walk over the entries). The blob must be 8-byte aligned.
Result<Blob> open_blob(std::span<const std::uint8_t> bytes);

}  // namespace tovik::asset_format
