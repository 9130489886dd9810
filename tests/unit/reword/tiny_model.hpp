#pragma once
// Test helpers: a fresh directory per test, tiny decoder models written by
// tests/fixtures/reword/make_model.py (python3-onnx), and a staged model directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/process.hpp"

namespace reword_test {

namespace fs = std::filesystem;

inline const fs::path kFixtures = fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/reword";

// A directory of its own for the running test.
inline fs::path test_dir() {
  const char* root = std::getenv("TOVIK_TEST_TMP");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  fs::path dir = fs::path(root != nullptr ? root : ::testing::TempDir()) / "cases" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void make_model(const fs::path& out, const std::vector<std::string>& args) {
  fs::create_directories(out.parent_path());
  tovik::process::Options o;
  o.argv = {"/usr/bin/python3", (kFixtures / "make_model.py").string(), out.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = tovik::process::run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The six model files: the fixture tokenizer (vocabulary 421), a tiny network made with
// `model_args` (its vocabulary defaults to the tokenizer's), and four presence-only files.
inline void stage(const fs::path& model_dir, std::vector<std::string> model_args) {
  for (const char* name : {"config.json", "generation_config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
    write_file(model_dir / name, "{}");
  }
  fs::create_directories(model_dir);
  fs::copy_file(kFixtures / "tokenizer.json", model_dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  model_args.insert(model_args.begin(), {"--vocab", "421"});
  make_model(model_dir / "onnx/model_q4.onnx", model_args);
}

}  // namespace reword_test
