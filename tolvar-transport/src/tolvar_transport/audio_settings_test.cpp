/*
 * Checks how AudioSettings is read from text and written back. Each accepted case pairs an input,
 * in any form the reader takes, with the one canonical object it must be written as. Each refused
 * case pairs an input with the error kind and message it must give. Inputs are built by helpers
 * that wrap a fragment in an otherwise valid document, so a case differs from a valid one only in
 * the part under test. The forms covered are objects with keys in any order, arrays read by
 * position, tags given as names or indices, and enums given as a string or a one-entry map.
 */
#include "tolvar_transport/audio_settings.h"

#include <gtest/gtest.h>

#include "tolvar_transport/read_case_test_util.h"

namespace tolvar_transport {
namespace {

using json::ErrorKind;
using testing_util::Accepted;
using testing_util::Refused;

// Fixes sample_rate and channel_layout to auto, so the only part that varies is the one source
// placed in the array.
std::string audio_with_source(std::string_view source) {
  return std::string(R"({"sources":[)") + std::string(source) +
         R"(],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}})";
}

// Puts the input under test in a source with id "a", volume 100 and not muted, so any error or
// change in the written text comes from the input alone.
std::string source_with_input(std::string_view input) {
  return audio_with_source(std::string(R"({"id":"a","input":)") + std::string(input) +
                           R"(,"volume_percent":100,"muted":false})");
}

// Keeps sources empty, so a case tests only the sample rate and channel layout forms.
std::string audio_with_rates(std::string_view rate, std::string_view layout) {
  return std::string(R"({"sources":[],"sample_rate":)") + std::string(rate) +
         R"(,"channel_layout":)" + std::string(layout) + "}";
}

// These are canonical written texts. Keys come out in the order the descriptors list the fields,
// tag first, whatever order or form the input used, as the accepted case with "kind" last shows.
const std::string kDesktopId = source_with_input(
    R"({"kind":"desktop_output","device":{"mode":"id","id":"x"},"use_device_timing":true})");
const std::string kDesktopAuto = source_with_input(
    R"({"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false})");
const std::string kApplication = source_with_input(
    R"({"kind":"application_output","window":{"title":"T","class":"C","exe":"e"},"priority":"title"})");

// Each pair is an input and the text it must be written back as. The array form reads fields by
// position and reads a variant as its tag followed by its fields, e.g. ["hz",48000]. A unit enum
// may come as a one-entry map such as {"stereo":null} or {"title":{}}. A field the chosen
// alternative lacks, like "id" beside "mode":"auto", is dropped without error, and hz 0 or volume
// 150 pass because only form is checked.
const std::vector<Accepted> kAccepted = {
    {R"({"sources":[],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}})",
     R"({"sources":[],"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}})"},
    {R"([[],["hz",48000],{"layout":"stereo","mode":"layout"}])",
     audio_with_rates(R"({"mode":"hz","hz":48000})", R"({"mode":"layout","layout":"stereo"})")},
    {audio_with_rates(R"({"mode":"hz","hz":0})", R"({"mode":"layout","layout":{"stereo":null}})"),
     audio_with_rates(R"({"mode":"hz","hz":0})", R"({"mode":"layout","layout":"stereo"})")},
    // The tag may stand last; the device's tag may be its index because the device is held.
    {source_with_input(
         R"({"device":{"mode":1,"id":"x"},"use_device_timing":true,"kind":"desktop_output"})"),
     kDesktopId},
    {source_with_input(
         R"({"kind":"desktop_output","device":{"mode":"auto","id":"x"},"use_device_timing":false})"),
     kDesktopAuto},
    {source_with_input(R"(["desktop_output",[0],false])"), kDesktopAuto},
    {source_with_input(
         R"({"kind":"application_output","window":["T","C","e"],"priority":{"title":{}}})"),
     kApplication},
    {audio_with_source(
         R"(["a",{"kind":"input_device","device":["id","mic"],"use_device_timing":false},150,true])"),
     audio_with_source(
         R"({"id":"a","input":{"kind":"input_device","device":{"mode":"id","id":"mic"},"use_device_timing":false},)"
         R"("volume_percent":150,"muted":true})")},
};

