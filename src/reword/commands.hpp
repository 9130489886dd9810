#pragma once
// Router rows of the rewriting model's page commands. Each adapter decodes the call's arguments
// in the command table's order (the first failure is the answer and the handler does not run),
// calls the handler and encodes its answer. The only state is the application data directory,
// resolved anew for every call: pass dirs::app_data_dir() (absent when it cannot be resolved).
//
//   reword_probe     synchronous, UI thread        → true/false
//   reword_put_file  task on the async runtime     raw body + header x-file (call.payload holds the
//                                                  body as a string, call.headers the request
//                                                  headers) → ordered_json::binary({}): the page
//                                                  gets an empty byte body, not JSON
//   reword_generate  blocking: run it on the pool  {system, sentence, count?, maxNewTokens?,
//                    for blocking work             temperature?, topP?} → list of texts; it catches
//                                                  everything itself ("reword task panicked: …")
//   reword_clear     task on the async runtime     → null
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"
#include "reword/model_files.hpp"

namespace tovik::reword {

Result<wire::ordered_json> reword_probe_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_put_file_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_generate_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_clear_command(const wire::Call& call, const AppDataDir& app_data_dir);

}  // namespace tovik::reword
