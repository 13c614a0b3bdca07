// Frame capture on the wire: what a client asks for (`CaptureFrameRequest`) and the frame it
// gets back (`CapturedFrame`). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport {

// Byte order of each 4-byte pixel.
enum class FrameFormat { Bgra, Rgba };

// The size a frame is converted to. Zero is accepted here; the frame capture refuses it.
struct CaptureScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureScale&) const = default;
};

struct CaptureFrameRequest {
  FrameFormat format = FrameFormat::Bgra;
  std::optional<CaptureScale> scale;  // absent: the size of the video output
  std::uint64_t timeout_ms = 0;       // how long the capture waits for a frame
  bool operator==(const CaptureFrameRequest&) const = default;
};

struct CapturedFrame {
  FrameFormat format = FrameFormat::Bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row, at least 4 * width
  std::uint64_t timestamp_ns = 0;
  // The stride * height bytes, row after row, as Base64 text (see base64_encode).
  std::string data;
  bool operator==(const CapturedFrame&) const = default;
};

// Standard-alphabet Base64 with "=" padding and no line breaks: 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tolvar_transport

namespace tolvar_transport::json {

template <>
struct Json<FrameFormat> {
  static constexpr auto desc = external_enum<FrameFormat>("FrameFormat", {"bgra", "rgba"});
};
template <>
struct Json<CaptureScale> {
  static constexpr auto desc = record("CaptureScale", field("width", &CaptureScale::width),
                                      field("height", &CaptureScale::height));
};
template <>
struct Json<CaptureFrameRequest> {
  static constexpr auto desc =
      record("CaptureFrameRequest", field("format", &CaptureFrameRequest::format),
             field("scale", &CaptureFrameRequest::scale),
             field("timeout_ms", &CaptureFrameRequest::timeout_ms));
};
template <>
struct Json<CapturedFrame> {
  static constexpr auto desc = record(
      "CapturedFrame", field("format", &CapturedFrame::format),
      field("width", &CapturedFrame::width), field("height", &CapturedFrame::height),
      field("stride", &CapturedFrame::stride), field("timestamp_ns", &CapturedFrame::timestamp_ns),
      field("data", &CapturedFrame::data));
};

}  // namespace tolvar_transport::json
