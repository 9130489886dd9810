#pragma once
// The model directory of the local rewriting model and its six files: staged one at a time by the
// page, probed, and cleared together with the loaded engine.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace tovik::reword {

// The application data directory as the app resolves it (dirs::app_data_dir()); absent when it
// cannot be resolved.
using AppDataDir = std::optional<std::filesystem::path>;

inline constexpr std::string_view kModelDir = "models/reword/smollm2-360m-instruct";

// In the order every presence check visits them.
inline constexpr std::array<std::string_view, 6> kModelFiles = {
    "config.json",           "generation_config.json", "special_tokens_map.json",
    "tokenizer.json",        "tokenizer_config.json",  "onnx/model_q4.onnx",
};
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kNetworkFile = "onnx/model_q4.onnx";

// The model directory under the application data directory, or "app_data_dir: …".
Result<std::filesystem::path> model_root(const AppDataDir& app_data_dir);

// True when every model file can be queried (following symbolic links), checked in table order.
bool all_files_present(const std::filesystem::path& model_dir);

// reword_probe: whether all six files are on disk.
Result<bool> reword_probe(const AppDataDir& app_data_dir);

// reword_put_file: stores one file. `x_file` is the request header's value (absent when the
// header is missing); `body` is the raw request body, or null when the call carried JSON.
// The file is written to a temporary file beside it and renamed into place, so a failed or
// interrupted write never leaves a half-written file that counts as present.
Status reword_put_file(const AppDataDir& app_data_dir, const std::optional<std::string>& x_file,
                       const std::string* body);

// reword_clear: forgets the loaded engine of the directory, deletes the directory, then removes
// "models/reword" and "models" when they are left empty.
Status reword_clear(const AppDataDir& app_data_dir);

}  // namespace tovik::reword
