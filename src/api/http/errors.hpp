// Error replies: the error of a store or of the NDI engine as an HTTP status and the JSON
// object {"error": message}.
//
// Every module error that reaches a client goes through `error_reply`. A store module adds its
// own mapping next to its error type, for example
//
//   Response dest_err(DestinationsError e) {
//     return error_reply_for(e, [](DestinationsError::Kind k) -> unsigned {
//       switch (k) { case DestinationsError::Kind::NotFound: return 404; ... }
//     });
//   }
//
// or, when the error already knows its status, `error_reply(e.http_status(), e.message())`.
// The message is used as it stands: no code, variant name or path is added.
#pragma once
#include <string_view>
#include <utility>

#include "api/http/messages.hpp"
#include "router/amplifiers.hpp"
#include "router/destinations.hpp"
#include "ndi/backend.hpp"
#include "router/salvos.hpp"
#include "router/source_failover.hpp"

namespace vestrel::api {

// `status` with {"error": message}, compact, content type "application/json".
Response error_reply(unsigned status, std::string_view message);

// For an error type with `kind` and `message()`: the status that `status_of(kind)` gives.
template <class E, class StatusOf>
Response error_reply_for(const E& error, StatusOf&& status_of) {
  return error_reply(std::forward<StatusOf>(status_of)(error.kind), error.message());
}

// NdiError: Runtime 500, NotFound 404, Rejected 409, Unavailable 503, FeatureDisabled 503,
// NotImplemented 501.
Response ndi_err(ndi::NdiError error);

// DestinationsError: Io 500, Parse 500, Invalid 400, NotFound 404, Exists 409, TooMany 409.
Response dest_err(const DestinationsError& error);

// AmplifiersError: Io 500, Parse 500, Invalid 400, NameInUse 409, TooMany 409.
Response amp_err(const AmplifiersError& error);

// FailoversError: Io 500, Parse 500, Invalid 400, NotFound 404, NameInUse 409, TooMany 409.
Response fo_err(const FailoversError& error);

// SalvoError: Io 500, Parse 500, Invalid 400, TooMany 409.
Response salvo_err(const SalvoError& error);

}  // namespace vestrel::api
