/*
 * Declares, as plain C, the part of ONNX Runtime's function table that this program calls, so the
 * build needs no runtime header. The opaque handle types stand for objects that only the library
 * creates. OrtApi reproduces the table slot by slot, with Slot members and Slot arrays filling the
 * runs that are never called. OrtApiBase is what the library's one export returns, and its GetApi
 * hands out the table for kApiVersion. The static_asserts pin each called slot to its index, so a
 * miscounted padding array stops the build instead of calling the wrong function.
 */
#pragma once
// Our own declaration of the part of ONNX Runtime's C API that we call. The library is loaded at
// run time (dlopen) and exports one symbol, OrtGetApiBase; everything else is reached through the
// function table it hands out. That table is append-only across releases, so every slot up to the
// last one we use is declared here in its place; slots we never call are plain padding.
#include <cstddef>
#include <cstdint>

namespace tovik::ort::capi {

extern "C" {

// These are never defined here, so code can only hold pointers to them; the library creates the
// objects and the matching Release slots destroy them.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

using OrtStatusPtr = OrtStatus*;
using Slot = void*;  // a function we never call

// Enumerations, as the ABI passes them (C enums are int-sized).
enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
// Only the element types and type kinds that the tensor code checks are named; the values are the
// library's own and must keep these numbers.
enum ONNXTensorElementDataType : int { kElementFloat = 1, kElementInt64 = 7 };
enum ONNXType : int { kTypeUnknown = 0, kTypeTensor = 1 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };

// Every member is one pointer wide (a function pointer, a Slot or an array of Slots), so member n
// sits at n × sizeof(void*) with no padding between them.
struct OrtApi {
  Slot CreateStatus;                                                            // 0
  Slot GetErrorCode;                                                            // 1
  // Only reads the status's text; the status itself still has to go through ReleaseStatus (93).
  const char* (*GetErrorMessage)(const OrtStatus* status);                      // 2
  OrtStatusPtr (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out);  // 3
  Slot CreateEnvWithCustomLogger;                                               // 4
  Slot EnableTelemetryEvents;                                                   // 5
  OrtStatusPtr (*DisableTelemetryEvents)(const OrtEnv* env);                    // 6
  OrtStatusPtr (*CreateSession)(const OrtEnv* env, const char* model_path,
                                const OrtSessionOptions* options, OrtSession** out);  // 7
  Slot CreateSessionFromArray;                                                  // 8
  // input_names and inputs are parallel arrays of input_len entries; outputs receives one value
  // per entry of output_names, in the same order.
  OrtStatusPtr (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                      const char* const* input_names, const OrtValue* const* inputs, std::size_t input_len,
                      const char* const* output_names, std::size_t output_names_len,
                      OrtValue** outputs);                                      // 9
  OrtStatusPtr (*CreateSessionOptions)(OrtSessionOptions** out);                // 10
  // Nineteen padding slots cover 11 through 29: 11 + 19 = 30, which puts SessionGetInputCount at
  // 30, as checked below.
  Slot session_option_setters[19];                                              // 11..29
  OrtStatusPtr (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);   // 30
  OrtStatusPtr (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);  // 31
  Slot SessionGetOverridableInitializerCount;                                   // 32
  OrtStatusPtr (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                          OrtTypeInfo** out);                   // 33
  Slot SessionGetOutputTypeInfo;                                                // 34
  Slot SessionGetOverridableInitializerTypeInfo;                                // 35
  // The returned name is allocated with `allocator` and goes back through AllocatorFree (76) on
  // that same allocator; SessionGetOutputName works the same way.
  OrtStatusPtr (*SessionGetInputName)(const OrtSession* session, std::size_t index,
                                      OrtAllocator* allocator, char** out);     // 36
  OrtStatusPtr (*SessionGetOutputName)(const OrtSession* session, std::size_t index,
                                       OrtAllocator* allocator, char** out);    // 37
  Slot SessionGetOverridableInitializerName;                                    // 38
  // 39 + 9 = 48, so CreateTensorAsOrtValue follows directly.
  Slot run_options_functions[9];                                                // 39..47
  // The runtime allocates the tensor's buffer with `allocator`; GetTensorMutableData (51) then
  // gives the address where its elements are written or read.
  OrtStatusPtr (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const std::int64_t* shape,
                                         std::size_t shape_len, ONNXTensorElementDataType type,
                                         OrtValue** out);                       // 48
  Slot CreateTensorWithDataAsOrtValue;                                          // 49
  OrtStatusPtr (*IsTensor)(const OrtValue* value, int* out);                    // 50
  OrtStatusPtr (*GetTensorMutableData)(OrtValue* value, void** out);            // 51
  // 52 + 3 = 55, where CastTypeInfoToTensorInfo sits.
  Slot string_tensor_functions[3];                                              // 52..54
  OrtStatusPtr (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                           const OrtTensorTypeAndShapeInfo** out);  // 55
  // Separates tensors (kTypeTensor) from other inputs; only a tensor's type info can be cast to
  // the shape info that GetDimensions reads.
  OrtStatusPtr (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out);  // 56
  Slot CreateTensorTypeAndShapeInfo;                                            // 57
  Slot SetTensorElementType;                                                    // 58
  Slot SetDimensions;                                                           // 59
  OrtStatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                       ONNXTensorElementDataType* out);         // 60
  OrtStatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 61
  // `dims` must have room for the count that GetDimensionsCount (61) reported.
  OrtStatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims,
                                std::size_t dims_len);                          // 62
  Slot GetSymbolicDimensions;                                                   // 63
  OrtStatusPtr (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
  OrtStatusPtr (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
  Slot GetTypeInfo;                                                             // 66
  Slot GetValueType;                                                            // 67
  Slot CreateMemoryInfo;                                                        // 68
  Slot CreateCpuMemoryInfo;                                                     // 69
  // 70 + 5 = 75, the position of AllocatorAlloc.
  Slot memory_info_functions[5];                                                // 70..74
  Slot AllocatorAlloc;                                                          // 75
  OrtStatusPtr (*AllocatorFree)(OrtAllocator* allocator, void* p);              // 76
  Slot AllocatorGetInfo;                                                        // 77
  OrtStatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);           // 78
  // 79 + 13 = 92, so the Release functions begin right after.
  Slot value_and_kernel_functions[13];                                          // 79..91
  // Unlike the calls above, the Release slots return no status, so they report no failure.
  void (*ReleaseEnv)(OrtEnv* env);                                              // 92
  void (*ReleaseStatus)(OrtStatus* status);                                     // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);                               // 94
  void (*ReleaseSession)(OrtSession* session);                                  // 95
  void (*ReleaseValue)(OrtValue* value);                                        // 96
  void (*ReleaseRunOptions)(OrtRunOptions* options);                            // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo* info);                                   // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);       // 99
  // This is the last slot that is called; the library's table goes on past it, and this struct
  // covers only a prefix of it.
  void (*ReleaseSessionOptions)(OrtSessionOptions* options);                    // 100
};

// Returned by the library's single export: GetApi picks a table revision, and GetVersionString
// gives the runtime's version text.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

}  // extern "C"

// The table position of every slot we call is fixed by the library's ABI.
static_assert(offsetof(OrtApi, GetErrorMessage) == 2 * sizeof(void*));
// Each expected offset scales with sizeof(void*), so these checks hold on 32-bit and 64-bit builds
// alike.
static_assert(offsetof(OrtApi, CreateSession) == 7 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionOptions) == 10 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputCount) == 30 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputName) == 36 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorAsOrtValue) == 48 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToTensorInfo) == 55 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorElementType) == 60 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorFree) == 76 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
// Checks the end of the longest padding run, value_and_kernel_functions, together with the start
// of the Release block.
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));

// The table revision we ask for: every slot above exists since the first one, and any library
// from the last several years serves it.
inline constexpr std::uint32_t kApiVersion = 11;

}  // namespace tovik::ort::capi
