#pragma once
// A tokenizer that reads the Hugging Face "tokenizer.json" format: added and special tokens
// recognised inside the text, normalizers, pre-tokenizers (byte-level with its split pattern,
// digits, regex splits, white space), the BPE model with merges in the "a b" or ["a", "b"] form,
// truncation and padding, post-processors for special tokens, and byte-level decoding with
// special tokens skipped and lossy UTF-8. Parts of the format a file uses that are not supported
// fail the load with a message naming them, never a wrong tokenization. Numbers out of range,
// files nested or sized past the bounds below, and split patterns that backtrack without end
// fail with a message too.
//
// A loaded tokenizer is immutable: encode and decode may run on several threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::tokenizer {

// Bounds on what a file may set. The file comes from the page, so every size in it is checked
// before it is used: vocabularies in use hold a few hundred thousand ids, and no sequence a model
// here takes comes near a million.
inline constexpr std::uint32_t kMaxVocabSize = 1u << 24;  // ids are below this
inline constexpr std::size_t kMaxLength = 1u << 20;       // truncation and padding lengths
inline constexpr std::size_t kMaxFileBytes = 128u << 20;  // the largest files in use are some 30 MB
inline constexpr std::size_t kMaxNesting = 64;            // arrays and objects inside each other

class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json_text);
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of one sequence. With add_special_tokens the post-processor's markers are added
  // (the "<s> A </s>" kind); the truncation and padding of the file apply either way.
  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
  // Text of the ids; special tokens produce nothing when skipped, ids outside the vocabulary are
  // left out, and byte sequences that are not UTF-8 come out with U+FFFD.
  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  bool is_special(std::uint32_t id) const;
  // Number of ids in use, added tokens included (the largest id plus one).
  std::size_t vocab_size() const;

  struct Impl;  // defined in the implementation only

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::tokenizer
