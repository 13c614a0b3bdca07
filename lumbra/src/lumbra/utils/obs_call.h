// `call_on_obs_thread`: run_on_obs_thread as the layer's operations use it. A failure to
// run the closure on the OBS thread becomes InvocationError with that failure's display
// text; an error the closure itself returns reaches the caller unchanged.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "lumbra/error.h"
#include "lumbra/runtime.h"

namespace lumbra {

namespace detail {
template <class T>
struct FlatExpected {
  using type = std::expected<T, ObsWrapperError>;
};
template <class T>
struct FlatExpected<std::expected<T, ObsWrapperError>> {
  using type = std::expected<T, ObsWrapperError>;
};
}  // namespace detail

// The closure may return a plain value, void, or std::expected<T, ObsWrapperError>; the
// result is std::expected<T, ObsWrapperError> either way. Blocks within the runtime's call
// bound; runs in place on the OBS thread.
template <class F>
requires std::invocable < std::decay_t<F>
& > auto call_on_obs_thread(const ObsRuntime& runtime, F&& closure) ->
    typename detail::FlatExpected<std::invoke_result_t<std::decay_t<F>&>>::type {
  auto ran = run_on_obs_thread(runtime, std::forward<F>(closure));
  if (!ran) return std::unexpected(into_invocation_error(std::move(ran.error())));
  using R = std::invoke_result_t<std::decay_t<F>&>;
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*ran);
  }
}

}  // namespace lumbra
