// Test doubles for the recording core (tests only): a platform and a libobs backend whose
// monitors, windows, encoders, devices and output types a test sets, and whose failures
// it can switch on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recorder/obs_backend.h"

namespace recorder::testing {

// The probe's inputs. Shared with the test, so a test may change the machine between calls.
struct FakeMachine {
  // Every FakePlatform call holds this mutex for the whole call, so a test changing the machine
  // from another thread should lock it too.
  std::mutex mutex;
  std::vector<platform::MonitorInfo> monitors;
  // One adapter at index 0 by default, matching preferred_adapter's default of 0, so
  // preferred_adapter() succeeds until a test changes either.
  std::vector<platform::DxgiAdapterInfo> adapters{{0, "llvmpipe"}};
  std::uint32_t preferred_adapter = 0;
  std::vector<platform::WindowInfo> windows;
  // When set, enumerate_monitors returns an error instead of the monitor list.
  bool fail_monitors = false;
};

// The display name is "Display " plus the device id; for example "screen" gives "Display screen".
// The adapter name matches the default adapter's "llvmpipe".
inline platform::MonitorInfo monitor(std::uint64_t index, std::string device_id,
                                     std::uint32_t width, std::uint32_t height, bool primary) {
  platform::MonitorInfo info;
  info.index = index;
  info.device_id = device_id;
  info.display_name = "Display " + device_id;
  info.width = width;
  info.height = height;
  info.is_primary = primary;
  info.adapter_name = "llvmpipe";
  return info;
}

// Each call copies the current FakeMachine state out under its mutex, so a change the test makes
// between calls shows on the next call.
class FakePlatform final : public platform::Platform {
 public:
  explicit FakePlatform(std::shared_ptr<FakeMachine> machine) : machine_(std::move(machine)) {}

  std::expected<std::vector<platform::MonitorInfo>, support::Error> enumerate_monitors() override {
    std::lock_guard lock(machine_->mutex);
    if (machine_->fail_monitors) return std::unexpected(support::Error::msg("no X display"));
    return machine_->monitors;
  }
  std::expected<std::vector<platform::DxgiAdapterInfo>, support::Error> list_dxgi_adapters()
      override {
    std::lock_guard lock(machine_->mutex);
    return machine_->adapters;
  }
  std::expected<platform::DxgiAdapterInfo, support::Error> preferred_adapter() override {
    std::lock_guard lock(machine_->mutex);
    // Looks for the adapter whose index equals preferred_adapter. With preferred_adapter 1 and
    // only adapter 0 listed, this returns the "no adapter" error.
    for (const auto& adapter : machine_->adapters) {
      if (adapter.index == machine_->preferred_adapter) return adapter;
    }
    return std::unexpected(support::Error::msg("no adapter"));
  }
  std::vector<platform::ListedWindow> list_windows() override {
    std::lock_guard lock(machine_->mutex);
    std::vector<platform::ListedWindow> listed;
    // Xids are handed out from 1 in list order on every call, so two windows get 1 and 2. A window
    // keeps its xid only while the list order stays the same. The third field repeats the window's
    // class name.
    std::uint64_t xid = 1;
    for (const auto& window : machine_->windows)
      listed.push_back({xid++, window, window.class_name});
    return listed;
  }

 private:
  std::shared_ptr<FakeMachine> machine_;
};

// What libobs has registered, and the failures to provoke. Shared with the test.
struct FakeObs {
  std::mutex mutex;
  std::vector<std::string> video_encoders{"ffmpeg_svt_av1", "ffmpeg_aom_av1", "obs_x264"};
  std::vector<std::string> audio_encoders{"ffmpeg_aac", "ffmpeg_opus"};
  // A source type absent from this map makes device_list return an empty optional rather than an
  // error.
  std::map<std::string, std::vector<DeviceListItem>> devices;  // by source type
  // Checked before `devices`, so a type listed here fails even when it has devices.
  std::set<std::string> failing_device_queries;
  std::set<std::string> source_types{"pulse_output_capture", "pulse_input_capture"};
  std::set<std::string> output_types{"ffmpeg_muxer", "rtmp_output"};
  std::set<std::string> service_types{"rtmp_custom"};
  bool fail_video_encoders = false;
  bool fail_version = false;
  // Checked before fail_version, so with both set libobs_version throws.
  bool throw_on_version = false;  // a broken invariant on the worker thread
  // Each geometry that reset_video accepted, in call order; a reset failed through fail_reset adds
  // nothing.
  std::vector<VideoGeometry> resets;
  bool fail_reset = false;
};

// Each override locks the shared FakeObs mutex and answers from its current fields, so a test can
// change registrations or failures between calls.
class FakeBackend final : public ObsBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeObs> obs) : obs_(std::move(obs)) {}

  std::expected<std::vector<std::string>, support::Error> video_encoder_ids() override {
    std::lock_guard lock(obs_->mutex);
    if (obs_->fail_video_encoders) {
      return std::unexpected(support::Error::msg("OBS Error: Runtime channel error: gone"));
    }
    return obs_->video_encoders;
  }
  std::expected<std::vector<std::string>, support::Error> audio_encoder_ids() override {
    std::lock_guard lock(obs_->mutex);
    return obs_->audio_encoders;
  }
  std::expected<std::optional<std::vector<DeviceListItem>>, support::Error> device_list(
      std::string_view source_type) override {
    std::lock_guard lock(obs_->mutex);
    const std::string type(source_type);
    if (obs_->failing_device_queries.contains(type)) {
      return std::unexpected(support::Error::msg("OBS Error: Null pointer"));
    }
    auto it = obs_->devices.find(type);
    if (it == obs_->devices.end()) return std::nullopt;
    return it->second;
  }
  std::expected<bool, support::Error> source_type_registered(std::string_view type) override {
    std::lock_guard lock(obs_->mutex);
    return obs_->source_types.contains(std::string(type));
  }
  bool output_type_registered(std::string_view type) override {
    std::lock_guard lock(obs_->mutex);
    return obs_->output_types.contains(std::string(type));
  }
  bool service_type_registered(std::string_view type) override {
    std::lock_guard lock(obs_->mutex);
    return obs_->service_types.contains(std::string(type));
  }
  std::expected<std::string, support::Error> libobs_version() override {
    std::lock_guard lock(obs_->mutex);
    if (obs_->throw_on_version) throw std::logic_error("version query broke an invariant");
    if (obs_->fail_version) return std::unexpected(support::Error::msg("OBS Error: Failure"));
    // Returned whenever neither failure flag is set.
    return std::string("29.0.2");
  }
  std::expected<void, support::Error> reset_video(const VideoGeometry& geometry) override {
    std::lock_guard lock(obs_->mutex);
    if (obs_->fail_reset) {
      return std::unexpected(support::Error::msg("OBS Error: Video reset failed: Failure"));
    }
    obs_->resets.push_back(geometry);
    return {};
  }

 private:
  std::shared_ptr<FakeObs> obs_;
};

}  // namespace recorder::testing
