// `ObsOutputOps`: the operations of an output handle, as the context's list of outputs
// holds them.
//
// The output code extends this interface with the rest of an output's control operations;
// the context needs only the activity query (a video reset refuses active outputs).
#pragma once

#include <expected>

#include "lumbra/error.h"

namespace lumbra {

class ObsOutputOps {
 public:
  virtual ~ObsOutputOps() = default;
  // obs_output_active, run on the OBS thread; InvocationError when that run fails.
  virtual std::expected<bool, ObsWrapperError> is_active() const = 0;
};

}  // namespace lumbra
