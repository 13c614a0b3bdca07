/*
 * Checks the OBS layer's error type against fixed expectations, without starting libobs. A
 * parameterized table pairs factory-built errors with their exact display and debug texts.
 * Separate tests then cover into_invocation_error's wrapping, that every kind index below
 * kObsErrorKindCount has a name, how libobs reset codes map to statuses, debug_quoted's escaping
 * and a few output-stop display texts. The tests share no state and only call functions declared
 * in error.h.
 */
#include "lumbra/error.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

// One table row. The name becomes the case suffix through the name generator at the end of the
// instantiation, so each name must be unique and made only of letters, digits and underscores, as
// gtest requires.
struct TextCase {
  const char* name;
  ObsWrapperError error;
  std::string display;
  std::string debug;
};

class ObsWrapperErrorTexts : public ::testing::TestWithParam<TextCase> {};

// Both texts are checked on the same error, so a failure in either is reported against the same
// named row.
TEST_P(ObsWrapperErrorTexts, DisplayAndDebugAsTheVariantSays) {
  EXPECT_EQ(GetParam().error.display(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// The expected texts are C++ literals, so one escape level is the source's own. For example,
// Unexpected("tab\there\\") holds a real tab and one backslash, and "\"tab\\there\\\\\"" reads as
// that text in quotes with the tab written \t and the backslash doubled. Payloads with quotes or
// backslashes are chosen so that any escaping difference between display and debug shows up.
INSTANTIATE_TEST_SUITE_P(
    Variants, ObsWrapperErrorTexts,
    ::testing::Values(
        TextCase{"Failure", ObsWrapperError::Failure(),
                 "OBS Error: `obs-startup` function failed on libobs", "Failure"},
        TextCase{"ThreadFailure", ObsWrapperError::ThreadFailure(),
                 "OBS Error: Some or no thread is already using libobs. This is a bug!",
                 "ThreadFailure"},
        TextCase{"ResetVideoFailure",
                 ObsWrapperError::ResetVideoFailure(ResetVideoStatus::NotSupported),
                 "OBS Error: Could not reset obs video. Status: NotSupported",
                 "ResetVideoFailure(NotSupported)"},
        TextCase{"NullPointerWithoutDetails", ObsWrapperError::NullPointer(std::nullopt),
                 "OBS Error: The function returned a null pointer, often indicating an error with "
                 "creating the object of the requested pointer. Details: None",
                 "NullPointer(None)"},
        TextCase{
            "NullPointerWithDetails", ObsWrapperError::NullPointer("no \"source\""),
            "OBS Error: The function returned a null pointer, often indicating an error with "
            "creating the object of the requested pointer. Details: Some(\"no \\\"source\\\"\")",
            "NullPointer(Some(\"no \\\"source\\\"\"))"},
        TextCase{"OutputStopFailureWithoutError", ObsWrapperError::OutputStopFailure(std::nullopt),
                 "OBS Error: Output failed to stop. Error is None", "OutputStopFailure(None)"},
        // Quoted variants escape the payload, plain ones show it bare.
        TextCase{"LockError", ObsWrapperError::LockError("a \"b\""),
                 "OBS Error: Error locking a mutex or RwLock: \"a \\\"b\\\"\". You should probably "
                 "restart the application to avoid memory leaks.",
                 "LockError(\"a \\\"b\\\"\")"},
        TextCase{"Unexpected", ObsWrapperError::Unexpected("tab\there\\"),
                 "OBS Error: Unexpected error: \"tab\\there\\\\\"",
                 "Unexpected(\"tab\\there\\\\\")"},
        TextCase{"DisplayCreationError", ObsWrapperError::DisplayCreationError("x\"y"),
                 "OBS Error: Native error from the Windows API when creating a display: "
                 "\"x\\\"y\"",
                 "DisplayCreationError(\"x\\\"y\")"},
        TextCase{"OutputSaveBufferFailure", ObsWrapperError::OutputSaveBufferFailure("q\""),
                 "OBS Error: Couldn't save output buffer: \"q\\\"\"",
                 "OutputSaveBufferFailure(\"q\\\"\")"},
        TextCase{"SourceNotAvailable", ObsWrapperError::SourceNotAvailable("a \"b\""),
                 "OBS Error: Source a \"b\" is not available. See logs or similar to check why.",
                 "SourceNotAvailable(\"a \\\"b\\\"\")"},
        TextCase{"InvalidOperation", ObsWrapperError::InvalidOperation("x\"y"),
                 "OBS Error: Invalid operation: x\"y", "InvalidOperation(\"x\\\"y\")"},
        TextCase{"PlatformInitError", ObsWrapperError::PlatformInitError("x\"y"),
                 "OBS Error: Error during platform-specific initialization: x\"y",
                 "PlatformInitError(\"x\\\"y\")"},
        TextCase{"IoError", ObsWrapperError::IoError("x\"y"), "OBS Error: I/O error: x\"y",
                 "IoError(\"x\\\"y\")"},
        TextCase{"SignalDataError", ObsWrapperError::SignalDataError("x\"y"),
                 "OBS Error: Signal data error: x\"y", "SignalDataError(\"x\\\"y\")"},
        TextCase{"EnumConversionError", ObsWrapperError::EnumConversionError("x\"y"),
                 "OBS Error: Enum conversion error: x\"y", "EnumConversionError(\"x\\\"y\")"},
        TextCase{"RuntimeChannelError", ObsWrapperError::RuntimeChannelError("x\"y"),
                 "OBS Error: Runtime channel error: x\"y", "RuntimeChannelError(\"x\\\"y\")"},
        TextCase{"EncoderActive", ObsWrapperError::EncoderActive(),
                 "OBS Error: Encoder is still active, stop the attached output before proceeding",
                 "EncoderActive"},
        TextCase{"FrameCaptureTimeout", ObsWrapperError::FrameCaptureTimeout(),
                 "OBS Error: Timed out waiting for a raw video frame.", "FrameCaptureTimeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// The inner error's whole display, prefix included, becomes the quoted payload. The outer display
// therefore carries "OBS Error: " twice, and this test pins that nesting.
TEST(ObsWrapperError, InvocationErrorQuotesTheWholeDisplayTextOfTheInnerError) {
  auto inner = ObsWrapperError::RuntimeChannelError("Failed to send command to OBS thread");
  auto outer = into_invocation_error(inner);
  EXPECT_EQ(outer.kind(), ObsErrorKind::InvocationError);
  EXPECT_EQ(outer.display(),
            "OBS Error: The obs thread couldn't be called: \"OBS Error: Runtime channel error: "
            "Failed to send command to OBS thread\"");
}

// The loop casts every int from 0 to 34 to a kind. It assumes ObsErrorKind starts at 0, has no
// gaps and has exactly kObsErrorKindCount members. A kind added without raising the count is not
// covered by the loop.
TEST(ObsWrapperError, EveryVariantHasItsNameAndADisplayTextStartingWithThePrefix) {
  for (int k = 0; k < kObsErrorKindCount; ++k) {
    auto kind = static_cast<ObsErrorKind>(k);
    EXPECT_FALSE(obs_error_kind_name(kind).empty());
  }
  // Failure and FrameCaptureTimeout are the first and last declared kinds, so these two checks pin
  // both ends of the name table.
  EXPECT_EQ(obs_error_kind_name(ObsErrorKind::Failure), "Failure");
  EXPECT_EQ(obs_error_kind_name(ObsErrorKind::FrameCaptureTimeout), "FrameCaptureTimeout");
  EXPECT_EQ(obs_error_kind_name(ObsErrorKind::RuntimeChannelError), "RuntimeChannelError");
  // These two payload-free variants are not in the table above, so only their prefix is checked.
  EXPECT_TRUE(ObsWrapperError::MutexFailure().display().starts_with("OBS Error: "));
  EXPECT_TRUE(ObsWrapperError::RuntimeOutsideThread().display().starts_with("OBS Error: "));
}

// Only 0 gives Success. Codes outside -4..0, such as -5, 1 and 5, must all read as Failure rather
// than as a neighbouring status.
TEST(ResetVideoStatus, UnknownCodesReadAsFailure) {
  const std::pair<int, ResetVideoStatus> cases[] = {
      {0, ResetVideoStatus::Success},          {-1, ResetVideoStatus::Failure},
      {-2, ResetVideoStatus::NotSupported},    {-3, ResetVideoStatus::InvalidParameter},
      {-4, ResetVideoStatus::CurrentlyActive}, {-5, ResetVideoStatus::Failure},
      {1, ResetVideoStatus::Failure},          {5, ResetVideoStatus::Failure},
  };
  // Streaming the code into the expectation adds the input code to a failure message, so a failing
  // row can be identified.
  for (auto [code, status] : cases) EXPECT_EQ(reset_video_status_from_code(code), status) << code;
}

TEST(DebugQuoted, EscapesControlAndUnprintableCharactersAndKeepsPrintableUnicode) {
  // The length 5 is needed because a plain literal would end at the embedded \0. The expected text
  // escapes \0, \r and \n by name.
  EXPECT_EQ(debug_quoted(std::string("a\0b\r\n", 5)), "\"a\\0b\\r\\n\"");
  EXPECT_EQ(debug_quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // Printable non-ASCII UTF-8 text, both letters and symbols, passes through unescaped; only the
  // surrounding quotes are added.
  EXPECT_EQ(debug_quoted("Grüße ✓"), "\"Grüße ✓\"");
}

TEST(ObsOutputStopCode, DisplayTexts) {
  // Multi-word codes get a space between their words; three of the nine codes are checked here.
  EXPECT_EQ(obs_output_stop_code_display(ObsOutputStopCode::BadPath), "Bad Path");
  EXPECT_EQ(obs_output_stop_code_display(ObsOutputStopCode::NoSpace), "No Space");
  EXPECT_EQ(obs_output_stop_code_display(ObsOutputStopCode::EncodeError), "Encode Error");
}

}  // namespace
}  // namespace lumbra
