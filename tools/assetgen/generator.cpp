/*
 * Builds one binary asset blob from a directory tree: walk collects every regular file under a key
 * formed from its path relative to the root, in sorted order, and build_blob gives the keys a
 * perfect hash with one slot per key, Brotli-compresses the files on a small thread pool and can
 * check that each stream decodes back. Script files also get 'sha256-...' hash strings. The blob
 * is laid out as header, hash pairs, one record per slot, script-hash references, a string area
 * for keys and hashes, an optional RGBA icon from read_png and then the compressed streams, each
 * section starting on an 8-byte boundary.
 */
#include "generator.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_set>

#include "platform/core/base64.hpp"

namespace fs = std::filesystem;

namespace tovik::assetgen {

namespace {
// Sorting by file name makes the order, and so the blob, independent of the order the directory
// yields; any error stops the walk, and entries that are neither directories nor regular files are
// skipped.
Status walk_dir(const fs::path& root, const fs::path& dir, std::vector<InputFile>& out) {
  std::error_code ec;
  std::vector<fs::path> names;
  // increment(ec) ends the loop on an error instead of throwing, and the error is reported just
  // below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  if (ec) return err("read directory " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& p : names) {
    const auto st = fs::status(p, ec);
    if (ec) return err("stat " + p.string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      if (auto s = walk_dir(root, p, out); !s) return s;
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(p, std::ios::binary);
      std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A stream that failed without reaching end of file, such as one that could not be opened,
      // is reported as a read error.
      if (!in.good() && !in.eof()) return err("read " + p.string());
      // The key is the path under the root with a leading slash, so root/js/app.js becomes
      // "/js/app.js".
      out.push_back({"/" + fs::relative(p, root).generic_string(), std::move(content)});
    }
  }
  return {};
}

// Copies raw bytes, so the offset needs no alignment; the caller sizes the blob so off + sizeof(T)
// fits.
template <class T>
void put(std::vector<std::uint8_t>& blob, std::size_t off, const T& value) {
  std::memcpy(blob.data() + off, &value, sizeof(T));
}
// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Advances the state and returns a mixed value; successive calls draw the hash keys tried for one
// seed, so the same seed gives the same sequence.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Hash and displace: keys are bucketed by g, buckets are placed largest first, and for each one
// every (d1, d2) below n is tried until all its keys land in distinct free slots at displace(f1,
// f2, d1, d2) % n; when some bucket fits nowhere, nullopt lets the caller try another key.
std::optional<PerfectHash> try_hash_key(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  PerfectHash out;
  out.key = hash_key;
  out.pairs.assign(asset_format::pair_count(n), {0, 0});
  // With no keys all pairs stay {0, 0} and order is empty.
  if (n == 0) return out;
  std::vector<asset_format::Hashes> hashes(n);
  for (std::size_t i = 0; i < n; ++i) hashes[i] = asset_format::hash(keys[i], hash_key);
  std::vector<std::vector<std::uint32_t>> buckets(out.pairs.size());
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets.size()].push_back(static_cast<std::uint32_t>(i));
  std::vector<std::size_t> by_size(buckets.size());
  std::iota(by_size.begin(), by_size.end(), 0);
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::vector<std::uint32_t> slots(n, kFree);
  // tried marks the slots taken by the current attempt; bumping generation clears every mark at
  // once, and a mark catches two keys of one bucket on the same slot.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> placing;
  for (const std::size_t b : by_size) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        placing.clear();
        ++generation;
        bool fits = true;
        for (const std::uint32_t k : buckets[b]) {
          const std::size_t s = asset_format::displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
          if (slots[s] != kFree || tried[s] == generation) {
            fits = false;
            break;
          }
          tried[s] = generation;
          placing.emplace_back(s, k);
        }
        if (fits) {
          out.pairs[b] = {d1, d2};
          // Slots are taken only once the whole bucket fits, so a failed attempt leaves none
          // behind.
          for (const auto& [s, k] : placing) slots[s] = k;
          placed = true;
        }
      }
    }
    if (!placed) return std::nullopt;
  }
  // order[s] is the index of the key in slot s; n distinct slots for n keys means every slot is
  // filled.
  out.order = std::move(slots);
  return out;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // When Brotli gives no bound, a quarter of the input plus 1024 bytes is added as headroom: 1000
  // bytes gives 2274.
  if (size == 0) size = in.size() + (in.size() >> 2) + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                             out.data())) {
    // An empty result marks failure; build_blob treats it as an asset that does not decode back.
    return {};
  }
  out.resize(size);
  return out;
}

bool decodes_back(const std::vector<std::uint8_t>& stream, const std::vector<std::uint8_t>& original) {
  // One byte larger than the original, so a stream that decodes to more bytes fails to fit or
  // fails the size check instead of matching a prefix.
  std::vector<std::uint8_t> back(original.size() + 1);
  std::size_t size = back.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, back.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  return size == original.size() && std::equal(original.begin(), original.end(), back.begin());
}
}  // namespace

Result<std::vector<InputFile>> walk(const fs::path& dir) {
  std::error_code ec;
  // The error_code form turns a missing path into an error message instead of an exception.
  if (!fs::is_directory(dir, ec)) return err("not a directory: " + dir.string());
  std::vector<InputFile> out;
  if (auto s = walk_dir(dir, dir, out); !s) return std::move(s).take_error();
  return out;
}

