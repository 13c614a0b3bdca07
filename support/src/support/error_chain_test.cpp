/*
 * Checks error chains end to end: context prepending and joining, the outermost-first search for
 * typed layers, the OsError text and lookup, and the exact report layouts. The report cases are
 * built from the innermost text outward, so each case lists its layers in the reverse of the order
 * the report prints them.
 */
#include "support/error_chain.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace support {
namespace {

// Stands in for a layer that carries a code, as the recording core's errors do.
class CodedLayer : public ErrorLayer {
 public:
  // Carries a code that find lets a caller read back, so two layers of the same type can be told
  // apart by value.
  CodedLayer(int code, std::string message) : code(code), message(std::move(message)) {}
  std::string text() const override { return message; }
  int code;
  std::string message;
};

TEST(ErrorChain, ContextAddsOuterSentencesAndTextsJoinOutermostFirst) {
  const auto inner = Error::msg("connection refused");
  // inner is const, so the first context call takes the copying overload and leaves inner with its
  // single layer.
  const auto err = inner.context("Failed to reach the OBS thread").context("Failed to start");
  EXPECT_EQ(err.text(), "Failed to start");
  EXPECT_EQ(err.causes(),
            (std::vector<std::string>{"Failed to start", "Failed to reach the OBS thread",
                                      "connection refused"}));
  EXPECT_EQ(err.to_string(), "Failed to start: Failed to reach the OBS thread: connection refused");
  EXPECT_EQ(inner.to_string(), "connection refused") << "context on a copy leaves the original";
}

TEST(ErrorChain, FindsTheOutermostTypedLayerWhileWalkingTheChain) {
  auto err = Error::from(CodedLayer(7, "inner code"))
                 .context("middle")
                 .context(CodedLayer(3, "outer code"))
                 .context("top");
  // find walks outermost first, so it stops at the code-3 layer before reaching the code-7 one
  // under "middle".
  const auto* coded = err.find<CodedLayer>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, 3);
  EXPECT_EQ(err.find<OsError>(), nullptr);
  EXPECT_EQ(err.to_string(), "top: outer code: middle: inner code");

  const auto copy = err;
  // Equal addresses show the copy holds the same shared layer objects, not duplicates.
  EXPECT_EQ(copy.find<CodedLayer>(), coded) << "copies share their layers";
}

TEST(ErrorChain, OsErrorsNameTheSystemMessageAndNumberAndStayFindable) {
  // The expected texts depend on the platform's message for each errno and on ENOENT and EACCES
  // being 2 and 13.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  const auto err = Error::os(ENOENT).context("Failed to open the log directory");
  ASSERT_NE(err.find<OsError>(), nullptr);
  EXPECT_EQ(err.find<OsError>()->errnum(), ENOENT);
  EXPECT_EQ(err.to_string(),
            "Failed to open the log directory: No such file or directory (os error 2)");
}

struct ReportCase {
  const char* name;
  std::vector<std::string> inner_to_outer;
  std::string expected;
};

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, MatchesTheExitReportLayout) {
  const auto& layers = GetParam().inner_to_outer;
  auto err = Error::msg(layers.front());
  // Each later entry becomes the new outermost layer, so the last element ends up on the report's
  // "Error:" line.
  for (std::size_t i = 1; i < layers.size(); ++i) err = std::move(err).context(layers[i]);
  EXPECT_EQ(err.report(), GetParam().expected);
}

// A continuation line takes seven spaces under a numbered cause, lining up after "    1: ", and
// four under a lone cause. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ErrorReport,
    testing::Values(ReportCase{"Alone", {"alone"}, "Error: alone\n"},
                    ReportCase{
                        "OneCause", {"cause", "outer"}, "Error: outer\n\nCaused by:\n    cause\n"},
                    ReportCase{"NumberedCauses",
                               {"root", "middle", "outer"},
                               "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
                    ReportCase{"MultiLineNumberedCause",
                               {"line one\nline two", "middle", "outer"},
                               "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n"
                               "       line two\n"},
                    ReportCase{"MultiLineOnlyCause",
                               {"line one\nline two", "outer"},
                               "Error: outer\n\nCaused by:\n    line one\n    line two\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace support
