/*
 * Adapts the rewriting model's page calls to the reword handlers. Each adapter decodes its
 * arguments in a fixed order and returns the first decoding error as its answer. It then calls the
 * matching reword_ function with the application data directory and passes on that function's
 * error, or wraps its value as ordered JSON. Generation goes through clamp_request before
 * reword_generate runs.
 */
#include "reword/commands.hpp"

#include "reword/rewrite.hpp"

namespace tovik::reword {

namespace {

// A 32-bit float argument: any JSON number, narrowed.
Result<float> as_f32(const wire::json& v) {
  // Accepts integers as well as fractional numbers, reading them as double and then narrowing;
  // 0.1, for example, becomes the nearest float.
  if (!v.is_number()) return err(wire::invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

}  // namespace

Result<wire::ordered_json> reword_probe_command(const wire::Call&, const AppDataDir& app_data_dir) {
  auto present = reword_probe(app_data_dir);
  if (!present) return std::move(present).take_error();
  return wire::ordered_json(*present);
}

Result<wire::ordered_json> reword_put_file_command(const wire::Call& call, const AppDataDir& app_data_dir) {
  auto st = reword_put_file(app_data_dir, call.header("x-file"), call.raw_body());
  if (!st) return std::move(st).take_error();
  // An empty binary value, so the page gets no JSON body.
  return wire::ordered_json::binary({});
}

Result<wire::ordered_json> reword_generate_command(const wire::Call& call, const AppDataDir& app_data_dir) {
  // Arguments are read in order, and the first failure ends the call before any later argument is
  // read.
  auto system = call.arg<std::string>("system", wire::as_string);
  if (!system) return std::move(system).take_error();
  auto sentence = call.arg<std::string>("sentence", wire::as_string);
  if (!sentence) return std::move(sentence).take_error();
  // The four optional values are passed to clamp_request as decoded, and clamp_request settles the
  // values that reach reword_generate.
  auto count = call.opt<std::uint64_t>("count", wire::as_usize);
  if (!count) return std::move(count).take_error();
  auto max_new_tokens = call.opt<std::uint64_t>("maxNewTokens", wire::as_usize);
  if (!max_new_tokens) return std::move(max_new_tokens).take_error();
  auto temperature = call.opt<float>("temperature", as_f32);
  if (!temperature) return std::move(temperature).take_error();
  auto top_p = call.opt<float>("topP", as_f32);
  if (!top_p) return std::move(top_p).take_error();

  auto texts = reword_generate(app_data_dir, clamp_request(std::move(*system), std::move(*sentence), *count,
                                                           *max_new_tokens, *temperature, *top_p));
  if (!texts) return std::move(texts).take_error();
  return wire::ordered_json(*texts);
}

Result<wire::ordered_json> reword_clear_command(const wire::Call&, const AppDataDir& app_data_dir) {
  auto st = reword_clear(app_data_dir);
  if (!st) return std::move(st).take_error();
  // Success is answered with JSON null.
  return wire::ordered_json(nullptr);
}

}  // namespace tovik::reword
