/*
 * Reads assets straight from the blob that from_blob has checked. find hashes a path to its one
 * candidate slot and confirms the stored key there, and contains, get and resolve all go through
 * it. get decompresses into a fresh vector on each call, while script_hashes and entries hand back
 * views into the blob, which must outlive them.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <utility>

#include "platform/core/text.hpp"

namespace tovik::context {

Result<Assets> Assets::from_blob(std::span<const std::uint8_t> blob) {
  auto opened = asset_format::open_blob(blob);
  // A malformed blob fails here, before any record is read.
  if (!opened) return std::move(opened).take_error();
  return Assets(*opened);
}

const asset_format::Record* Assets::find(std::string_view path) const {
  const auto s = asset_format::slot(asset_format::hash(path, blob_.header.hash_key), blob_.pairs, blob_.records.size());
  if (!s) return nullptr;
  const asset_format::Record& r = blob_.records[*s];
  // The hash sends every path, stored or not, to some slot, so only the key comparison proves a
  // match. valid is checked first so that both the key range and the data range lie inside the
  // blob.
  if (!blob_.valid(r) || blob_.key(r) != path) return nullptr;
  return &r;
}

bool Assets::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view path) const {
  const asset_format::Record* r = find(path);
  if (!r) return std::nullopt;
  const auto in = blob_.data(*r);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The buffer starts at 64 bytes or more so the doubling below always grows it; for an empty
  // stored stream a zero-size buffer would stay at zero.
  out.resize(std::max<std::size_t>(in.size(), 64));  // reserved at the stored length, grown as needed
  std::size_t avail_in = in.size(), total = 0;
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult res;
  for (;;) {
    std::size_t avail_out = out.size() - total;
    std::uint8_t* next_out = out.data() + total;
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, &total);
    // total is the decoder's running output count, so each pass resumes writing right after what
    // is already decoded.
    if (res != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end make the value invalid as well.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(total);
  return out;
}

Assets::Entries Assets::entries() const { return Entries(&blob_); }

std::vector<CspHash> Assets::script_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  out.reserve(blob_.script_hashes.size());
  for (const auto& s : blob_.script_hashes) out.push_back({"script", blob_.str(s.off, s.len)});
  const auto s = asset_format::slot(asset_format::hash(page, blob_.header.page_hash_key), blob_.page_pairs,
                                    blob_.pages.size());
  if (s) {
    const asset_format::PageRecord& p = blob_.pages[*s];
    // first_hash is checked before the subtraction so the range test cannot wrap. A page missing
    // from the table adds nothing beyond the global hashes.
    if (blob_.str(p.key_off, p.key_len) == page && p.first_hash <= blob_.page_hashes.size() &&
        p.hash_count <= blob_.page_hashes.size() - p.first_hash) {
      for (const auto& h : blob_.page_hashes.subspan(p.first_hash, p.hash_count)) {
        out.push_back({"script", blob_.str(h.off, h.len)});
      }
    }
  }
  return out;
}

std::optional<std::string> Assets::resolve(std::string_view request_path) const {
  for (const auto& key : text::asset_key_candidates(request_path)) {
    if (contains(key)) return key;
  }
  return std::nullopt;
}

}  // namespace tovik::context
