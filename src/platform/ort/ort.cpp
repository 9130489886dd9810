/*
 * Loads the ONNX Runtime shared library at run time with dlopen and takes its C API table. One
 * process-wide Runtime holds that table, an environment and the default allocator. runtime()
 * publishes it once through an atomic pointer, a mutex serialises the first load, and the object
 * is never freed. Value, SessionBuilder and Session wrap opaque runtime handles and release them
 * through api(), which dereferences the published Runtime. A Runtime must therefore exist before
 * any of them holds a handle, and the factories here load it first. Tensors built by make_tensor
 * go into Session::run, whose outputs return as owning Values read through f32().
 */
#include "platform/ort/ort.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/ort/ort_api.hpp"

namespace tovik::ort {

using namespace capi;

namespace {

// What a loaded library gives us; created once and kept for the life of the process (the
// library is never unloaded: sessions and values may outlive any one user).
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtAllocator* allocator = nullptr;
  std::string version;
};

// Unless this is set, the runtime keeps a device id and an event database under the user's cache
// directory (even with telemetry events disabled). It is read from the environment, so it is set
// here, during static initialisation, before any thread of the program exists.
[[maybe_unused]] const bool g_no_device_tracking = [] { return setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0; }();

// Serialises the first load and the candidate list. After publication, readers use g_runtime
// without it.
std::mutex g_load_mutex;
std::atomic<const Runtime*> g_runtime{nullptr};
std::vector<std::filesystem::path> g_candidates;  // empty: the defaults
// Distinguishes "never set" from "set to an empty list". An empty list tries nothing, and the load
// fails with "not found".
bool g_candidates_set = false;

// Precondition: runtime() has already succeeded.
const OrtApi& api() { return *g_runtime.load(std::memory_order_acquire)->api; }

// Copies the message out of a status and releases it.
std::string take_message(const OrtApi& a, OrtStatus* status) {
  const char* text = a.GetErrorMessage(status);
  std::string out = text != nullptr ? text : "unknown ONNX Runtime error";
  a.ReleaseStatus(status);
  return out;
}

// A null status means success. Any other status is consumed and turned into an error.
Status check(OrtStatus* status) {
  if (status == nullptr) return {};
  return err(take_message(api(), status));
}

std::string dl_error() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

// Runs with g_load_mutex held. The re-check covers a thread that finished loading while this one
// waited for the lock.
Result<const Runtime*> load_locked() {
  if (const Runtime* r = g_runtime.load(std::memory_order_acquire)) return r;
  const auto candidates = g_candidates_set ? g_candidates : default_library_candidates();
  void* handle = nullptr;
  std::string failures;
  for (const auto& c : candidates) {
    // A bare name goes through the loader's own search; a path is only tried when it exists, so
    // the error names the real reason rather than a list of absent files.
    const bool bare = !c.has_parent_path();
    std::error_code ec;
    if (!bare && !std::filesystem::exists(c, ec)) continue;
    // RTLD_NOW resolves all symbols now, so a broken library fails here rather than at first use.
    // RTLD_LOCAL keeps its symbols out of the global namespace. The first candidate that opens
    // wins.
    handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    if (!failures.empty()) failures += "; ";
    failures += dl_error();
  }
  if (handle == nullptr) {
    // Reached when the list is empty or names only paths that do not exist.
    if (failures.empty()) failures = std::string(kLibraryName) + " not found";
    return err("cannot load ONNX Runtime: " + failures);
  }
  auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) return err("cannot load ONNX Runtime: " + dl_error());
  const OrtApiBase* base = get_base();
  // The version is read before the API is requested so that a refused API version can be named in
  // the error.
  const std::string version = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : "?";
  const OrtApi* a = base != nullptr && base->GetApi != nullptr ? base->GetApi(kApiVersion) : nullptr;
  if (a == nullptr) {
    return err("ONNX Runtime " + version + " does not serve API version " + std::to_string(kApiVersion));
  }
  auto runtime = std::make_unique<Runtime>();
  runtime->api = a;
  runtime->version = version;
  if (OrtStatus* s = a->CreateEnv(kLogError, "tovik", &runtime->env)) return err(take_message(*a, s));
  // Usage telemetry is on by default in some builds; the program never reports anything.
  if (OrtStatus* s = a->DisableTelemetryEvents(runtime->env)) {
    std::string m = take_message(*a, s);
    // The env is released, nothing is published, and the next call tries the whole load again.
    a->ReleaseEnv(runtime->env);
    return err(m);
  }
  if (OrtStatus* s = a->GetAllocatorWithDefaultOptions(&runtime->allocator)) {
    std::string m = take_message(*a, s);
    a->ReleaseEnv(runtime->env);
    return err(m);
  }
  // The release store pairs with the acquire loads, so readers see every field filled in.
  const Runtime* r = runtime.release();
  g_runtime.store(r, std::memory_order_release);
  return r;
}

