/*
 * Each command reads its arguments off the wire call, hands them with the local data directory and
 * the shared session to the matching capture handler, and turns the handler's outcome into JSON.
 * Two helpers cover the two outcome shapes: `answer` encodes a value-bearing Result through an
 * `encode` overload, and `unit` turns a plain Status into JSON null. Any error, whether from
 * decoding or from the handler, is passed back unchanged rather than encoded.
 */
#include "capture/commands.hpp"

#include "capture/signin.hpp"

namespace tovik::capture {
namespace {

// Moves the error out untouched, or else picks the `encode` overload for R, so every R used here
// needs one, such as CaptureResult or VectorResult.
template <class R>
Result<wire::ordered_json> answer(Result<R> r) {
  if (!r) return std::move(r).take_error();
  return encode(*r);
}

// A successful Status carries no value, so the page receives null.
Result<wire::ordered_json> unit(Status s) {
  if (!s) return std::move(s).take_error();
  return wire::ordered_json(nullptr);
}

}  // namespace

Result<wire::ordered_json> capture_page_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                CaptureSession& session) {
  auto spec = call.arg<CaptureSpec>("spec", decode_capture_spec);
  if (!spec) return std::move(spec).take_error();
  return answer(capture_page(app_local_data, session, std::move(*spec)));
}

Result<wire::ordered_json> capture_page_pdf_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                    CaptureSession& session) {
  auto spec = call.arg<CaptureSpec>("spec", decode_capture_spec);
  if (!spec) return std::move(spec).take_error();
  return answer(capture_page_pdf(app_local_data, session, std::move(*spec)));
}

Result<wire::ordered_json> capture_signin_open_command(const wire::Call& call, const LocalDataDir& app_local_data,
                                                       CaptureSession& session) {
  auto url = call.arg<std::string>("url", wire::as_string);
  if (!url) return std::move(url).take_error();
  // Width and height are read with `opt` rather than `arg`, so the page may leave them out; a
  // present value that `as_u32` rejects still stops the call before the handler runs.
  auto width = call.opt<std::uint32_t>("width", wire::as_u32);
  if (!width) return std::move(width).take_error();
  auto height = call.opt<std::uint32_t>("height", wire::as_u32);
  if (!height) return std::move(height).take_error();
  return unit(capture_signin_open(app_local_data, session, *url, *width, *height));
}

Result<wire::ordered_json> capture_clear_session_command(const wire::Call&, const LocalDataDir& app_local_data,
                                                         CaptureSession& session) {
  return unit(capture_clear_session(app_local_data, session));
}

Result<wire::ordered_json> capture_session_active_command(const wire::Call&, const LocalDataDir& app_local_data,
                                                          CaptureSession& session) {
  // The handler's answer is wrapped as it comes, with no error check, so this command never fails.
  return wire::ordered_json(capture_session_active(app_local_data, session));
}

}  // namespace tovik::capture
