// The names and counters that travel beside recorder events, snapshots and settings. Each is
// read and written as its bare value; its debug text wraps the value in the type's name.
#pragma once

#include <cstdint>
#include <string>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

// The string a client chooses in start_recording to name a recording; repeated in every
// event and snapshot about it.
struct RecordingIdentity {
  std::string value;
  bool operator==(const RecordingIdentity&) const = default;
};

// 32 lowercase hexadecimal characters from 16 random bytes, fixed for the life of the process.
struct RecorderEpoch {
  std::string value;
  bool operator==(const RecorderEpoch&) const = default;
};

// The number of the stored settings: 1 for the first store, one more for each later one;
// 0 stands for "nothing stored".
struct SettingsRevision {
  std::uint64_t value = 0;
  bool operator==(const SettingsRevision&) const = default;
};

// The number of the last published event, one counter for all events; 0 before the first.
struct RecordingRevision {
  std::uint64_t value = 0;
  bool operator==(const RecordingRevision&) const = default;
};

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<RecordingIdentity> {
  static constexpr auto desc = wrapper("RecordingIdentity", &RecordingIdentity::value);
};
template <>
struct Json<RecorderEpoch> {
  static constexpr auto desc = wrapper("RecorderEpoch", &RecorderEpoch::value);
};
template <>
struct Json<SettingsRevision> {
  static constexpr auto desc = wrapper("SettingsRevision", &SettingsRevision::value);
};
template <>
struct Json<RecordingRevision> {
  static constexpr auto desc = wrapper("RecordingRevision", &RecordingRevision::value);
};

}  // namespace tolvar_transport::json