Result<Icon> read_png(const fs::path& file) {
  png_image image;
  // libpng's simplified API needs the structure zeroed and its version set before the read begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    return err("read " + file.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;  // 8-bit sRGB, straight (not premultiplied) alpha
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  // The size is taken after the format is set, so it is width * height * 4 bytes of packed RGBA
  // rows.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    return err("decode " + file.string() + ": " + image.message);
  }
  return icon;
}

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed) {
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    // Duplicate keys can never get distinct slots, so they are refused before the search, which
    // has no limit of its own.
    if (!seen.insert(k).second) return std::nullopt;
  }
  std::uint64_t state = seed;
  for (;;) {
    if (auto h = try_hash_key(keys, splitmix(state))) return h;
  }
}

std::string script_hash(const std::vector<std::uint8_t>& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  // The digest is base64-encoded and wrapped in single quotes in the 'sha256-...' form of a
  // content-security policy source.
  return "'sha256-" + base64::encode(digest, len) + "'";
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

Result<std::vector<std::uint8_t>> build_blob(const std::vector<InputFile>& files, const std::optional<Icon>& icon,
                                             const Options& options) {
  const std::size_t n = files.size();
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& f : files) keys.push_back(f.key);
  auto perfect_hash = build_perfect_hash(keys, options.seed);
  if (!perfect_hash) return err("duplicate asset key");

  // Compress in parallel; each stream is checked against its file before it goes in.
  std::vector<std::vector<std::uint8_t>> streams(n);
  // The atomic counter hands each file index to exactly one thread, so streams[i] has one writer;
  // failure is guarded by the mutex and keeps only the last message.
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::string failure;
  auto worker = [&] {
    for (std::size_t i; (i = next++) < n;) {
      streams[i] = compress(files[i].content, options.quality);
      if (streams[i].empty() || (options.verify && !decodes_back(streams[i], files[i].content))) {
        std::lock_guard lock(failure_lock);
        failure = "asset " + files[i].key + " does not decode back to its file";
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is a worker too, so threads = 4 starts three more, and 0 is treated as 1.
  for (unsigned t = 1; t < std::max(1u, options.threads); ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (!failure.empty()) return err(failure);

  // Script hashes follow the order of files, not of hash slots.
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    if (is_script(f.key)) hashes.push_back(script_hash(f.content));
  }

  asset_format::Header h{};
  std::memcpy(h.magic, asset_format::kMagic, sizeof h.magic);
  h.hash_key = perfect_hash->key;
  h.entry_count = n;
  h.pair_count = perfect_hash->pairs.size();
  // Each section starts at the end of the last rounded up to 8 bytes; the header is written at
  // offset 0.
  std::size_t off = align8(sizeof h);
  h.pairs_off = off;
  off = align8(off + h.pair_count * sizeof(asset_format::Pair));
  h.records_off = off;
  off = align8(off + n * sizeof(asset_format::Record));
  h.script_hash_count = hashes.size();
  h.script_hashes_off = off;
  off = align8(off + hashes.size() * sizeof(asset_format::StrRef));
  // No content-security policy is configured, so no page carries inline-script hashes.
  h.page_hash_key = 0;
  h.page_count = h.page_pair_count = h.page_hash_ref_count = 0;
  // The empty page sections all point at the start of the string area with counts of zero.
  h.page_pairs_off = h.page_records_off = h.page_hash_refs_off = off;
  const std::size_t strings_off = off;
  std::size_t strings_len = 0;
  for (const auto& k : keys) strings_len += k.size();
  for (const auto& s : hashes) strings_len += s.size();
  // Records and script-hash references hold string offsets as 32-bit values, so the end of the
  // string area must fit in one.
  if (strings_off + strings_len > UINT32_MAX) return err("asset keys too long");
  off = align8(strings_off + strings_len);
  h.icon_off = off;
  h.icon_width = icon ? icon->width : 0;
  h.icon_height = icon ? icon->height : 0;
  off = align8(off + (icon ? icon->rgba.size() : 0));
  const std::size_t data_off = off;
  // The streams follow one another without padding, and blob_size ends with the last one.
  for (const auto& s : streams) off += s.size();
  h.blob_size = off;

  std::vector<std::uint8_t> blob(h.blob_size, 0);
  put(blob, 0, h);
  for (std::size_t i = 0; i < perfect_hash->pairs.size(); ++i)
    put(blob, h.pairs_off + i * sizeof(asset_format::Pair), perfect_hash->pairs[i]);
  // Keys, streams and records are written in slot order, so record s points at the key and stream
  // of order[s]; the script hashes then follow the keys in the same string area.
  std::size_t str = strings_off, data = data_off;
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::uint32_t i = perfect_hash->order[slot];
    const asset_format::Record r{data, streams[i].size(), static_cast<std::uint32_t>(str),
                                 static_cast<std::uint32_t>(keys[i].size())};
    put(blob, h.records_off + slot * sizeof r, r);
    std::memcpy(blob.data() + str, keys[i].data(), keys[i].size());
    std::memcpy(blob.data() + data, streams[i].data(), streams[i].size());
    str += keys[i].size();
    data += streams[i].size();
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const asset_format::StrRef ref{static_cast<std::uint32_t>(str), static_cast<std::uint32_t>(hashes[i].size())};
    put(blob, h.script_hashes_off + i * sizeof ref, ref);
    std::memcpy(blob.data() + str, hashes[i].data(), hashes[i].size());
    str += hashes[i].size();
  }
  // Without an icon the header's width and height are 0 and no bytes are written at icon_off.
  if (icon) std::memcpy(blob.data() + h.icon_off, icon->rgba.data(), icon->rgba.size());
  return blob;
}

}  // namespace tovik::assetgen