Result<const Runtime*> runtime() {
  // Fast path, taken without the lock once a Runtime is published.
  if (const Runtime* r = g_runtime.load(std::memory_order_acquire)) return r;
  std::lock_guard lock(g_load_mutex);
  return load_locked();
}

// Frees a string the default allocator handed out.
void free_string(char* s) {
  // Names handed out by the runtime's allocator must go back through it. A failure to free is
  // ignored.
  if (s != nullptr) (void)check(api().AllocatorFree(g_runtime.load()->allocator, s));
}

// A new tensor owning a copy of `data`; the caller wraps the pointer.
template <class T>
Result<OrtValue*> make_tensor(std::span<const T> data, std::span<const std::int64_t> shape,
                              ONNXTensorElementDataType type) {
  auto rt = runtime();
  if (!rt) return std::move(rt).take_error();
  const auto shown = [&] {
    std::string dims;
    for (const auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    return "shape [" + dims + "]";
  };
  // Example: shape [2, 3] needs 6 values. An empty shape needs exactly 1, and any dimension of 0
  // needs an empty span.
  std::size_t count = 1;
  for (const auto d : shape) {
    if (d < 0) return err("negative dimension in tensor shape");
    // A product that wrapped around could match the data and hand the runtime an absurd shape.
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) {
      return err(shown() + " holds more values than a size can count");
    }
  }
  if (count != data.size()) {
    return err(shown() + " needs " + std::to_string(count) + " values, got " + std::to_string(data.size()));
  }
  const OrtApi& a = *(*rt)->api;
  OrtValue* value = nullptr;
  // The runtime allocates the buffer and the data is copied in, so the tensor never refers to the
  // caller's memory.
  if (auto s = check(a.CreateTensorAsOrtValue((*rt)->allocator, shape.data(), shape.size(), type, &value)); !s) {
    return std::move(s).take_error();
  }
  if (!data.empty()) {
    void* dst = nullptr;
    if (auto s = check(a.GetTensorMutableData(value, &dst)); !s) {
      // The new tensor is released before the error is returned.
      a.ReleaseValue(value);
      return std::move(s).take_error();
    }
    std::memcpy(dst, data.data(), data.size_bytes());
  }
  return value;
}

}  // namespace

std::vector<std::filesystem::path> default_library_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Example: with the executable at prefix/bin/prog, the order is prefix/lib, then prefix/bin,
  // then the bare name for the loader's search. If /proc/self/exe cannot be read, only the bare
  // name is tried.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.push_back(exe.parent_path().parent_path() / "lib" / kLibraryName);
    out.push_back(exe.parent_path() / kLibraryName);
  }
  out.emplace_back(kLibraryName);
  return out;
}

void set_library_candidates(std::vector<std::filesystem::path> candidates) {
  // Affects only a load not yet done. Once a Runtime is published, load_locked returns it without
  // reading the list.
  std::lock_guard lock(g_load_mutex);
  g_candidates = std::move(candidates);
  g_candidates_set = true;
}

