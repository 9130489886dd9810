/*
 * Reads a prebuilt asset table in place and computes lookup slots in it. open_blob checks the
 * header and maps each section of the byte buffer as a typed span, so the returned Blob points
 * into the caller's bytes and is valid only while they live. A lookup hashes the key with keyed
 * SipHash-1-3 into three 32-bit parts, one picking a displacement pair and the other two, with
 * that pair, giving the slot.
 */
#include "context/asset_format.hpp"

#include <cstring>

namespace tovik::asset_format {

namespace {
// Only called with shifts 13, 16, 17, 21 and 32, so no shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};
}  // namespace

Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size, int c_rounds,
                  int d_rounds) {
  // The key halves are XORed into four fixed constants; the extra 0xee here and 0xdd below select
  // SipHash's 128-bit output.
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Full 8-byte words are absorbed first: for size 13, whole is 8, one word is read and 5 bytes
  // remain for the final word.
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);  // little-endian host
    s.v3 ^= m;
    s.rounds(c_rounds);
    s.v0 ^= m;
  }
  // The final word carries the low byte of the length in its top byte and the leftover bytes below
  // it, so the length is part of the hash.
  std::uint64_t b = static_cast<std::uint64_t>(size & 0xff) << 56;
  for (std::size_t i = 0; i < size % 8; ++i) b |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= b;
  s.rounds(c_rounds);
  s.v0 ^= b;
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  const std::uint64_t lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  const std::uint64_t hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {lo, hi};
}

Hashes hash(std::string_view key, std::uint64_t hash_key) {
  // The first 64 bits give two 32-bit parts, high half then low half, and the low half of the
  // second 64 bits gives the third.
  const Sip128 h = siphash128(0, hash_key, key.data(), key.size(), 1, 3);
  return {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
          static_cast<std::uint32_t>(h.hi)};
}

std::optional<std::size_t> slot(const Hashes& h, std::span<const Pair> pairs, std::size_t entries) {
  // An empty table or pair list has no slot, which also keeps the modulo from dividing by zero.
  if (entries == 0 || pairs.empty()) return std::nullopt;
  const Pair& d = pairs[h.g % pairs.size()];
  return displace(h.f1, h.f2, d.d1, d.d2) % entries;
}

namespace {
template <class T>
Result<std::span<const T>> section(std::span<const std::uint8_t> bytes, std::uint64_t off, std::uint64_t count,
                                   const char* what) {
  // A zero count returns an empty span without checking the offset.
  if (count == 0) return std::span<const T>{};
  // The count test divides instead of multiplying so a huge count cannot overflow: with 100 bytes,
  // offset 96 and 8-byte elements the room is 0, so a count of 1 fails.
  if (off % alignof(T) != 0 || off > bytes.size() || count > (bytes.size() - off) / sizeof(T)) {
    return err(std::string("asset table: ") + what + " out of bounds");
  }
  return std::span<const T>(reinterpret_cast<const T*>(bytes.data() + off), count);
}

}  // namespace

Result<Blob> open_blob(std::span<const std::uint8_t> bytes) {
  Blob b;
  if (bytes.size() < sizeof(Header) || reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
    return err("asset table: truncated or misaligned blob");
  }
  std::memcpy(&b.header, bytes.data(), sizeof(Header));
  const Header& h = b.header;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return err("asset table: bad magic");
  if (h.blob_size != bytes.size()) return err("asset table: size mismatch");
  if (h.pair_count != pair_count(h.entry_count) || h.page_pair_count != pair_count(h.page_count)) {
    return err("asset table: wrong number of displacement pairs");
  }
  b.base = bytes.data();
  auto pairs = section<Pair>(bytes, h.pairs_off, h.pair_count, "pairs");
  auto records = section<Record>(bytes, h.records_off, h.entry_count, "records");
  auto scripts = section<StrRef>(bytes, h.script_hashes_off, h.script_hash_count, "script hashes");
  auto page_pairs = section<Pair>(bytes, h.page_pairs_off, h.page_pair_count, "page pairs");
  auto pages = section<PageRecord>(bytes, h.page_records_off, h.page_count, "pages");
  auto page_hashes = section<StrRef>(bytes, h.page_hash_refs_off, h.page_hash_ref_count, "page hashes");
  auto icon = section<std::uint8_t>(bytes, h.icon_off, h.icon_width * h.icon_height * 4, "icon");
  for (auto* r : {&pairs, &page_pairs}) {
    if (!*r) return std::move(*r).take_error();
  }
  if (!records) return std::move(records).take_error();
  if (!scripts) return std::move(scripts).take_error();
  if (!pages) return std::move(pages).take_error();
  if (!page_hashes) return std::move(page_hashes).take_error();
  if (!icon) return std::move(icon).take_error();
  b.pairs = *pairs;
  b.records = *records;
  b.script_hashes = *scripts;
  b.page_pairs = *page_pairs;
  b.pages = *pages;
  b.page_hashes = *page_hashes;
  b.icon = *icon;
  return b;
}

}  // namespace tovik::asset_format
