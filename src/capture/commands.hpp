#pragma once
// Router rows of the capture commands: decode the wire arguments (first failure wins, the handler
// then does not run), call the handler, encode its answer. `capture_page`, `capture_page_pdf`,
// `capture_signin_open` and `capture_clear_session` block (run them on the blocking pool);
// `capture_session_active` answers at once. `app_local_data` is dirs::app_local_data_dir().
#include "capture/session.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::capture {

Result<wire::ordered_json> capture_page_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                CaptureSession& session);
Result<wire::ordered_json> capture_page_pdf_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                    CaptureSession& session);
Result<wire::ordered_json> capture_signin_open_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                       CaptureSession& session);
Result<wire::ordered_json> capture_clear_session_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                         CaptureSession& session);
Result<wire::ordered_json> capture_session_active_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                          CaptureSession& session);

}  // namespace tovik::capture