Result<std::string> version() {
  auto rt = runtime();
  if (!rt) return std::move(rt).take_error();
  return (*rt)->version;
}

// ---- Value

Value& Value::operator=(Value&& other) noexcept {
  // Releases any handle this Value holds and takes other's. Other is left null, so its destructor
  // releases nothing.
  if (this != &other) {
    if (value_ != nullptr) api().ReleaseValue(static_cast<OrtValue*>(value_));
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

Value::~Value() {
  if (value_ != nullptr) api().ReleaseValue(static_cast<OrtValue*>(value_));
}

Result<Value> Value::tensor_i64(std::span<const std::int64_t> data, std::span<const std::int64_t> shape) {
  auto v = make_tensor<std::int64_t>(data, shape, kElementInt64);
  if (!v) return std::move(v).take_error();
  return Value(*v);
}

Result<Value> Value::tensor_f32(std::span<const float> data, std::span<const std::int64_t> shape) {
  auto v = make_tensor<float>(data, shape, kElementFloat);
  if (!v) return std::move(v).take_error();
  return Value(*v);
}

Result<Value::FloatTensor> Value::f32() const {
  if (value_ == nullptr) return err("no value");
  const OrtApi& a = api();
  auto* v = static_cast<OrtValue*>(value_);
  int is_tensor = 0;
  if (auto s = check(a.IsTensor(v, &is_tensor)); !s) return std::move(s).take_error();
  if (is_tensor == 0) return err("value is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto s = check(a.GetTensorTypeAndShape(v, &info)); !s) return std::move(s).take_error();
  // Releases the shape info on every return from here on.
  struct InfoGuard {
    const OrtApi& a;
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { a.ReleaseTensorTypeAndShapeInfo(p); }
  } guard{a, info};
  ONNXTensorElementDataType type{};
  if (auto s = check(a.GetTensorElementType(info, &type)); !s) return std::move(s).take_error();
  if (type != kElementFloat) {
    return err("tensor element type is " + std::to_string(static_cast<int>(type)) + ", expected float32 (1)");
  }
  std::size_t rank = 0;
  if (auto s = check(a.GetDimensionsCount(info, &rank)); !s) return std::move(s).take_error();
  FloatTensor out;
  out.shape.resize(rank);
  // A rank-0 tensor leaves shape empty and skips the dimension query.
  if (rank > 0) {
    if (auto s = check(a.GetDimensions(info, out.shape.data(), rank)); !s) return std::move(s).take_error();
  }
  std::size_t count = 0;
  if (auto s = check(a.GetTensorShapeElementCount(info, &count)); !s) return std::move(s).take_error();
  void* data = nullptr;
  // With zero elements data stays null and the span is empty.
  if (count > 0) {
    if (auto s = check(a.GetTensorMutableData(v, &data)); !s) return std::move(s).take_error();
  }
  // The span points into the tensor's own memory. It is valid only while this Value holds the same
  // handle.
  out.data = std::span<const float>(static_cast<const float*>(data), count);
  return out;
}

// ---- SessionBuilder

Result<SessionBuilder> SessionBuilder::create() {
  auto rt = runtime();
  if (!rt) return std::move(rt).take_error();
  OrtSessionOptions* options = nullptr;
  if (auto s = check((*rt)->api->CreateSessionOptions(&options)); !s) return std::move(s).take_error();
  return SessionBuilder(options);
}

SessionBuilder::~SessionBuilder() {
  if (options_ != nullptr) api().ReleaseSessionOptions(static_cast<OrtSessionOptions*>(options_));
}

Result<Session> SessionBuilder::load(const std::filesystem::path& model) const {
  // Reads the Runtime without loading it; create() has already loaded it for this builder.
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  OrtSession* session = nullptr;
  if (auto s = check(rt->api->CreateSession(rt->env, model.c_str(), static_cast<OrtSessionOptions*>(options_),
                                            &session));
      !s) {
    return std::move(s).take_error();
  }
  return Session(session);
}

// ---- Session

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) api().ReleaseSession(static_cast<OrtSession*>(session_));
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

Session::~Session() {
  if (session_ != nullptr) api().ReleaseSession(static_cast<OrtSession*>(session_));
}

Result<std::vector<InputInfo>> Session::inputs() const {
  const OrtApi& a = api();
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  auto* session = static_cast<OrtSession*>(session_);
  std::size_t count = 0;
  if (auto s = check(a.SessionGetInputCount(session, &count)); !s) return std::move(s).take_error();
  std::vector<InputInfo> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    InputInfo info;
    char* name = nullptr;
    if (auto s = check(a.SessionGetInputName(session, i, rt->allocator, &name)); !s) {
      return std::move(s).take_error();
    }
    // The name is copied into a std::string before the runtime's buffer is freed.
    info.name = name;
    free_string(name);
    OrtTypeInfo* type_info = nullptr;
    if (auto s = check(a.SessionGetInputTypeInfo(session, i, &type_info)); !s) return std::move(s).take_error();
    ONNXType kind = kTypeUnknown;
    Status st = check(a.GetOnnxTypeFromTypeInfo(type_info, &kind));
    // Only tensor inputs get is_tensor and dims. Other kinds keep InputInfo's defaults.
    if (st && kind == kTypeTensor) {
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by type_info
      st = check(a.CastTypeInfoToTensorInfo(type_info, &tensor));
      std::size_t rank = 0;
      if (st && tensor != nullptr) st = check(a.GetDimensionsCount(tensor, &rank));
      if (st && tensor != nullptr) {
        info.is_tensor = true;
        info.dims.resize(rank);
        if (rank > 0) st = check(a.GetDimensions(tensor, info.dims.data(), rank));
      }
    }
    // type_info is released on every path, including after a failed query, before st is checked.
    a.ReleaseTypeInfo(type_info);
    if (!st) return std::move(st).take_error();
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<std::string>> Session::output_names() const {
  const OrtApi& a = api();
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  auto* session = static_cast<OrtSession*>(session_);
  std::size_t count = 0;
  if (auto s = check(a.SessionGetOutputCount(session, &count)); !s) return std::move(s).take_error();
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto s = check(a.SessionGetOutputName(session, i, rt->allocator, &name)); !s) {
      return std::move(s).take_error();
    }
    out.emplace_back(name);
    free_string(name);
  }
  return out;
}

Result<std::vector<std::pair<std::string, Value>>> Session::run(std::span<const std::string> input_names,
                                                                std::span<const Value> inputs) {
  if (input_names.size() != inputs.size()) return err("input names and values differ in number");
  // Every model output is requested, in the session's own order.
  auto names = output_names();
  if (!names) return std::move(names).take_error();
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  in_names.reserve(inputs.size());
  in_values.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    in_names.push_back(input_names[i].c_str());
    // The inputs' handles are borrowed; ownership stays with the caller's Values.
    in_values.push_back(static_cast<const OrtValue*>(inputs[i].value_));
  }
  std::vector<const char*> out_names;
  out_names.reserve(names->size());
  for (const auto& n : *names) out_names.push_back(n.c_str());
  std::vector<OrtValue*> outputs(out_names.size(), nullptr);
  if (auto s = check(api().Run(static_cast<OrtSession*>(session_), nullptr, in_names.data(), in_values.data(),
                               in_values.size(), out_names.data(), out_names.size(), outputs.data()));
      !s) {
    // Outputs the runtime filled before failing are released so that none leak.
    for (OrtValue* v : outputs) {
      if (v != nullptr) api().ReleaseValue(v);
    }
    return std::move(s).take_error();
  }
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(outputs.size());
  // Each returned Value takes ownership of its output handle. Names are moved out because *names
  // is not used again.
  for (std::size_t i = 0; i < outputs.size(); ++i) out.emplace_back(std::move((*names)[i]), Value(outputs[i]));
  return out;
}

}  // namespace tovik::ort
