// GLib's log messages as log events with target "glib".
//
// libobs's modules use GLib (GIO's D-Bus client among them), and GLib's default writer
// prints straight to standard error, past the log filter and the log file. Once the bridge
// is installed, every GLib message of the process becomes a log event on the thread that
// logged it. Never fails.
#pragma once

#include <string_view>

#include "log.h"

namespace tolvar_logging {

// GLib's level flags (GLogLevelFlags) as an event level: ERROR is ERROR; CRITICAL (GLib's
// "critical warning") and WARNING are WARN; MESSAGE is INFO; INFO and DEBUG, which GLib
// itself hides unless asked, are DEBUG.
support::Level glib_event_level(int level_flags);

// Logs `message` with target "glib" and the field `domain` (GLib's log domain, such as
// "GLib-GIO"; empty when the message has none).
void forward_glib_message(int level_flags, std::string_view domain, std::string_view message);

// Makes forward_glib_message GLib's log writer for the rest of the process. Call it before
// anything logs through GLib (GLib allows its writer to be chosen only once); later calls do
// nothing.
void install_glib_log_bridge();

}  // namespace tolvar_logging
