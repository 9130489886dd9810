#include "reword/rewrite.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <tuple>
#include <utility>

#include "reword/watermark.hpp"

namespace tovik::reword {

float thread_uniform() {
  thread_local std::mt19937 gen = [] {
    std::random_device os;
    std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
    return std::mt19937(seed);
  }();
  return static_cast<float>(gen() >> 8) * 0x1p-24f;  // 24 random bits: every value exact, below 1
}

RewriteRequest clamp_request(std::string system, std::string sentence, std::optional<std::uint64_t> count,
                             std::optional<std::uint64_t> max_new_tokens, std::optional<float> temperature,
                             std::optional<float> top_p) {
  RewriteRequest r;
  r.system = std::move(system);
  r.sentence = std::move(sentence);
  r.count = static_cast<std::size_t>(std::clamp<std::uint64_t>(count.value_or(3), 1, 6));
  r.max_new_tokens = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_new_tokens.value_or(96), 8, 256));
  r.temperature = temperature.value_or(0.8f);
  r.top_p = top_p.value_or(0.9f);
  return r;
}

std::string chat_prompt(const std::string& system, const std::string& sentence) {
  return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + sentence +
         "<|im_end|>\n<|im_start|>assistant\n";
}

namespace {

// One id in the ranking: the probability's sort key, inverted, in the high half and the id in
// the low half, so that ascending integer order is "most likely first, equal ones in id order".
// Zero, NaN (which compares as equal to everything) and anything odd rank last.
std::uint64_t rank_entry(float p, std::uint32_t id) {
  std::uint32_t bits = 0;
  if (p > 0.0f) std::memcpy(&bits, &p, sizeof bits);  // positive floats order like their bits
  return (std::uint64_t{~bits} << 32) | id;
}

// A stable radix sort on the high half (three digits of 11 bits): at vocabulary sizes a fraction
// of the cost of a comparison sort.
void rank_all(std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch) {
  scratch.resize(entries.size());
  for (const int shift : {32, 43, 54}) {
    std::array<std::uint32_t, 2048> count{};
    for (const auto e : entries) ++count[(e >> shift) & 0x7FF];
    if (std::find(count.begin(), count.end(), entries.size()) != count.end()) continue;  // one digit: nothing moves
    std::uint32_t sum = 0;
    for (auto& c : count) sum += std::exchange(c, sum);
    for (const auto e : entries) scratch[count[(e >> shift) & 0x7FF]++] = e;
    entries.swap(scratch);
  }
}

std::uint32_t id_of(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }

// The shortest prefix of the ranking whose running sum reaches top_p: its length (0 when no
// prefix does) and that sum.
std::pair<std::size_t, float> nucleus(const std::vector<std::uint64_t>& ranked, const std::vector<float>& probs,
                                      float top_p) {
  float running = 0.0f;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    running += probs[id_of(ranked[i])];
    if (running >= top_p) return {i + 1, running};
  }
  return {0, running};
}

}  // namespace

std::uint32_t sample_top_p(std::span<const float> scores, float temperature, float top_p, const Uniform& uniform) {
  const std::size_t vocab = scores.size();
  if (vocab == 0) return 0;
  const float t = temperature > 0.001f ? temperature : 0.001f;  // NaN too
  // Passes over the whole vocabulary run in blocks of eight, which the compiler turns into vector
  // operations; every result is the same as element by element.
  const std::size_t blocked = vocab - vocab % 8;
  float m = -std::numeric_limits<float>::infinity();
  {
    std::array<float, 8> lane;
    lane.fill(m);
    for (std::size_t i = 0; i < blocked; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) lane[j] = scores[i + j] > lane[j] ? scores[i + j] : lane[j];  // NaN never wins
    }
    for (std::size_t i = blocked; i < vocab; ++i) m = scores[i] > m ? scores[i] : m;
    for (const float l : lane) m = l > m ? l : m;
  }
  // Reused per thread: at vocabulary sizes these are a few hundred kilobytes per token.
  thread_local std::vector<float> probs;
  thread_local std::vector<std::uint64_t> ranked, scratch;
  probs.resize(vocab);
  float z = 0.0f;
  for (std::size_t i = 0; i < vocab; ++i) {
    probs[i] = std::exp((scores[i] - m) / t);
    z += probs[i];
  }
  for (std::size_t i = 0; i < blocked; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) probs[i + j] /= z;
  }
  for (std::size_t i = blocked; i < vocab; ++i) probs[i] /= z;

  // The nucleus in order, most likely first. A trained model puts nearly all the mass on a few
  // ids: when the ids at or above the uniform level already hold top_p, the nucleus is among them
  // and only they are ranked. Otherwise (flat scores, top_p near or above 1) all ids are. Both
  // follow the same total order, so the outcome does not depend on the path taken.
  std::size_t k = 0;
  float total = 0.0f;
  const float level = 1.0f / static_cast<float>(vocab);
  const std::size_t few = vocab / 4;
  ranked.clear();
  float above = 0.0f;
  for (std::size_t i = 0; i < vocab && ranked.size() <= few; ++i) {
    if (probs[i] >= level) {
      ranked.push_back(rank_entry(probs[i], static_cast<std::uint32_t>(i)));
      above += probs[i];
    }
  }
  if (ranked.size() <= few && above >= top_p) {
    std::sort(ranked.begin(), ranked.end());
    std::tie(k, total) = nucleus(ranked, probs, top_p);
  }
  if (k == 0) {
    ranked.resize(vocab);
    for (std::size_t i = 0; i < vocab; ++i) ranked[i] = rank_entry(probs[i], static_cast<std::uint32_t>(i));
    rank_all(ranked, scratch);
    std::tie(k, total) = nucleus(ranked, probs, top_p);
    if (k == 0) k = vocab;  // the running sum never reached top_p: all of it
  }

  // The kept probabilities are not renormalised: the draw is scaled to their sum instead.
  if (!(total >= FLT_MIN)) total = FLT_MIN;
  float r = uniform() * total;
  if (!(r < total)) r = std::nextafter(total, 0.0f);
  for (std::size_t i = 0; i < k; ++i) {
    const float p = probs[id_of(ranked[i])];
    if (r < p) return id_of(ranked[i]);
    r -= p;
  }
  return id_of(ranked[0]);
}

