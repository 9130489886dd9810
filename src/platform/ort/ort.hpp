#pragma once
// A small C++ layer over ONNX Runtime's C API, loaded at run time. Nothing here throws: every
// failure is a Result carrying ONNX Runtime's own error text (or ours, for a library that cannot
// be loaded). A missing library is an ordinary error, never a crash.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::ort {

inline constexpr const char* kLibraryName = "libonnxruntime.so.1";

// Where the library is looked for, in order: the build's or installation's lib directory beside
// the executable ("<exe dir>/../lib"), the executable's own directory, then the system's search
// path (which also covers the executable's run path).
std::vector<std::filesystem::path> default_library_candidates();
// Replaces the candidates; only takes effect before the library has been loaded (tests point it
// at a missing file to see the failure).
void set_library_candidates(std::vector<std::filesystem::path> candidates);

// The runtime's version text ("1.30.0"), loading the library if needed.
Result<std::string> version();

class Session;

// An OrtValue owned by us. Tensors we build own a copy of their data.
class Value {
 public:
  Value() = default;
  Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  // A tensor of the given shape holding a copy of `data`; fails when the element count differs
  // from the product of the shape.
  static Result<Value> tensor_i64(std::span<const std::int64_t> data, std::span<const std::int64_t> shape);
  static Result<Value> tensor_f32(std::span<const float> data, std::span<const std::int64_t> shape);

  // A float32 tensor's shape and a view of its data (valid while this Value lives).
  struct FloatTensor {
    std::vector<std::int64_t> shape;
    std::span<const float> data;
  };
  Result<FloatTensor> f32() const;

 private:
  friend class Session;
  explicit Value(void* value) : value_(value) {}
  void* value_ = nullptr;  // OrtValue*
};

// One model input as the session describes it. Dimensions are only known for tensors; dynamic
// dimensions are reported as -1 (or another non-positive value).
struct InputInfo {
  std::string name;
  bool is_tensor = false;
  std::vector<std::int64_t> dims;
};

class SessionBuilder {
 public:
  // Loads the library if needed, creates the process-wide environment and default session
  // options (CPU execution provider, nothing set).
  static Result<SessionBuilder> create();
  SessionBuilder(SessionBuilder&& other) noexcept : options_(std::exchange(other.options_, nullptr)) {}
  SessionBuilder& operator=(SessionBuilder&&) = delete;
  SessionBuilder(const SessionBuilder&) = delete;
  ~SessionBuilder();

  Result<Session> load(const std::filesystem::path& model) const;

 private:
  explicit SessionBuilder(void* options) : options_(options) {}
  void* options_ = nullptr;  // OrtSessionOptions*
};

class Session {
 public:
  Session(Session&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Result<std::vector<InputInfo>> inputs() const;
  Result<std::vector<std::string>> output_names() const;

  // Runs with the named inputs and returns every output of the network by name, in the
  // network's order. One run at a time per session is the caller's business.
  Result<std::vector<std::pair<std::string, Value>>> run(std::span<const std::string> input_names,
                                                         std::span<const Value> inputs);

 private:
  friend class SessionBuilder;
  explicit Session(void* session) : session_(session) {}
  void* session_ = nullptr;  // OrtSession*
};

}  // namespace tovik::ort
