/*
 * Loads one engine per model directory into a process-wide cache, bounds the size of its key/value
 * cache, and runs one decoder step. get_or_load_engine loads the tokenizer and the ONNX Runtime
 * session, then reads the cache shape from the session's inputs with scan_inputs. It rejects
 * shapes that check_cache_shape refuses and stores the engine as a shared pointer, all under one
 * mutex. An exception that leaves a holder of that mutex poisons the cache, so later calls fail.
 * step turns new ids, the past length and a KvCache into named input tensors, runs the session,
 * and copies out the last position's logits and every layer's present tensors.
 */
#include "reword/engine.hpp"

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "reword/model_files.hpp"

namespace tovik::reword {

namespace fs = std::filesystem;

namespace {

// The process-wide engine cache, keyed by model directory. It is never torn down.
struct EngineCache {
  std::mutex mutex;
  bool poisoned = false;  // a holder ended by an exception
  std::map<fs::path, std::shared_ptr<Engine>> engines;
};

// Returns the same instance on every call; the initialisation of a function-local static is
// thread-safe in C++11 and later.
EngineCache& engines() {
  static auto* cache = new EngineCache();  // outlives every thread that may still use it
  return *cache;
}

// Marks a lock broken when the scope is left by an exception.
class PoisonOnThrow {
 public:
  // Only an exception thrown after construction raises the count above the stored value, so an
  // exception already in flight when the guard is built does not set the flag.
  explicit PoisonOnThrow(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) flag_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& flag_;
  int exceptions_;
};

// substr clamps its length to the string, so a prefix longer than s simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::string past_name(std::size_t layer, const char* kind) {
  // For example, past_name(3, "key") gives "past_key_values.3.key", the input name that step sends
  // for layer 3.
  return "past_key_values." + std::to_string(layer) + "." + kind;
}
std::string present_name(std::size_t layer, const char* kind) {
  return "present." + std::to_string(layer) + "." + kind;
}

// The output of that name as a float32 tensor.
Result<ort::Value::FloatTensor> output_f32(const std::vector<std::pair<std::string, ort::Value>>& outputs,
                                           const std::string& name) {
  // Linear scan where the first output with the name wins; an error from f32() passes through to
  // the caller unchanged.
  for (const auto& [n, v] : outputs) {
    if (n == name) return v.f32();
  }
  return err("the network has no output `" + name + "`");
}

}  // namespace

CacheShape scan_inputs(std::span<const ort::InputInfo> inputs) {
  CacheShape shape;
  for (const auto& in : inputs) {
    // Only the key inputs count layers, so a model with 24 key inputs gives num_layers 24 whatever
    // its value inputs are.
    if (!starts_with(in.name, "past_key_values.") || !ends_with(in.name, ".key")) continue;
    ++shape.num_layers;
    // Inputs that are not rank-4 tensors leave kv_heads and head_dim at their defaults, or at the
    // value an earlier input set.
    if (in.is_tensor && in.dims.size() == 4) {
      // A dimension of 0 or below, such as a dynamic axis, is skipped so that it keeps the
      // previous value.
      if (in.dims[1] > 0) shape.kv_heads = static_cast<std::size_t>(in.dims[1]);
      if (in.dims[3] > 0) shape.head_dim = static_cast<std::size_t>(in.dims[3]);
    }
  }
  return shape;
}

namespace {

// Bytes of `positions` positions of a cache of this shape (keys and values of every layer), or
// nothing when the product does not fit.
std::optional<std::size_t> cache_bytes(const CacheShape& shape, std::size_t positions) {
  // Starts at 8 bytes, one float32 key plus one float32 value. With 32 layers, 5 heads and 64
  // values per head, one position takes 8·32·5·64 = 81920 bytes. Any zero factor gives 0, which
  // passes both bounds.
  std::size_t n = 2 * sizeof(float);
  for (const std::size_t factor : {shape.num_layers, shape.kv_heads, shape.head_dim, positions}) {
    if (__builtin_mul_overflow(n, factor, &n)) return std::nullopt;
  }
  return n;
}

}  // namespace

