#include "lumbra/data/output/traits.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "lumbra/data/output/packet_callback.h"
#include "lumbra/utils/obs_call.h"
#include "lumbra/utils/obs_string.h"

namespace lumbra {

namespace {

constexpr std::string_view kTarget = "lumbra::data::output::traits";
constexpr std::string_view kNotActive = "Output is not active.";

template <class F>
auto on_output(const ObsOutputOps& self, F f) {
  return call_on_obs_thread(self.runtime(),
                            [output = self.as_ptr(), f = std::move(f)] { return f(output.get()); });
}

// The output's last error as libobs words it, decoded lossily; nullopt when it has none.
std::expected<std::optional<std::string>, ObsWrapperError> last_error(const ObsOutputOps& self) {
  return on_output(self, [](obs_output_t* output) -> std::optional<std::string> {
    const char* text = obs_output_get_last_error(output);
    if (text == nullptr) return std::nullopt;
    return lossy_utf8(text);
  });
}

std::vector<ObsOutputPtr> copy_taps(const PacketTaps& taps) {
  std::lock_guard lock(taps.mutex);
  std::vector<ObsOutputPtr> copies;
  for (const auto& [key, tap] : taps.taps) copies.push_back(tap);
  return copies;
}

// Refuses a change of an active output's configuration.
std::expected<void, ObsWrapperError> require_inactive(const ObsOutputOps& self) {
  auto active = self.is_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::unexpected(ObsWrapperError::OutputAlreadyActive());
  return {};
}

template <class Receiver>
std::expected<void, ObsWrapperError> wait_for_signal(Receiver& receiver) {
  if (!receiver.recv()) return std::unexpected(ObsWrapperError::NoSenderError());
  return {};
}

// libobs 29 emits "deactivate" just before it clears the output's active flag, on its own
// thread; a start right after stop() would otherwise find the output still active. The
// flag follows within microseconds, so the wait is short and bounded.
std::expected<void, ObsWrapperError> wait_until_inactive(const ObsOutputOps& self) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto active = self.is_active();
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// libobs 29 still counts an output active for a while after its "stop" went out, and a stop
// asked then gets no second "stop": waiting for the signal alone would wait for good. The
// wait also ends once libobs no longer counts the output active, as if it had not been.
std::expected<ObsOutputStopCode, ObsWrapperError> wait_for_stop_code(const ObsOutputOps& self,
                                                                     StopReceiver& receiver) {
  for (;;) {
    auto code = receiver.recv_for(std::chrono::milliseconds(100));
    if (code) return *code;
    if (code.error().status != support::BroadcastStatus::Empty) {
      return std::unexpected(ObsWrapperError::NoSenderError());
    }
    auto active = self.is_active();
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active) continue;
    // The signal may have come between the wait and the check.
    if (auto late = receiver.try_recv()) return *late;
    return std::unexpected(ObsWrapperError::OutputStopFailure(std::string(kNotActive)));
  }
}

}  // namespace

std::expected<bool, ObsWrapperError> ObsOutputOps::is_active() const {
  return on_output(*this, [](obs_output_t* output) { return obs_output_active(output); });
}

std::shared_ptr<ObsVideoEncoder> ObsOutputOps::current_video_encoder() const {
  std::shared_lock lock(curr_video_encoder().mutex);
  return curr_video_encoder().encoder;
}

std::expected<void, ObsWrapperError> ObsOutputOps::set_video_encoder(
    std::shared_ptr<ObsVideoEncoder> encoder) const {
  if (auto inactive = require_inactive(*this); !inactive) return inactive;
  auto set = on_output(*this, [encoder](obs_output_t* output) {
    obs_output_set_video_encoder(output, encoder->get());
  });
  if (!set) return set;
  std::unique_lock lock(curr_video_encoder().mutex);
  std::swap(curr_video_encoder().encoder, encoder);
  lock.unlock();  // the replaced encoder is released without the lock
  return {};
}

std::expected<void, ObsWrapperError> ObsOutputOps::set_audio_encoder(
    std::shared_ptr<ObsAudioEncoder> encoder, std::uint64_t track) const {
  if (auto inactive = require_inactive(*this); !inactive) return inactive;
  auto set = on_output(*this, [encoder, track](obs_output_t* output) {
    obs_output_set_audio_encoder(output, encoder->get(), static_cast<std::size_t>(track));
  });
  if (!set) return set;
  std::unique_lock lock(audio_encoders().mutex);
  std::swap(audio_encoders().encoders[track], encoder);
  lock.unlock();
  return {};
}

std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError>
ObsOutputOps::create_and_set_video_encoder(ObsObjectInfo info) const {
  if (auto inactive = require_inactive(*this); !inactive) {
    return std::unexpected(std::move(inactive.error()));
  }
  auto encoder = ObsVideoEncoder::create(std::move(info), runtime());
  if (!encoder) return encoder;
  if (auto set = set_video_encoder(*encoder); !set) return std::unexpected(std::move(set.error()));
  return encoder;
}

