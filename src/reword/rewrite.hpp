#pragma once
// Sentence rewriting: the chat prompt is run through the network once, then every variant is
// sampled from copies of its scores and cache with the watermark, temperature and top-p.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "reword/engine.hpp"
#include "reword/model_files.hpp"

namespace tovik::reword {

// Sampling ends a variant at this id; no model file is consulted for it.
inline constexpr std::uint32_t kStopToken = 2;

// A uniform random float in [0, 1).
using Uniform = std::function<float()>;
// The calling thread's generator, seeded from the operating system's random source.
float thread_uniform();

struct RewriteRequest {
  std::string system;
  std::string sentence;
  std::size_t count = 3;             // variants, 1..6
  std::size_t max_new_tokens = 96;   // per variant, 8..256
  float temperature = 0.8f;
  float top_p = 0.9f;
};

// The request with the command's defaults and clamps applied.
RewriteRequest clamp_request(std::string system, std::string sentence, std::optional<std::uint64_t> count,
                             std::optional<std::uint64_t> max_new_tokens, std::optional<float> temperature,
                             std::optional<float> top_p);

std::string chat_prompt(const std::string& system, const std::string& sentence);

// One id drawn from the scores (after the watermark): softmax at the temperature (at least
// 0.001), the smallest most-likely prefix whose probability reaches top_p, then a draw in it.
// An empty list gives 0.
std::uint32_t sample_top_p(std::span<const float> scores, float temperature, float top_p, const Uniform& uniform);

// The whole generation on an engine: one text per variant, or the first failure.
Result<std::vector<std::string>> generate_with(Engine& engine, const RewriteRequest& request, const Uniform& uniform);
// Gets or loads the engine of the directory, then generates with the thread's generator.
Result<std::vector<std::string>> generate(const std::filesystem::path& model_dir, const RewriteRequest& request);

// reword_generate: the model files must all be present; then the generation runs (the caller
// runs this on the pool for blocking work). Failures: "app_data_dir: …", "reword model not on disk
// - stage it first", the engine's and the step's texts, "session lock poisoned", "encode: …",
// "prompt too long: …", "decode: …", "reword task panicked: …".
Result<std::vector<std::string>> reword_generate(const AppDataDir& app_data_dir, const RewriteRequest& request);

}  // namespace tovik::reword