Status check_cache_shape(const CacheShape& shape) {
  const auto bytes = cache_bytes(shape, 1);
  // A single position must fit kMaxCachePositionBytes; a product that overflows gives nullopt and
  // fails.
  if (bytes && *bytes <= kMaxCachePositionBytes) return {};
  return err("model key/value cache too large: " + std::to_string(shape.num_layers) + " layers x " +
             std::to_string(shape.kv_heads) + " heads x " + std::to_string(shape.head_dim) +
             " values per head pass " + std::to_string(kMaxCachePositionBytes) + " bytes per position");
}

Status check_cache_room(const CacheShape& shape, std::size_t prompt_ids, std::size_t new_ids) {
  std::size_t positions = 0;
  // Counts the dummy slot as one extra position. With 40 prompt ids and 96 new ones that is 137
  // positions, so 81920 bytes per position gives 11223040 bytes, well under kMaxCacheBytes.
  const bool fits = !__builtin_add_overflow(prompt_ids, new_ids, &positions) &&
                    !__builtin_add_overflow(positions, std::size_t{1}, &positions);
  const auto bytes = fits ? cache_bytes(shape, positions) : std::nullopt;
  if (bytes && *bytes <= kMaxCacheBytes) return {};
  return err("prompt too long: " + std::to_string(prompt_ids) + " ids and " + std::to_string(new_ids) +
             " new ones need a key/value cache over " + std::to_string(kMaxCacheBytes) + " bytes");
}

// The shape is copied into const fields; shape() rebuilds a CacheShape from them.
Engine::Engine(tokenizer::Tokenizer t, ort::Session s, CacheShape shape)
    : tokenizer(std::move(t)),
      num_layers(shape.num_layers),
      kv_heads(shape.kv_heads),
      head_dim(shape.head_dim),
      session(std::move(s)) {}

Result<std::shared_ptr<Engine>> get_or_load_engine(const fs::path& model_dir) {
  EngineCache& cache = engines();
  // The lock is held through the whole load, so a second caller for the same directory waits and
  // then finds the loaded engine.
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return err("engine cache poisoned");
  // A hit returns a copy of the shared pointer, so the engine outlives a later evict_engine for as
  // long as the caller holds it.
  if (auto it = cache.engines.find(model_dir); it != cache.engines.end()) return it->second;
  // Armed only after the hit path. Errors returned as Result do not poison the cache; only an
  // exception escaping this function does.
  PoisonOnThrow poison(cache.poisoned);

  auto tok = tokenizer::Tokenizer::from_file(model_dir / kTokenizerFile);
  if (!tok) return err("load tokenizer: " + tok.error());
  auto builder = ort::SessionBuilder::create();
  if (!builder) return err("ort builder: " + builder.error());
  auto session = builder->load(model_dir / kNetworkFile);
  if (!session) return err("load model: " + session.error());
  auto inputs = session->inputs();
  if (!inputs) return err("load model: " + inputs.error());
  const CacheShape shape = scan_inputs(*inputs);
  // A network without past key inputs cannot take the cache that step sends.
  if (shape.num_layers == 0) return err("model has no past_key_values inputs - not a merged decoder export");
  if (auto st = check_cache_shape(shape); !st) return std::move(st).take_error();

  auto engine = std::make_shared<Engine>(std::move(*tok), std::move(*session), shape);
  // Stored only after every check has passed, so a failed load leaves no entry behind and the next
  // call loads again.
  cache.engines.emplace(model_dir, engine);
  return engine;
}

void evict_engine(const fs::path& model_dir) {
  EngineCache& cache = engines();
  // Declared before the lock_guard, so it is destroyed after the lock is released. If this was the
  // last reference, the Engine is destroyed outside the mutex.
  std::shared_ptr<Engine> dropped;  // released after the lock, outside it
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return;
  if (auto it = cache.engines.find(model_dir); it != cache.engines.end()) {
    dropped = std::move(it->second);
    cache.engines.erase(it);
  }
}

KvCache initial_cache(const Engine& engine) {
  // One position's worth of floats per tensor, which matches the kv_shape that step builds with p
  // = 1.
  const std::size_t n = engine.kv_heads * engine.head_dim;
  return KvCache(engine.num_layers, {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)});
}

