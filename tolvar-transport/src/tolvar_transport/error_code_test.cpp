/*
 * Checks three things about error codes and capability errors. Each ErrorCode must have the
 * expected wire name and display text. An attached code must become the outermost layer and be
 * found again. A capability error's own text must leave out its cause, while the full chain string
 * joins the two.
 */
#include "tolvar_transport/error_code.h"

#include <gtest/gtest.h>

namespace tolvar_transport {
namespace {

TEST(ErrorCode, WireNameDebugNameAndDisplayText) {
  struct Case {
    ErrorCode code;
    std::string_view wire;
    std::string_view display;
  };
  const Case cases[] = {
      {ErrorCode::BadRequest, "\"bad_request\"", "error code: BadRequest"},
      {ErrorCode::Conflict, "\"conflict\"", "error code: Conflict"},
      {ErrorCode::InvalidState, "\"invalid_state\"", "error code: InvalidState"},
      {ErrorCode::Internal, "\"internal\"", "error code: Internal"},
      {ErrorCode::Unsupported, "\"unsupported\"", "error code: Unsupported"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Enums are written as quoted wire names, so the expected text includes the quotes.
    ASSERT_TRUE(json::append_json(out, c.code));
    EXPECT_EQ(out, c.wire);
    EXPECT_EQ(error_code_display(c.code), c.display);
  }
}

TEST(ErrorCode, AttachedCodeIsTheOuterLayerAndFoundAgain) {
  auto err = with_error_code(support::Error::msg("recording is active"), ErrorCode::InvalidState);
  // to_string() joins layers from the outermost inward with ": ", so the code's display text comes
  // before the original message.
  EXPECT_EQ(err.to_string(), "error code: InvalidState: recording is active");
  EXPECT_EQ(error_code_of(err), ErrorCode::InvalidState);
  // An error built without a code layer falls back to Internal.
  EXPECT_EQ(error_code_of(support::Error::msg("plain")), ErrorCode::Internal);
}

TEST(CapabilityError, DisplayTextExcludesTheCauseWhichIsTheNextLayer) {
  auto no_monitors = no_monitors_error();
  EXPECT_EQ(no_monitors.to_string(), "no monitors found");
  // causes() of a lone layer has one entry, so the count includes the error itself.
  EXPECT_EQ(no_monitors.causes().size(), 1u);
  auto audio = capability_error(CapabilityErrorKind::ApplicationAudio,
                                support::Error::msg("OBS Error: source type not registered"));
  // text() gives only the outermost layer's sentence; the cause appears only in to_string().
  EXPECT_EQ(audio.text(), "failed to query application audio source registration");
  EXPECT_EQ(audio.to_string(),
            "failed to query application audio source registration: OBS Error: source type not "
            "registered");
}

}  // namespace
}  // namespace tolvar_transport
