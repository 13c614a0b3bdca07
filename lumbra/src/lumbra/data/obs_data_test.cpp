// Settings objects with libobs started for real (display harness).
#include "lumbra/data/obs_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "lumbra/obs_test_support.h"
#include "lumbra/utils/calldata.h"

namespace lumbra {
namespace {

// Inherits the libobs harness; data() and runtime() used below come from it.
class ObsDataTest : public testing::LibobsTest {};

TEST_F(ObsDataTest, WrittenKeysRoundTripThroughJson) {
  ObsData settings = data();
  ASSERT_TRUE(settings.set_string("device_id", "default").has_value());
  // Both ends of the int64 range must come back unchanged through the JSON text.
  ASSERT_TRUE(settings.set_int("low", INT64_MIN).has_value());
  ASSERT_TRUE(settings.set_int("high", INT64_MAX).has_value());
  ASSERT_TRUE(settings.set_bool("show_cursor", true).has_value());
  // An empty key with an empty value is accepted and shows up in the JSON as "": "".
  ASSERT_TRUE(settings.set_string("", "").has_value());
  ImmutableObsData frozen = std::move(settings).into_immutable();
  auto json = nlohmann::json::parse(*frozen.json());
  EXPECT_EQ(json, nlohmann::json({{"device_id", "default"},
                                  {"low", INT64_MIN},
                                  {"high", INT64_MAX},
                                  {"show_cursor", true},
                                  {"", ""}}));
}

TEST_F(ObsDataTest, NulCharactersAreRemovedFromKeysAndTextValues) {
  ObsData settings = data();
  // The explicit lengths keep the embedded NULs: key "a\0b" (3 bytes) becomes "ab", and value
  // "x\0y\0" (4 bytes) becomes "xy".
  ASSERT_TRUE(settings.set_string(std::string("a\0b", 3), std::string("x\0y\0", 4)).has_value());
  // A key made only of NULs becomes the empty key.
  ASSERT_TRUE(settings.set_string(std::string("\0\0", 2), "only nul key").has_value());
  auto json = nlohmann::json::parse(*std::move(settings).into_immutable().json());
  EXPECT_EQ(json, nlohmann::json({{"ab", "xy"}, {"", "only nul key"}}));
}

TEST_F(ObsDataTest, ARecordFreezesTheSameObjectsItWasGiven) {
  ObsData settings = data();
  ObsData hotkeys = data();
  ASSERT_TRUE(settings.set_int("screen", 3).has_value());
  // Raw pointers are read before the moves so the record's pointers can be compared with them.
  obs_data_t* settings_ptr = settings.as_ptr().get();
  obs_data_t* hotkeys_ptr = hotkeys.as_ptr().get();
  // The name loses its NUL as well: "mon\0itor" (8 bytes) becomes "monitor".
  ObsObjectInfo info("xshm_input", std::string("mon\0itor", 8), std::move(settings),
                     std::move(hotkeys));
  EXPECT_EQ(info.id.view(), "xshm_input");
  EXPECT_EQ(info.name.view(), "monitor");
  EXPECT_EQ(info.settings->get(), settings_ptr);
  EXPECT_EQ(info.hotkey_data->get(), hotkeys_ptr);
  EXPECT_EQ(nlohmann::json::parse(*info.settings->json()), nlohmann::json({{"screen", 3}}));

  // A record made without settings holds no objects at all, not empty ones.
  ObsObjectInfo bare("xshm_input", "bare");
  EXPECT_FALSE(bare.settings.has_value());
  EXPECT_FALSE(bare.hotkey_data.has_value());
}

// Counts the release guard's log line to show that copies share a single release.
TEST_F(ObsDataTest, TheLastCopyReleasesTheObjectOnce) {
  testing::ScopedSubscriber subscriber;
  {
    ImmutableObsData frozen = data().into_immutable();
    { ImmutableObsData copy = frozen; }
    EXPECT_EQ(subscriber->count("Dropping _ObsDataDropGuard..."), 0u);
  }
  // Leaving the outer scope drops the last holder, which gives exactly one release.
  EXPECT_EQ(subscriber->count("Dropping _ObsDataDropGuard..."), 1u);
  { ObsData never_frozen = data(); }
  EXPECT_EQ(subscriber->count("Dropping _ObsDataDropGuard..."), 2u);
}

TEST_F(ObsDataTest, FromRawBalancesTheReferenceALibobsGetterReturned) {
  ImmutableObsData owner = data().into_immutable();
  {
    auto raw = run_on_obs_thread(runtime(), [ptr = owner.as_ptr()] {
      // Adds the reference a get-settings call would hand over, so that from_raw has one to take.
      obs_data_addref(ptr.get());  // what a get-settings call hands over
      return ptr.get();
    });
    ImmutableObsData wrapped = ImmutableObsData::from_raw(*raw, runtime());
  }
  // Had the wrapper not released its reference, the owner's release would leave one behind;
  // had it released twice, this read would touch freed memory.
  EXPECT_EQ(owner.json(), "{}");
}

class CalldataTest : public ObsDataTest {
 protected:
  // Fills a fresh calldata_t with the given string pairs and adopts its creation reference with
  // the runtime.
  CalldataWrapper filled(std::initializer_list<std::pair<const char*, const char*>> items) {
    calldata_t* data = calldata_create();
    for (auto [key, value] : items) calldata_set_string(data, key, value);
    return CalldataWrapper(ObsPtr<CalldataKind>::adopt(data, runtime()), runtime());
  }
};

TEST_F(CalldataTest, ReadsTextsAndNamesTheKeyInEveryFailure) {
  // The nullptr value stores a null string under "null", and "a\xff" is not valid UTF-8, so each
  // failure path has its own key.
  auto data = filled({{"title", "Game"}, {"empty", ""}, {"null", nullptr}, {"bad", "a\xff"}});
  EXPECT_EQ(read_calldata_string(data, "title"), "Game");
  EXPECT_EQ(read_calldata_string(data, "empty"), "");
  // Each failure message names the key. A missing key, a null value and invalid UTF-8 each give a
  // different text.
  EXPECT_EQ(read_calldata_string(data, "class").error(),
            ObsWrapperError::Unexpected("Calldata String class not found."));
  EXPECT_EQ(read_calldata_string(data, "null").error(),
            ObsWrapperError::Unexpected("Calldata String null is null."));
  EXPECT_EQ(read_calldata_string(data, "bad").error(),
            ObsWrapperError::Unexpected("Calldata String bad is not valid UTF-8."));
}

TEST_F(CalldataTest, AProcedureLibobsDoesNotKnowIsProcNotFound) {
  // The global procedure handler is fetched on the OBS thread.
  auto handler = run_on_obs_thread(runtime(), [] { return obs_get_proc_handler(); });
  auto missing = call_proc_handler(runtime(), *handler, "no_such_procedure");
  EXPECT_EQ(missing.error(), ObsWrapperError::ProcNotFound());
  // A null handler gives NullPointer with no text, not ProcNotFound.
  EXPECT_EQ(call_proc_handler(runtime(), nullptr, "x").error(),
            ObsWrapperError::NullPointer(std::nullopt));
}

}  // namespace
}  // namespace lumbra
