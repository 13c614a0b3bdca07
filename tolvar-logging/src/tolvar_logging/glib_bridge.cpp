/*
 * Installs a GLib structured log writer that turns each message into a log event with target
 * "glib". The writer pulls the domain and message out of GLib's field array and hands them to
 * forward_glib_message, which maps the level and checks the filter before copying.
 */
#include "tolvar_logging/glib_bridge.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>

namespace tolvar_logging {
namespace {

constexpr std::string_view kTarget = "glib";

// A negative length marks NUL-terminated text; otherwise the value holds exactly `length` bytes.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

// A missing GLIB_DOMAIN or MESSAGE field leaves that view empty. Returning HANDLED tells GLib not
// to write the message itself.
GLogWriterOutput write_glib_message(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                    gpointer /*user_data*/) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  forward_glib_message(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Severity bits are checked from most to least severe, so extra flags such as FATAL or RECURSION
// do not change the result.
support::Level glib_event_level(int level_flags) {
  if (level_flags & G_LOG_LEVEL_ERROR) return support::Level::Error;
  if (level_flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return support::Level::Warn;
  if (level_flags & G_LOG_LEVEL_MESSAGE) return support::Level::Info;
  return support::Level::Debug;
}

void forward_glib_message(int level_flags, std::string_view domain, std::string_view message) {
  const auto level = glib_event_level(level_flags);
  if (!support::log_enabled(level, kTarget)) return;
  support::log_event(level, kTarget, std::string(message), {{"domain", std::string(domain)}});
}

void install_glib_log_bridge() {
  static std::once_flag once;
  // call_once makes repeated installs a no-op, as GLib accepts a writer only once.
  std::call_once(once, [] { g_log_set_writer_func(write_glib_message, nullptr, nullptr); });
}

}  // namespace tolvar_logging
