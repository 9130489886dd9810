/*
 * Exposes the remote fetch as two router handlers. Each decodes the "request" argument, runs the
 * production fetch and encodes the response, either as a JSON value or as JSON text. A decoding or
 * fetch error is returned unchanged as the handler's error.
 */
#include "remote_fetch/commands.hpp"

#include "remote_fetch/remote_fetch.hpp"

namespace tovik::remote_fetch {

Result<wire::ordered_json> remote_fetch_command(const wire::Call& call) {
  auto request = call.arg<RemoteFetchRequest>("request", decode_request);
  if (!request) return std::move(request).take_error();
  auto response = remote_fetch(std::move(*request));
  if (!response) return std::move(response).take_error();
  return encode_response(*response);
}

Result<std::string> remote_fetch_command_json(const wire::Call& call) {
  auto request = call.arg<RemoteFetchRequest>("request", decode_request);
  if (!request) return std::move(request).take_error();
  auto response = remote_fetch(std::move(*request));
  if (!response) return std::move(response).take_error();
  return write_response(*response);
}

}  // namespace tovik::remote_fetch