StepInputs step_inputs(std::size_t n, std::size_t past) {
  StepInputs in;
  // For a prefill of n = 3 with past = 1 the mask is [0, 1, 1, 1] and the positions are 0, 1, 2.
  // For a single step with past = 41 the mask has 42 entries and the position is 40.
  in.attention_mask.assign(past + n, 1);
  if (!in.attention_mask.empty()) in.attention_mask[0] = 0;
  in.position_ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) in.position_ids[i] = static_cast<std::int64_t>(past - 1 + i);
  return in;
}

Result<StepOut> step(Engine& engine, ort::Session& session, std::span<const std::int64_t> ids, std::size_t past,
                     const KvCache& cache) {
  const auto n = static_cast<std::int64_t>(ids.size());
  const auto p = static_cast<std::int64_t>(past);
  const StepInputs in = step_inputs(ids.size(), past);

  std::vector<std::string> names;
  std::vector<ort::Value> values;
  // Three fixed inputs, plus one key and one value for each layer of the cache.
  names.reserve(3 + 2 * cache.size());
  values.reserve(3 + 2 * cache.size());
  const std::int64_t ids_shape[] = {1, n};
  const std::int64_t mask_shape[] = {1, p + n};
  auto input_ids = ort::Value::tensor_i64(ids, ids_shape);
  if (!input_ids) return err("input_ids: " + input_ids.error());
  auto mask = ort::Value::tensor_i64(in.attention_mask, mask_shape);
  if (!mask) return err("attention_mask: " + mask.error());
  auto positions = ort::Value::tensor_i64(in.position_ids, ids_shape);
  if (!positions) return err("position_ids: " + positions.error());
  names.emplace_back("input_ids");
  values.push_back(std::move(*input_ids));
  names.emplace_back("attention_mask");
  values.push_back(std::move(*mask));
  names.emplace_back("position_ids");
  values.push_back(std::move(*positions));

  // The position axis is p, so each cache vector must hold kv_heads·p·head_dim floats for the
  // tensor to be built.
  const std::int64_t kv_shape[] = {1, static_cast<std::int64_t>(engine.kv_heads), p,
                                   static_cast<std::int64_t>(engine.head_dim)};
  // Inputs are sent for cache.size() layers, while outputs are read for engine.num_layers layers
  // further down.
  for (std::size_t i = 0; i < cache.size(); ++i) {
    auto key = ort::Value::tensor_f32(cache[i].first, kv_shape);
    if (!key) return err("past key " + std::to_string(i) + ": " + key.error());
    auto value = ort::Value::tensor_f32(cache[i].second, kv_shape);
    if (!value) return err("past value " + std::to_string(i) + ": " + value.error());
    names.push_back(past_name(i, "key"));
    values.push_back(std::move(*key));
    names.push_back(past_name(i, "value"));
    values.push_back(std::move(*value));
  }

  // Counted before the run, so runs that fail are counted too.
  engine.runs.fetch_add(1, std::memory_order_relaxed);
  auto outputs = session.run(names, values);
  if (!outputs) return err("ort run: " + outputs.error());

  StepOut out;
  auto logits = output_f32(*outputs, "logits");
  if (!logits) return err("extract logits: " + logits.error());
  // A vocabulary of zero scores would leave nothing to sample from; it fails like no shape.
  if (logits->shape.empty() || logits->shape.back() <= 0) return err("empty logits shape");
  const auto vocab = static_cast<std::size_t>(logits->shape.back());
  if (logits->data.size() < vocab) return err("extract logits: fewer values than one position");
  // Keeps the final vocab values, which for logits shaped [1, n, vocab] are the scores of the last
  // input position.
  out.logits.assign(logits->data.end() - static_cast<std::ptrdiff_t>(vocab), logits->data.end());

  out.present.reserve(engine.num_layers);
  for (std::size_t i = 0; i < engine.num_layers; ++i) {
    auto key = output_f32(*outputs, present_name(i, "key"));
    if (!key) return err("extract present key " + std::to_string(i) + ": " + key.error());
    auto value = output_f32(*outputs, present_name(i, "value"));
    if (!value) return err("extract present value " + std::to_string(i) + ": " + value.error());
    // Copies whole present tensors of P + n positions; the next step receives them with past
    // advanced by n.
    out.present.emplace_back(std::vector<float>(key->data.begin(), key->data.end()),
                             std::vector<float>(value->data.begin(), value->data.end()));
  }
  return out;
}

}  // namespace tovik::reword
