/*
 * Keeps the recorder's single stored copy of the client's settings behind a revision number that
 * callers must quote to change it. A full update is refused while recording or on a stale
 * revision, then resolved against the machine, applied to video, and only then stored under the
 * next revision. A patch is merged onto the stored settings and sent through the same update path.
 * Validation merges and resolves the same way but stores nothing and ignores the recording stage.
 * The store's own failures become coded errors.
 */
#include "recorder/settings/store.h"

#include <fmt/format.h>

#include <limits>

#include "recorder/coded_error.h"
#include "recorder/recorder.h"

namespace recorder {

namespace tt = tolvar_transport;

std::string SettingsStoreError::text() const {
  switch (kind_) {
    case Kind::Unconfigured: return "recorder settings have not been initialized";
    case Kind::RevisionConflict:
      return fmt::format(
          "settings revision conflict: expected SettingsRevision({}), current "
          "SettingsRevision({})",
          expected_, current_);
  }
  // Reached only if kind_ holds a value outside the two listed cases, since every case above
  // returns.
  return {};
}

support::Error SettingsStoreError::into_error() const {
  // Unconfigured maps to InvalidState and every other kind to Conflict.
  const auto code =
      kind_ == Kind::Unconfigured ? tt::ErrorCode::InvalidState : tt::ErrorCode::Conflict;
  return coded(code, support::Error::from(*this));
}

std::uint64_t next_settings_revision(const std::optional<StoredSettings>& stored) {
  if (!stored) return 1;
  const auto current = stored->revision.value;
  // Saturates: a stored revision of 5 gives 6, but the maximum value gives the maximum again
  // rather than wrapping to 0.
  return current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
}

std::string cannot_while_recording(std::string_view action) {
  return fmt::format("cannot {} while recording", action);
}

std::expected<SettingsReply, support::Error> Recorder::update_settings(
    std::uint64_t expected_revision, tt::RecorderSettings settings) {
  // Checked before the revision, so a correct revision is still refused while recording.
  if (stage_.is_recording()) {
    return std::unexpected(
        coded(tt::ErrorCode::InvalidState, cannot_while_recording("update settings")));
  }
  // With nothing stored the current revision counts as 0, which revisions made here never reach,
  // so a first update must quote 0.
  const std::uint64_t current = stored_ ? stored_->revision.value : 0;
  if (expected_revision != current) {
    return std::unexpected(
        SettingsStoreError::revision_conflict(expected_revision, current).into_error());
  }
  auto outcome = resolve_settings(settings);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* invalid = std::get_if<InvalidSettings>(&*outcome)) {
    auto items = invalid_settings_messages(invalid->diagnostics);
    return std::unexpected(
        coded(tt::ErrorCode::BadRequest,
              fmt::format("recorder settings are invalid: {}", fmt::join(items, "; "))));
  }
  auto& resolution = std::get<SettingsResolution>(*outcome);
  // The video reset runs before stored_ is assigned, so a failed reset leaves the previous
  // settings and revision in place.
  if (auto reset = reset_video(resolution.resolved.video); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  stored_ =
      StoredSettings{std::move(settings), tt::SettingsRevision{next_settings_revision(stored_)}};
  // The reply echoes the settings as submitted, not the resolved ones, along with the new
  // revision.
  return SettingsReply{stored_->revision, stored_->settings, std::move(resolution.resolved)};
}

std::expected<SettingsReply, support::Error> Recorder::patch_settings(
    std::uint64_t expected_revision, tt::RecorderSettingsPatch patch) {
  // A patch needs a base to merge onto, so this check comes before any revision or recording
  // check.
  if (!stored_) return std::unexpected(SettingsStoreError::unconfigured().into_error());
  return update_settings(expected_revision,
                         tt::apply_settings_patch(stored_->settings, std::move(patch)));
}

std::expected<ValidationReply, support::Error> Recorder::validate_settings(
    tt::RecorderSettingsPatch patch) {
  if (!stored_) return std::unexpected(SettingsStoreError::unconfigured().into_error());
  auto candidate = tt::apply_settings_patch(stored_->settings, std::move(patch));
  // Resolves the merged candidate exactly as an update would, but never writes stored_ or touches
  // video, so it also works while recording.
  auto outcome = resolve_settings(candidate);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* invalid = std::get_if<InvalidSettings>(&*outcome)) {
    // Invalid settings are a successful reply with valid false, not an error.
    return ValidationReply{false, std::move(invalid->diagnostics), std::nullopt};
  }
  auto& resolution = std::get<SettingsResolution>(*outcome);
  return ValidationReply{true, std::move(resolution.warnings), std::move(resolution.resolved)};
}

// Skips the recording, revision and resolution checks; it only stores and numbers.
StoredSettings Recorder::store_settings(tt::RecorderSettings settings) {
  stored_ =
      StoredSettings{std::move(settings), tt::SettingsRevision{next_settings_revision(stored_)}};
  return *stored_;
}

}  // namespace recorder
