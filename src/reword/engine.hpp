#pragma once
// The engine of the local rewriting model: the tokenizer, an ONNX Runtime session of the merged
// decoder network and the shape of its key/value cache, loaded once per process and model
// directory into a shared cache; and one decoder step over a few new token ids.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/ort/ort.hpp"
#include "platform/tokenizer/tokenizer.hpp"

namespace tovik::reword {

// One (key, value) pair of float vectors per layer, each a tensor [1, kv_heads, P, head_dim] in
// row-major order, P counting the dummy slot at position 0.
using KvCache = std::vector<std::pair<std::vector<float>, std::vector<float>>>;

struct CacheShape {
  std::size_t num_layers = 0;
  std::size_t kv_heads = 5;
  std::size_t head_dim = 64;
};

// Reads the cache shape from the network's inputs: one layer per "past_key_values.*.key" input,
// whose dimensions 1 and 3 give kv_heads and head_dim when they are fixed (the last one decides).
CacheShape scan_inputs(std::span<const ort::InputInfo> inputs);

// The model file is staged by the page and its shape decides what the engine allocates, so the
// cache is bounded: one position of the whole cache (keys and values of every layer) may take
// 4 MiB (the models in use need well under one), and the cache of one generation 1 GiB.
inline constexpr std::size_t kMaxCachePositionBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxCacheBytes = std::size_t{1} << 30;

// A model whose cache positions pass the bound (or whose size does not even fit a number) fails:
// "model key/value cache too large: …". Checked at load, before anything is allocated for it.
Status check_cache_shape(const CacheShape& shape);
// Whether the cache of a generation (the dummy slot, the prompt's ids and up to `new_ids` more)
// stays within kMaxCacheBytes; checked before the prefill. Otherwise "prompt too long: …".
Status check_cache_room(const CacheShape& shape, std::size_t prompt_ids, std::size_t new_ids);

struct Engine {
  Engine(tokenizer::Tokenizer t, ort::Session s, CacheShape shape);

  CacheShape shape() const { return {num_layers, kv_heads, head_dim}; }

  const tokenizer::Tokenizer tokenizer;
  const std::size_t num_layers, kv_heads, head_dim;

  // The session runs one call at a time: generate holds this for a whole generation. A
  // generation that ends by an exception marks it broken, as a failed holder would.
  std::mutex session_mutex;
  bool session_poisoned = false;  // guarded by session_mutex
  ort::Session session;           // guarded by session_mutex

  // Network runs so far (prefills and single-token steps), for diagnostics and benchmarks.
  std::atomic<std::uint64_t> runs{0};
};

// The cached engine of the directory, loading it on a miss while holding the cache lock (so
// concurrent first calls load once). Failures: "engine cache poisoned", "load tokenizer: …",
// "ort builder: …", "load model: …", "model has no past_key_values inputs - not a merged decoder
// export", "model key/value cache too large: …". A failed load leaves nothing behind; the next
// call tries again.
Result<std::shared_ptr<Engine>> get_or_load_engine(const std::filesystem::path& model_dir);
// Drops the cache's reference (running generations keep theirs); skipped when the cache is broken.
void evict_engine(const std::filesystem::path& model_dir);

// num_layers pairs of kv_heads × head_dim zeros: the dummy slot, P = 1.
KvCache initial_cache(const Engine& engine);

// The mask and positions a step sends for n new ids after P cached positions: P + n ones with a
// 0 at index 0 (hiding the dummy slot), and P − 1 … P − 2 + n.
struct StepInputs {
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> position_ids;
};
StepInputs step_inputs(std::size_t n, std::size_t past);

struct StepOut {
  std::vector<float> logits;  // scores for the last input position
  KvCache present;            // P + n positions
};

// One network run; the caller holds the engine's session mutex. The cache is not modified.
Result<StepOut> step(Engine& engine, ort::Session& session, std::span<const std::int64_t> ids, std::size_t past,
                     const KvCache& cache);

}  // namespace tovik::reword
