// The settings store: the one copy of the client's settings, numbered by a revision.
//
// The store lives inside the `Recorder` and is reached only from the worker thread, one
// command at a time, which makes a revision check and the store that follows it atomic.
// The operations themselves are `Recorder` members (recorder.h), defined in store.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error_chain.h"
#include "tolvar_transport/diagnostics.h"
#include "tolvar_transport/identity.h"
#include "tolvar_transport/resolved_settings.h"
#include "tolvar_transport/settings.h"

namespace recorder {

struct StoredSettings {
  tolvar_transport::RecorderSettings settings;
  tolvar_transport::SettingsRevision revision;  // 1 for the first store, never 0
};

// The data of a `settings` reply and of a `settings_changed` event.
struct SettingsReply {
  tolvar_transport::SettingsRevision revision;
  tolvar_transport::RecorderSettings settings;
  std::optional<tolvar_transport::ResolvedRecorderSettings> resolved;
};

// The data of a `validation` reply: `resolved` is present exactly when `valid`.
struct ValidationReply {
  bool valid = false;
  std::vector<tolvar_transport::SettingsDiagnostic> diagnostics;
  std::optional<tolvar_transport::ResolvedRecorderSettings> resolved;
};

// The store's own error, carried under a CodedError layer: `Unconfigured` is
// `invalid_state`, `RevisionConflict` is `conflict`.
class SettingsStoreError : public support::ErrorLayer {
 public:
  enum class Kind { Unconfigured, RevisionConflict };

  static SettingsStoreError unconfigured() { return SettingsStoreError(Kind::Unconfigured, 0, 0); }
  static SettingsStoreError revision_conflict(std::uint64_t expected, std::uint64_t current) {
    return SettingsStoreError(Kind::RevisionConflict, expected, current);
  }

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t current() const { return current_; }
  // "recorder settings have not been initialized", or "settings revision conflict: expected
  // SettingsRevision(2), current SettingsRevision(3)".
  std::string text() const override;
  // The error chain a client sees: the coded layer over this one.
  support::Error into_error() const;

 private:
  SettingsStoreError(Kind kind, std::uint64_t expected, std::uint64_t current)
      : kind_(kind), expected_(expected), current_(current) {}

  Kind kind_;
  std::uint64_t expected_;
  std::uint64_t current_;
};

// The revision after `stored`: 1 when nothing is stored, else one more, saturating.
std::uint64_t next_settings_revision(const std::optional<StoredSettings>& stored);

// "cannot {action} while recording".
std::string cannot_while_recording(std::string_view action);

}  // namespace recorder