std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError>
ObsOutputOps::create_and_set_audio_encoder(ObsObjectInfo info, std::uint64_t mixer_index) const {
  if (auto inactive = require_inactive(*this); !inactive) {
    return std::unexpected(std::move(inactive.error()));
  }
  auto encoder =
      ObsAudioEncoder::create(std::move(info), static_cast<std::size_t>(mixer_index), runtime());
  if (!encoder) return encoder;
  if (auto set = set_audio_encoder(*encoder, mixer_index); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return encoder;
}

std::expected<void, ObsWrapperError> ObsOutputOps::start() const {
  if (auto inactive = require_inactive(*this); !inactive) return inactive;
  std::shared_ptr<ObsVideoEncoder> video = current_video_encoder();
  std::vector<std::shared_ptr<ObsAudioEncoder>> audio;
  {
    std::shared_lock lock(audio_encoders().mutex);
    for (const auto& [track, encoder] : audio_encoders().encoders) audio.push_back(encoder);
  }
  auto started =
      on_output(*this, [video, audio, taps = copy_taps(*packet_taps())](obs_output_t* output) {
        // Encoders follow libobs's current video and audio, which a video reset replaces.
        if (video) obs_encoder_set_video(video->get(), obs_get_video());
        for (const auto& encoder : audio) obs_encoder_set_audio(encoder->get(), obs_get_audio());
        start_packet_taps(output, taps);
        bool ok = obs_output_start(output);
        if (!ok) stop_packet_taps(taps);
        return ok;
      });
  if (!started) return std::unexpected(std::move(started.error()));
  if (*started) return {};
  auto text = last_error(*this);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::unexpected(ObsWrapperError::OutputStartFailure(text->value_or("Unknown error")));
}

std::expected<void, ObsWrapperError> ObsOutputOps::pause(bool paused) const {
  auto active = is_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active)
    return std::unexpected(ObsWrapperError::OutputPauseFailure(std::string(kNotActive)));
  auto receiver = paused ? pause_receiver(signal_manager()) : unpause_receiver(signal_manager());
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  auto accepted =
      on_output(*this, [paused](obs_output_t* output) { return obs_output_pause(output, paused); });
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (*accepted) return wait_for_signal(*receiver);
  auto text = last_error(*this);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::unexpected(ObsWrapperError::OutputPauseFailure(std::move(*text)));
}

std::expected<void, ObsWrapperError> ObsOutputOps::stop() const {
  // The receivers come first: an output that stops on its own after the activity check
  // emits its "stop" before obs_output_stop could, and only a receiver made earlier sees it.
  auto stopped = stop_receiver(signal_manager());
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  auto deactivated = deactivate_receiver(signal_manager());
  if (!deactivated) return std::unexpected(std::move(deactivated.error()));
  auto active = is_active();
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::unexpected(ObsWrapperError::OutputStopFailure(std::string(kNotActive)));
  auto requested = on_output(*this, [](obs_output_t* output) { obs_output_stop(output); });
  if (!requested) return requested;
  auto code = wait_for_stop_code(*this, *stopped);
  if (!code) return std::unexpected(std::move(code.error()));
  support::log_event(support::Level::Trace, kTarget,
                     "Received stop signal: " + std::string(obs_output_stop_code_name(*code)));
  // The taps kept the shared encoders running until the output had all it needed.
  auto taps_stopped =
      call_on_obs_thread(runtime(), [taps = copy_taps(*packet_taps())] { stop_packet_taps(taps); });
  if (!taps_stopped) return taps_stopped;
  if (*code != ObsOutputStopCode::Success) {
    return std::unexpected(
        ObsWrapperError::OutputStopFailure(std::string(obs_output_stop_code_display(*code))));
  }
  if (auto waited = wait_for_signal(*deactivated); !waited) return waited;
  return wait_until_inactive(*this);
}

std::expected<std::shared_ptr<ObsVideoEncoder>, ObsWrapperError> apply_to_output(
    ObsVideoEncoderSetup setup, const ObsOutputOps& output, std::string_view name) {
  return output.create_and_set_video_encoder(std::move(setup).into_info(name));
}

std::expected<std::shared_ptr<ObsAudioEncoder>, ObsWrapperError> apply_to_output(
    ObsAudioEncoderSetup setup, const ObsOutputOps& output, std::string_view name,
    std::optional<ObsData> settings, std::uint64_t index) {
  if (settings) setup.set_settings(std::move(*settings));
  return output.create_and_set_audio_encoder(std::move(setup).into_info(name), index);
}

}  // namespace lumbra