namespace {

// Marks the session lock broken when a generation is left by an exception.
struct SessionPoison {
  bool& flag;
  int exceptions = std::uncaught_exceptions();
  ~SessionPoison() {
    if (std::uncaught_exceptions() > exceptions) flag = true;
  }
};

}  // namespace

Result<std::vector<std::string>> generate_with(Engine& engine, const RewriteRequest& request, const Uniform& uniform) {
  std::lock_guard lock(engine.session_mutex);
  if (engine.session_poisoned) return err("session lock poisoned");
  SessionPoison poison{engine.session_poisoned};

  auto encoded = engine.tokenizer.encode(chat_prompt(request.system, request.sentence), false);
  if (!encoded) return err("encode: " + encoded.error());
  const std::vector<std::int64_t> prompt(encoded->begin(), encoded->end());
  const std::size_t length = prompt.size();
  // The tokenizer file can pad a prompt to great lengths; the cache it would need is checked
  // before any of it is allocated.
  if (auto room = check_cache_room(engine.shape(), length, request.max_new_tokens); !room) {
    return std::move(room).take_error();
  }

  // Prefill once; every variant starts from copies of this state.
  auto prompt_state = step(engine, engine.session, prompt, 1, initial_cache(engine));
  if (!prompt_state) return std::move(prompt_state).take_error();

  std::vector<std::string> texts;
  texts.reserve(request.count);
  for (std::size_t variant = 0; variant < request.count; ++variant) {
    std::vector<float> scores = prompt_state->logits;
    KvCache cache = prompt_state->present;
    std::vector<std::uint32_t> out;
    std::uint32_t prev = length > 0 ? static_cast<std::uint32_t>(prompt.back()) : 0;
    std::size_t past = length + 1;
    for (std::size_t i = 0; i < request.max_new_tokens; ++i) {
      apply_watermark(scores, prev);
      const std::uint32_t id = sample_top_p(scores, request.temperature, request.top_p, uniform);
      if (id == kStopToken) break;
      out.push_back(id);
      prev = id;
      const std::int64_t next[] = {static_cast<std::int64_t>(id)};
      auto s = step(engine, engine.session, next, past, cache);
      if (!s) return std::move(s).take_error();
      ++past;
      scores = std::move(s->logits);
      cache = std::move(s->present);
    }
    auto text = engine.tokenizer.decode(out, true);
    if (!text) return err("decode: " + text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<std::string>> generate(const std::filesystem::path& model_dir, const RewriteRequest& request) {
  auto engine = get_or_load_engine(model_dir);
  if (!engine) return std::move(engine).take_error();
  return generate_with(**engine, request, thread_uniform);
}

Result<std::vector<std::string>> reword_generate(const AppDataDir& app_data_dir, const RewriteRequest& request) {
  auto root = model_root(app_data_dir);
  if (!root) return std::move(root).take_error();
  if (!all_files_present(*root)) return err("reword model not on disk - stage it first");
  // The generation is the task: an exception ending it is reported like a task that died.
  try {
    return generate(*root, request);
  } catch (const std::exception& e) {
    return err(std::string("reword task panicked: ") + e.what());
  } catch (...) {
    return err("reword task panicked: unknown exception");
  }
}

}  // namespace tovik::reword
