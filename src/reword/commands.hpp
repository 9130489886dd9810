#pragma once
// Router rows of the rewriting model's page commands. Each adapter decodes the call's arguments
// in the command table's order (the first failure is the answer and the handler does not run),
// calls the handler and encodes its answer. The application handle is the application data
// directory as dirs::app_data_dir() gives it.
//
//   reword_probe     UI thread   → true/false
//   reword_put_file  task        raw body + header x-file → an empty binary value (the answer is
//                                an empty byte body, not JSON)
//   reword_generate  task        {system, sentence, count?, maxNewTokens?, temperature?, topP?}
//                                → list of texts; blocking work: run it on the blocking pool
//   reword_clear     task        → null
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"
#include "reword/model_files.hpp"

namespace tovik::reword {

Result<wire::ordered_json> reword_probe_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_put_file_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_generate_command(const wire::Call& call, const AppDataDir& app_data_dir);
Result<wire::ordered_json> reword_clear_command(const wire::Call& call, const AppDataDir& app_data_dir);

}  // namespace tovik::reword
