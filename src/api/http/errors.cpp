// Error replies.
#include "api/http/errors.hpp"

#include <string>

namespace vestrel::api {

// Keeps the shape of an error body in one place: the mappers below take status and text from the
// error object itself and pass them here, so the status of a new error kind is decided in its
// error type.
Response error_reply(unsigned status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return Response::json(status, body);
}

Response ndi_err(ndi::NdiError error) { return error_reply(error.http_status(), error.message()); }

Response dest_err(const DestinationsError& error) { return error_reply(error.http_status(), error.message()); }

Response amp_err(const AmplifiersError& error) { return error_reply(error.http_status(), error.message()); }

Response fo_err(const FailoversError& error) { return error_reply(error.http_status(), error.message()); }

Response salvo_err(const SalvoError& error) { return error_reply(error.http_status(), error.message()); }

}  // namespace vestrel::api
