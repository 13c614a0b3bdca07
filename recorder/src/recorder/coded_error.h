// Error codes inside error chains: how a failure tells the client what kind of failure it
// was.
//
// A `CodedError` is one layer of a support::Error chain (the wire types' ErrorCodeLayer).
// Its own text is "error code: " followed by the code's name (`BadRequest`, `Conflict`,
// `InvalidState`, `Internal`, `Unsupported`), so it shows in the joined message at its
// place in the chain. The first coded layer met from the outside in decides the code a
// client sees; a chain without one is `internal`. Plain values, any thread.
#pragma once

#include <string>

#include "support/error_chain.h"
#include "tolvar_transport/error_code.h"

namespace recorder {

using CodedError = tolvar_transport::ErrorCodeLayer;
using tolvar_transport::error_code_of;

// `error` with a CodedError layer put in front of it.
support::Error coded(tolvar_transport::ErrorCode code, support::Error error);
// A plain sentence under a CodedError layer.
support::Error coded(tolvar_transport::ErrorCode code, std::string sentence);

}  // namespace recorder
