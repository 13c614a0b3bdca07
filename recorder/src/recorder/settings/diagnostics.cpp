/*
 * Appends settings diagnostics of a fixed severity and reads a list back: whether it holds any
 * error, and the error lines a client is shown. Lists keep the order they were filled in.
 */
#include "recorder/settings/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>

namespace recorder {

using tolvar_transport::DiagnosticCode;
using tolvar_transport::DiagnosticSeverity;

void push_error_diagnostic(Diagnostics& diagnostics, std::string path, DiagnosticCode code,
                           std::string message) {
  diagnostics.push_back({std::move(path), DiagnosticSeverity::Error, code, std::move(message)});
}

void push_warning_diagnostic(Diagnostics& diagnostics, std::string path, DiagnosticCode code,
                             std::string message) {
  diagnostics.push_back({std::move(path), DiagnosticSeverity::Warning, code, std::move(message)});
}

bool has_error_diagnostic(const Diagnostics& diagnostics) {
  // Stops at the first error found. An empty list, or one holding only warnings, gives false, and
  // that is what lets settings through.
  return std::ranges::any_of(diagnostics, [](const auto& diagnostic) {
    return diagnostic.severity == DiagnosticSeverity::Error;
  });
}

std::vector<std::string> invalid_settings_messages(const Diagnostics& diagnostics) {
  std::vector<std::string> messages;
  for (const auto& diagnostic : diagnostics) {
    // Warnings are skipped, so a list of warnings only yields an empty vector.
    if (diagnostic.severity != DiagnosticSeverity::Error) continue;
    messages.push_back(fmt::format("{}: {}", diagnostic.path, diagnostic.message));
  }
  return messages;
}

}  // namespace recorder
