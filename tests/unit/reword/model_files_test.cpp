// Staging, probing and clearing the model files, through the command adapters as the router
// calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/core/dirs.hpp"
#include "reword/commands.hpp"
#include "reword/engine.hpp"
#include "reword/model_files.hpp"
#include "tiny_model.hpp"

namespace {

using namespace reword_test;
using tovik::wire::Call;
using tovik::wire::json;
using tovik::wire::ordered_json;
namespace reword = tovik::reword;

// Builds the call as the router would hand it to reword_put_file. The payload goes in as given,
// JSON or raw bytes, and the X-File header is added only when a name is passed, so std::nullopt
// gives a call with no header at all.
Call put_call(std::optional<std::string> x_file, std::variant<json, std::string> payload) {
  Call c{"reword_put_file", std::move(payload), {}};
  if (x_file) c.headers.emplace_back("X-File", *x_file);
  return c;
}

// Reads in binary into a std::string so embedded NUL bytes survive the comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModelFiles : public ::testing::Test {
 protected:
  // The application data directory as the router passes it: under the temporary XDG data home
  // the test runner made for this test.
  void SetUp() override {
    // The assertion ends SetUp early when the variable is unset, so no test runs against a real
    // user data directory.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr) << "run through tests/isolated";
    app = tovik::dirs::app_data_dir();
    ASSERT_EQ(app, fs::path(data_home) / "app.tovik.Desktop");
    // This is the one place the expected model location is spelled out; the tests compare
    // model_root and every staged path against it.
    model_dir = *app / "models/reword/smollm2-360m-instruct";
  }
  // Dereferenced with * below; built empty with AppDataDir{} or std::nullopt for the cases with no
  // known data directory.
  reword::AppDataDir app;
  fs::path model_dir;
};

TEST_F(ModelFiles, ModelRootIsFixedUnderTheDataDirectory) {
  EXPECT_EQ(reword::model_root(app).value(), model_dir);
  auto none = reword::model_root(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "app_data_dir: unknown path");
}

TEST_F(ModelFiles, ProbeCountsEveryFileThatCanBeQueried) {
  const Call probe{"reword_probe", json::object(), {}};
  EXPECT_EQ(reword::reword_probe_command(probe, app).value(), ordered_json(false));
  // Every listed file but one gets a byte, which must still probe false. The missing file is then
  // written empty, and probe turns true, so presence counts, not size.
  for (const auto name : reword::kModelFiles) {
    if (name != "onnx/model_q4.onnx") write_file(model_dir / name, "x");
  }
  EXPECT_EQ(reword::reword_probe_command(probe, app).value(), ordered_json(false)) << "model file missing";
  write_file(model_dir / "onnx/model_q4.onnx", "");
  EXPECT_EQ(reword::reword_probe_command(probe, app).value(), ordered_json(true));

  // A directory in place of a file counts, so does a link to something that exists; a dangling
  // link does not.
  fs::remove(model_dir / "config.json");
  // A directory at a model file's path still counts as present.
  fs::create_directory(model_dir / "config.json");
  EXPECT_TRUE(reword::reword_probe(app).value());
  fs::remove(model_dir / "tokenizer_config.json");
  // A link to a target that does not exist yet probes false; creating the target turns it true, so
  // the probe follows links.
  fs::create_symlink(model_dir / "elsewhere.json", model_dir / "tokenizer_config.json");
  EXPECT_FALSE(reword::reword_probe(app).value());
  write_file(model_dir / "elsewhere.json", "{}");
  EXPECT_TRUE(reword::reword_probe(app).value());

  auto none = reword::reword_probe_command(probe, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "app_data_dir: unknown path");
}

