// A `Recorder` over the fake platform and libobs backend (tests only).
#pragma once

#include <memory>

#include "recorder/capabilities.h"
#include "recorder/recorder.h"
#include "recorder/testing/fakes.h"

namespace recorder::testing {

// One 1280x720 primary monitor, an xclock window, PulseAudio's default devices, and the
// encoders of a machine without a GPU.
inline std::shared_ptr<FakeMachine> default_machine() {
  auto machine = std::make_shared<FakeMachine>();
  machine->monitors = {monitor(0, "screen", 1280, 720, true)};
  machine->windows = {{"xclock", "XClock", "xclock"}};
  return machine;
}

inline std::expected<std::unique_ptr<Recorder>, support::Error> build_fake_recorder(
    std::shared_ptr<FakeMachine> machine, std::shared_ptr<FakeObs> obs) {
  auto platform = std::make_shared<FakePlatform>(machine);
  auto backend = std::make_unique<FakeBackend>(obs);
  auto probe = platform::probe_platform(*platform);
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto capabilities = assemble_capabilities(std::move(*probe), *backend);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  return std::make_unique<Recorder>(std::move(backend), std::move(platform),
                                    std::move(*capabilities));
}

// Monitor capture to an .mkv file with desktop audio: resolves on the default machine.
inline tolvar_transport::RecorderSettings file_settings(std::string path = "/tmp/out.mkv") {
  namespace tt = tolvar_transport;
  tt::RecorderSettings settings;
  tt::MonitorSourceSettings monitor;
  monitor.source_name = "screen";
  settings.target = monitor;
  settings.audio.sources = {{"desktop", tt::audio_input_setting::DesktopOutput{}, 100, false}};
  settings.output = tt::output_settings::File{std::move(path), tt::RecordingFormat::Matroska};
  return settings;
}

}  // namespace recorder::testing
