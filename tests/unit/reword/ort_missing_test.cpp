// Without a loadable ONNX Runtime, loading a model is an ordinary error.
#include <gtest/gtest.h>

#include "platform/ort/ort.hpp"
#include "reword/rewrite.hpp"
#include "tiny_model.hpp"

namespace {

using namespace reword_test;

TEST(OrtMissing, NoLibraryIsAnOrtBuilderError) {
  const fs::path dir = test_dir();
  const fs::path not_elf = dir / "libonnxruntime.so.1";
  write_file(not_elf, "not a shared object");
  stage(dir / "model", {});

  tovik::ort::set_library_candidates({dir / "absent/libonnxruntime.so.1"});
  auto missing = tovik::reword::get_or_load_engine(dir / "model");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "ort builder: cannot load ONNX Runtime: libonnxruntime.so.1 not found");

  tovik::ort::set_library_candidates({not_elf});
  auto broken = tovik::reword::get_or_load_engine(dir / "model");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("ort builder: cannot load ONNX Runtime: " + not_elf.string() + ":", 0), 0u)
      << broken.error();
}

}  // namespace
