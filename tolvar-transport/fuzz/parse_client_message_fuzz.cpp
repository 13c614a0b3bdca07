// Feeds arbitrary bytes to parse_client_message: every line a client sends reaches it.
// Built with address and undefined-behaviour checks; any crash, leak or UB report fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvar_transport/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = tolvar_transport::parse_client_message(line);
  if (!message) (void)message.error().message();
  return 0;
}

// g++ instruments floating-point comparisons as well; libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
