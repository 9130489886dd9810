#pragma once
// The built-in web application: every file of dist/ stored as one Brotli stream in the executable,
// with the Content-Security-Policy hashes of its scripts. The interface holds references into the
// read-only table only; each `get` decompresses one asset into a fresh buffer and nothing is cached.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_format.hpp"
#include "platform/core/result.hpp"

namespace tovik::context {

// One entry of the table: its key ("/index.html") and its still compressed bytes.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// A Content-Security-Policy source expression: kind "script", value "'sha256-…'".
struct CspHash {
  std::string_view kind;
  std::string_view value;
};

class Assets {
 public:
  class Entries;

  // The table built into this executable (from TOVIK_DIST at build time).
  static Result<Assets> builtin();
  static std::span<const std::uint8_t> builtin_blob();
  // A table in a blob of the generator's format (tests and benchmarks build such blobs in memory);
  // the bytes must outlive the interface.
  static Result<Assets> from_blob(std::span<const std::uint8_t> blob);

  // Called once while the application is built; the table needs no preparation.
  void setup() const {}

  // The decompressed bytes of the asset whose key is exactly `path` (with its leading "/"), or absent
  // when there is none or its data does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // Every entry in table order.
  Entries entries() const;
  std::size_t size() const { return blob_.records.size(); }
  // The script hashes of every script file in walk order, then those of `page`'s inline scripts.
  std::vector<CspHash> script_hashes(std::string_view page) const;

  // What the web view's asset scheme serves for a request path: drop one trailing "/", percent-decode
  // (invalid UTF-8 becomes U+FFFD), "" → "index.html", drop one leading "/", then the first existing
  // key of path, path + ".html", path + "/index.html", "index.html". Absent only without /index.html.
  std::optional<std::string> resolve(std::string_view request_path) const;

  // The default window icon: 32×32 RGBA rows top to bottom, alpha not premultiplied.
  std::span<const std::uint8_t> icon_rgba() const { return blob_.icon; }
  std::uint32_t icon_width() const { return static_cast<std::uint32_t>(blob_.header.icon_width); }
  std::uint32_t icon_height() const { return static_cast<std::uint32_t>(blob_.header.icon_height); }

  class Entries {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = AssetEntry;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = AssetEntry;
      iterator() = default;
      iterator(const asset_format::Blob* blob, std::size_t i) : blob_(blob), i_(i) {}
      AssetEntry operator*() const {
        const auto& r = blob_->records[i_];
        return {blob_->key(r), blob_->data(r)};
      }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        auto old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const asset_format::Blob* blob_ = nullptr;
      std::size_t i_ = 0;
    };
    explicit Entries(const asset_format::Blob* blob) : blob_(blob) {}
    iterator begin() const { return {blob_, 0}; }
    iterator end() const { return {blob_, blob_->records.size()}; }
    std::size_t size() const { return blob_->records.size(); }

   private:
    const asset_format::Blob* blob_;
  };

 private:
  explicit Assets(asset_format::Blob blob) : blob_(blob) {}
  const asset_format::Record* find(std::string_view path) const;

  asset_format::Blob blob_;
};

}  // namespace tovik::context
