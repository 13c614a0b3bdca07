// Tests only: tables of texts a reader accepts (with the canonical text they are written back
// as) and texts it refuses (with the failure kind and description).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tolvar_transport/json/codec.h"

namespace tolvar_transport::testing_util {

struct Accepted {
  Accepted(std::string_view t, std::string_view w) : text(t), written(w) {}
  std::string text;
  std::string written;  // the canonical form the value is written back as
};

struct Refused {
  Refused(std::string_view t, json::ErrorKind k, std::string_view d)
      : text(t), kind(k), description(d) {}
  std::string text;
  json::ErrorKind kind;
  std::string description;  // exact, without the position
};

template <class T>
void expect_accepted(const Accepted& c) {
  SCOPED_TRACE(c.text);
  auto value = json::from_text<T>(c.text);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  std::string out;
  ASSERT_TRUE(json::append_json(out, *value).has_value());
  EXPECT_EQ(out, c.written);
  auto again = json::from_text<T>(out);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(*again == *value);
}

template <class T>
void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.text);
  auto value = json::from_text<T>(c.text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(json::error_kind_name(value.error().kind), json::error_kind_name(c.kind));
  if (!c.description.empty()) {
    EXPECT_EQ(value.error().description, c.description);
  }
}

}  // namespace tolvar_transport::testing_util
