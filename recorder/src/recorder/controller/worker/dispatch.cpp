// Command dispatch: each command to its handler, each result to one response body.
#include <stdexcept>
#include <type_traits>

#include "recorder/coded_error.h"
#include "recorder/controller/worker/worker.h"

namespace recorder {

namespace tt = tolvar_transport;

namespace {

// Moves all three parts of a settings reply (revision, settings and the optional resolution) into
// a Settings response body.
tt::ResponseBody settings_body(SettingsReply reply) {
  return tt::ResponseBody{tt::ResponseBody::Settings{
      std::move(reply.revision), std::move(reply.settings), std::move(reply.resolved)}};
}

}  // namespace

// Every failure reply carries the whole chain's joined text and the code of the error's first
// CodedError layer, which is internal when the chain has none.
tt::ResponseBody error_reply(const support::Error& error) {
  return tt::ResponseBody{tt::ResponseBody::Error{error.to_string(), error_code_of(error)}};
}

// Folds either outcome of a settings operation into one body: Error on failure, Settings on
// success.
tt::ResponseBody settings_response(std::expected<SettingsReply, support::Error> result) {
  if (!result) return error_reply(result.error());
  return settings_body(std::move(*result));
}

// Each branch is chosen at compile time by the alternative's type. A command variant added without
// a branch reaches the final else and fails its static_assert instead of silently going
// unanswered.
tt::ResponseBody RecorderWorker::dispatch(tt::Command command) {
  using C = tt::Command;
  using R = tt::ResponseBody;
  return std::visit(
      [&](auto& args) -> R {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, C::GetRecorderCapabilities>) {
          auto capabilities = recorder_.capabilities(args.refresh);
          if (!capabilities) return error_reply(capabilities.error());
          return R{R::Capabilities{std::move(*capabilities)}};
        } else if constexpr (std::is_same_v<T, C::GetRecorderSettings>) {
          return settings_response(get_recorder_settings());
        } else if constexpr (std::is_same_v<T, C::ValidateRecorderSettings>) {
          auto validation = recorder_.validate_settings(std::move(args.patch));
          if (!validation) return error_reply(validation.error());
          return R{R::Validation{validation->valid, std::move(validation->diagnostics),
                                 std::move(validation->resolved)}};
        } else if constexpr (std::is_same_v<T, C::PatchRecorderSettings>) {
          return patch_recorder_settings(args.expected_revision, std::move(args.patch));
        } else if constexpr (std::is_same_v<T, C::SetRecorderSettings>) {
          return set_recorder_settings(args.expected_revision, std::move(args.settings));
        } else if constexpr (std::is_same_v<T, C::PrepareScene>) {
          return prepare_scene(std::move(args.settings));
        } else if constexpr (std::is_same_v<T, C::StartRecording>) {
          return start_recording(std::move(args.recording));
        } else if constexpr (std::is_same_v<T, C::GetSceneStatus>) {
          return get_scene_status();
        } else if constexpr (std::is_same_v<T, C::StopRecording>) {
          return stop_recording(std::move(args.recording));
        } else if constexpr (std::is_same_v<T, C::ForceStopRecording>) {
          return force_stop_recording(std::move(args.recording));
        } else if constexpr (std::is_same_v<T, C::GetRecorderSnapshot>) {
          return state_response();
        } else if constexpr (std::is_same_v<T, C::CaptureFrame>) {
          return capture_frame(std::move(args.request));
        } else if constexpr (std::is_same_v<T, C::GetVersion>) {
          return get_version();
        } else if constexpr (std::is_same_v<T, C::Ping>) {
          return R{R::Pong{}};
        } else {
          // Shutdown must be taken by the worker loop before dispatch is called; reaching this
          // branch throws std::logic_error.
          static_assert(std::is_same_v<T, C::Shutdown>);
          throw std::logic_error(
              "internal error: entered unreachable code: shutdown belongs to the worker loop");
        }
      },
      command.value);
}

tt::ResponseBody RecorderWorker::set_recorder_settings(std::uint64_t expected_revision,
                                                       tt::RecorderSettings settings) {
  // A SettingsChanged event is published only on success and before the reply body is built. A
  // failed update publishes nothing and answers with an Error.
  auto result = recorder_.update_settings(expected_revision, std::move(settings));
  if (result) publish_settings_changed(*result);
  return settings_response(std::move(result));
}

tt::ResponseBody RecorderWorker::patch_recorder_settings(std::uint64_t expected_revision,
                                                         tt::RecorderSettingsPatch patch) {
  auto result = recorder_.patch_settings(expected_revision, std::move(patch));
  if (result) publish_settings_changed(*result);
  return settings_response(std::move(result));
}

std::expected<SettingsReply, support::Error> RecorderWorker::get_recorder_settings() {
  const auto& stored = recorder_.stored_settings();
  // Nothing stored yet gives the store's unconfigured error instead of a reply.
  if (!stored) return std::unexpected(SettingsStoreError::unconfigured().into_error());
  // The reply carries a copy: the resolution below reads the settings while the store
  // keeps its own.
  auto settings = stored->settings;
  auto revision = stored->revision;
  auto outcome = recorder_.resolve_settings(settings);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A resolve that succeeds with an outcome other than SettingsResolution still answers, with no
  // resolved part, rather than failing.
  std::optional<tt::ResolvedRecorderSettings> resolved;
  if (auto* resolution = std::get_if<SettingsResolution>(&*outcome)) {
    resolved = std::move(resolution->resolved);
  }
  return SettingsReply{revision, std::move(settings), std::move(resolved)};
}

void RecorderWorker::publish_settings_changed(const SettingsReply& reply) {
  // The event copies the reply's parts, because the caller then moves the same reply into the
  // response.
  publish_event(tt::RecorderEvent{
      tt::recorder_event::SettingsChanged{reply.revision, reply.settings, reply.resolved}});
}

tt::ResponseBody RecorderWorker::get_version() {
  auto version = recorder_.libobs_version();
  // The libobs error gains a context layer naming the version query before it becomes the error
  // reply.
  if (!version) return error_reply(version.error().context("failed to query libobs version"));
  return tt::ResponseBody{tt::ResponseBody::Version{std::move(*version)}};
}

}  // namespace recorder