// The checks run in order: the header first, where non-ASCII or control bytes count as a missing
// header, then the exact file name, then the body kind, then the data directory. So "model.onnx"
// with a JSON body reports the name, and a JSON body with no data directory reports the body.
TEST_F(ModelFiles, PutRefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* what;
    Call call;
    bool with_app;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no header", put_call(std::nullopt, std::string("x")), true, "missing header x-file"},
      {"non-ASCII byte", put_call("tokenizer.json\xc3\xa9", std::string("x")), true, "missing header x-file"},
      {"control byte", put_call("tokenizer.json\n", std::string("x")), true, "missing header x-file"},
      {"letter case", put_call("Tokenizer.json", std::string("x")), true, "not a reword model file: Tokenizer.json"},
      {"trailing space", put_call("tokenizer.json ", std::string("x")), true, "not a reword model file: tokenizer.json "},
      {"parent prefix", put_call("../tokenizer.json", std::string("x")), true,
       "not a reword model file: ../tokenizer.json"},
      {"other relative form", put_call("onnx//model_q4.onnx", std::string("x")), true,
       "not a reword model file: onnx//model_q4.onnx"},
      {"tab is header text", put_call("\ttokenizer.json", std::string("x")), true,
       "not a reword model file: \ttokenizer.json"},
      {"bad name before JSON body", put_call("model.onnx", json::object()), true, "not a reword model file: model.onnx"},
      {"JSON body", put_call("tokenizer.json", json::object()), true, "reword_put_file expects a raw request body"},
      {"JSON body before data dir", put_call("tokenizer.json", json::object()), false,
       "reword_put_file expects a raw request body"},
      {"no data dir", put_call("tokenizer.json", std::string("x")), false, "app_data_dir: unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // When with_app is false, an empty AppDataDir stands for an unknown data directory.
    auto r = reword::reword_put_file_command(c.call, c.with_app ? app : reword::AppDataDir{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  // No case made models/, so each refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(*app / "models")) << "no refused call creates anything";
}

TEST_F(ModelFiles, PutCreatesFoldersAndReplacesWholeFiles) {
  // The explicit length of 11 keeps the embedded NUL, which the plain const char* constructor
  // would cut at five bytes.
  auto r = reword::reword_put_file_command(put_call("onnx/model_q4.onnx", std::string("first\0bytes", 11)), app);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_binary());
  EXPECT_TRUE(r->get_binary().empty()) << "the answer is an empty byte body";
  EXPECT_EQ(read_file(model_dir / "onnx/model_q4.onnx"), std::string("first\0bytes", 11));

  // A shorter second body must leave only "second", so the old file is replaced, not written over
  // from the start.
  ASSERT_TRUE(reword::reword_put_file_command(put_call("onnx/model_q4.onnx", std::string("second")), app).ok());
  EXPECT_EQ(read_file(model_dir / "onnx/model_q4.onnx"), "second");
  ASSERT_TRUE(reword::reword_put_file_command(put_call("config.json", std::string()), app).ok());
  EXPECT_EQ(fs::file_size(model_dir / "config.json"), 0u);

  // Only the files themselves are left: no temporary files beside them.
  std::vector<std::string> names;
  // The recursive listing includes directories too, which is why "onnx" appears among the names.
  for (const auto& e : fs::recursive_directory_iterator(model_dir)) names.push_back(fs::relative(e.path(), model_dir));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "onnx", "onnx/model_q4.onnx"}));
}

TEST_F(ModelFiles, PutFailuresNameThePathAndTheSystemError) {
  // "models" is a file: its folders cannot be made.
  write_file(*app / "models", "not a folder");
  const std::string x = "x";
  // models/ is a file here, so creating model_dir/onnx fails with ENOTDIR. The error names that
  // folder, not the file.
  auto mkdir = reword::reword_put_file(app, "onnx/model_q4.onnx", &x);
  ASSERT_FALSE(mkdir.ok());
  EXPECT_EQ(mkdir.error(), "mkdir " + (model_dir / "onnx").string() + ": Not a directory (os error 20)");

  // A folder where the file should go: the write fails, and no partial file is left behind.
  fs::remove(*app / "models");
  fs::create_directories(model_dir / "tokenizer.json");
  // A body of 1 MiB (1 << 20 bytes), so the failing write has real data to stage.
  const std::string body(1 << 20, 'b');
  auto write = reword::reword_put_file(app, "tokenizer.json", &body);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "write " + (model_dir / "tokenizer.json").string() + ": Is a directory (os error 21)");
  std::size_t entries = 0;
  // Only the tokenizer.json directory should remain in model_dir, so any temporary file made
  // beside it was deleted.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(model_dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file was removed";
}

TEST_F(ModelFiles, ClearRemovesTheModelAndEmptyParents) {
  const Call clear{"reword_clear", json::object(), {}};
  // Nothing there yet: still fine, and empty parents go.
  fs::create_directories(*app / "models/reword");
  // Clearing with nothing staged still returns null. It also removes the empty models/reword and
  // models folders but stops at the data directory.
  EXPECT_EQ(reword::reword_clear_command(clear, app).value(), ordered_json(nullptr));
  EXPECT_FALSE(fs::exists(*app / "models"));
  EXPECT_TRUE(fs::exists(*app)) << "the data directory itself stays";

  // A staged model goes with its folders, but "models" stays while it holds something else.
  write_file(model_dir / "onnx/model_q4.onnx", "x");
  write_file(model_dir / "config.json", "{}");
  // A sibling under models/ keeps models/ in place while the model folder goes.
  fs::create_directories(*app / "models/other");
  ASSERT_TRUE(reword::reword_clear(app).ok());
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_FALSE(fs::exists(*app / "models/reword"));
  EXPECT_TRUE(fs::exists(*app / "models/other"));

  // "models/reword" holding something else stops the tidying there.
  write_file(model_dir / "config.json", "{}");
  // An unrelated file in models/reword keeps that folder; only the model's own folders go.
  write_file(*app / "models/reword/notes.txt", "keep");
  ASSERT_TRUE(reword::reword_clear(app).ok());
  EXPECT_TRUE(fs::exists(*app / "models/reword/notes.txt"));

  // reword_clear with no data directory fails with the same message as probe and put.
  auto none = reword::reword_clear(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "app_data_dir: unknown path");
}

}  // namespace
