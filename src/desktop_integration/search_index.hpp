#pragma once
// The tool search index behind the desktop shells' search: built once from the tool catalogue,
// read-only afterwards and shared by reference count, so any thread may query it without a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_integration/app.hpp"

namespace tovik::desktop_integration::dbus {

struct ToolRow {
  std::string id;           // as the catalogue gives it (case kept)
  std::string name;         // empty when the catalogue gives none
  std::string description;  // empty when the catalogue gives none
  // Lower-cased search texts with their weights: name 3, joined tags 2, id 2, description 1.
  std::vector<std::pair<std::string, std::uint32_t>> search_fields;
};

class Index {
 public:
  static constexpr std::size_t kMaxResults = 8;

  Index() = default;
  // From the catalogue asset "catalog/tools/index.json"; empty when it is missing or unreadable.
  static Index load(const App& app);
  // From the catalogue document's bytes; absent or unreadable bytes give an empty index.
  static Index parse(const std::optional<std::string>& catalogue);

  // The best rows for the terms (lower-cased; empty terms dropped; every term must hit), at most
  // kMaxResults, best first; ties in ascending byte order of the id, then catalogue order.
  std::vector<const ToolRow*> matches(const std::vector<std::string>& terms) const;

  const std::vector<ToolRow>& rows() const { return data_->rows; }

 private:
  // Which bytes and which byte pairs (hashed into 512 bits) occur in a row's search texts. A term
  // can only hit a row whose set holds all of the term's own, so most rows are passed over after
  // a few word operations instead of four substring searches.
  // Bits 0-255: the bytes; 256-767: the pairs. Beside it, each text's pairs folded into one word,
  // to pass over the texts of a candidate row that cannot hold a term.
  struct Signature {
    std::array<std::uint64_t, 12> bits{};
    std::array<std::uint64_t, 4> field_pairs{};
  };
  struct Data {
    std::vector<ToolRow> rows;
    std::vector<Signature> signatures;  // one per row, same order
  };
  static void add_text(Signature& signature, std::size_t field, std::string_view text);
  std::shared_ptr<const Data> data_ = std::make_shared<const Data>();
};

}  // namespace tovik::desktop_integration::dbus