// volume_percent must be an integer from 0 to 4294967295. -1 and 4294967296 give InvalidValue,
// whereas 50.5 and even 1e2 give InvalidType, because a number in exponent form is read as a
// float, shown as 100.0.
std::vector<Refused> refused_cases() {
  // In the array forms the count excludes the tag, so ["id"] is length 0 of 1, and a fourth
  // element after a full AudioSettings array gives TrailingCharacters rather than InvalidLength.
  // Tag names are case-sensitive, an index tag must be below the number of alternatives, and a
  // bare string is InvalidType even when it names a valid tag. A duplicate key is reported ahead
  // of the missing fields, and when sources and channel_layout are both absent, sources is the one
  // named.
  return {
      {audio_with_source(
           R"({"id":"a","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":-1,"muted":false})"),
       ErrorKind::InvalidValue, "invalid value: integer `-1`, expected u32"},
      {audio_with_source(
           R"({"id":"a","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":4294967296,"muted":false})"),
       ErrorKind::InvalidValue, "invalid value: integer `4294967296`, expected u32"},
      {audio_with_source(
           R"({"id":"a","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":50.5,"muted":false})"),
       ErrorKind::InvalidType, "invalid type: floating point `50.5`, expected u32"},
      {audio_with_source(
           R"({"id":"a","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":1e2,"muted":false})"),
       ErrorKind::InvalidType, "invalid type: floating point `100.0`, expected u32"},
      {audio_with_source(
           R"({"id":"a","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},"volume_percent":1})"),
       ErrorKind::MissingField, "missing field `muted`"},
      {audio_with_source(
           R"(["a",{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},1])"),
       ErrorKind::InvalidLength,
       "invalid length 3, expected struct AudioSourceSetting with 4 elements"},
      {source_with_input(R"({"kind":"Desktop_Output"})"), ErrorKind::UnknownVariant,
       "unknown variant `Desktop_Output`, expected one of `desktop_output`, `input_device`, "
       "`application_output`"},
      {source_with_input(
           R"({"kind":"desktop_output","device":{"mode":2},"use_device_timing":false})"),
       ErrorKind::InvalidValue, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {source_with_input(
           R"({"kind":"desktop_output","device":{"mode":"id"},"use_device_timing":false})"),
       ErrorKind::MissingField, "missing field `id`"},
      {source_with_input(R"({"kind":"desktop_output","device":"auto","use_device_timing":false})"),
       ErrorKind::InvalidType,
       R"(invalid type: string "auto", expected internally tagged enum DeviceSetting)"},
      {source_with_input(R"({"kind":"input_device","device":["id"],"use_device_timing":false})"),
       ErrorKind::InvalidLength,
       "invalid length 0, expected struct variant DeviceSetting::Id with 1 element"},
      {source_with_input(R"({"kind":"application_output","window":null,"priority":"title"})"),
       ErrorKind::InvalidType, "invalid type: null, expected struct WindowTarget"},
      {source_with_input(R"(["application_output",["T","C","e"]])"), ErrorKind::InvalidLength,
       "invalid length 1, expected struct variant AudioInputSetting::ApplicationOutput with 2 "
       "elements"},
      {source_with_input(R"("desktop_output")"), ErrorKind::InvalidType,
       R"(invalid type: string "desktop_output", expected internally tagged enum AudioInputSetting)"},
      {audio_with_rates(R"({"mode":"hz"})", R"({"mode":"auto"})"), ErrorKind::MissingField,
       "missing field `hz`"},
      {audio_with_rates(R"(["auto",1])", R"({"mode":"auto"})"), ErrorKind::InvalidLength, ""},
      {audio_with_rates(R"({"mode":"auto"})", R"({"mode":"layout","layout":"Stereo"})"),
       ErrorKind::UnknownVariant,
       "unknown variant `Stereo`, expected one of `mono`, `stereo`, `surround51`, `surround71`"},
      {audio_with_rates(R"({"mode":"auto"})", R"("auto")"), ErrorKind::InvalidType,
       R"(invalid type: string "auto", expected internally tagged enum ChannelLayoutSetting)"},
      {R"({"sources":{},"sample_rate":{"mode":"auto"},"channel_layout":{"mode":"auto"}})",
       ErrorKind::InvalidType, "invalid type: map, expected a sequence"},
      {R"([[],{"mode":"auto"}])", ErrorKind::InvalidLength,
       "invalid length 2, expected struct AudioSettings with 3 elements"},
      {R"([[],{"mode":"auto"},{"mode":"auto"},null])", ErrorKind::TrailingCharacters, ""},
      {R"({"sources":[],"sources":[]})", ErrorKind::DuplicateField, "duplicate field `sources`"},
      {R"({"sample_rate":{"mode":"auto"}})", ErrorKind::MissingField, "missing field `sources`"},
  };
}

TEST(AudioSettingsRead, AcceptsEachFormAndWritesTheCanonicalObject) {
  for (const auto& c : kAccepted) testing_util::expect_accepted<AudioSettings>(c);
}

TEST(AudioSettingsRead, RefusesWithTheExpectedKindAndText) {
  for (const auto& c : refused_cases()) testing_util::expect_refused<AudioSettings>(c);
}

// The sources z and a must stay in the order given rather than be sorted by id, because that order
// decides the audio tracks.
TEST(AudioSettingsRead, KeepsTheClientsOrderOfSources) {
  auto audio = json::from_text<AudioSettings>(
      R"({"sources":[{"id":"z","input":{"kind":"desktop_output","device":{"mode":"auto"},"use_device_timing":false},)"
      R"("volume_percent":1,"muted":false},{"id":"a","input":{"kind":"input_device","device":{"mode":"auto"},)"
      R"("use_device_timing":false},"volume_percent":2,"muted":false}],"sample_rate":{"mode":"auto"},)"
      R"("channel_layout":{"mode":"auto"}})");
  // ASSERT stops the test on a failed read and prints the reader's message, and the size check
  // keeps sources[1] in range.
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  ASSERT_EQ(audio->sources.size(), 2u);
  EXPECT_EQ(audio->sources[0].id, "z");
  EXPECT_EQ(audio->sources[1].id, "a");
}

}  // namespace
}  // namespace tolvar_transport
