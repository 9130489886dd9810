// Without a loadable ONNX Runtime, loading a model is an ordinary error.
#include <gtest/gtest.h>

#include "platform/ort/ort.hpp"
#include "reword/rewrite.hpp"
#include "tiny_model.hpp"

namespace {

using namespace reword_test;

TEST(OrtMissing, NoUsableLibraryIsAnOrtBuilderError) {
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

  // A shared library that is not ONNX Runtime, and one too old for the table we ask for.
  tovik::ort::set_library_candidates({"libm.so.6"});
  auto other = tovik::reword::get_or_load_engine(dir / "model");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("ort builder: cannot load ONNX Runtime: "), std::string::npos) << other.error();
  EXPECT_NE(other.error().find("OrtGetApiBase"), std::string::npos) << other.error();

  tovik::ort::set_library_candidates({OLD_ORT_LIBRARY});
  auto old = tovik::reword::get_or_load_engine(dir / "model");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error(), "ort builder: ONNX Runtime 1.2.3 does not serve API version 11");
}

}  // namespace
