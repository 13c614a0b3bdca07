// Reads arbitrary bytes as a client message and as a settings document; whatever is read is
// written back and read again, which must give the same value: the written form is one the
// reader takes, and it says all there is in the value. Built with address and
// undefined-behaviour checks; any crash, UB report or broken round trip fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvar_transport/client_message.h"
#include "tolvar_transport/settings.h"

namespace {

using namespace tolvar_transport;

template <class T>
std::string written(const T& value) {
  std::string out;
  if (!json::append_json(out, value)) __builtin_trap();  // read text is UTF-8: always writable
  return out;
}

// Read → write → read → write: the second reading must succeed and write the same text.
template <class T>
T round_trip(const T& first) {
  const std::string text = written(first);
  auto again = json::from_text<T>(text);
  if (!again) __builtin_trap();
  if (written(*again) != text) __builtin_trap();
  return std::move(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = parse_client_message(text)) (void)round_trip(*message);
  if (auto settings = json::from_text<RecorderSettings>(text)) {
    if (!(round_trip(*settings) == *settings)) __builtin_trap();
  }
  return 0;
}

// g++ instruments floating-point comparisons as well; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
