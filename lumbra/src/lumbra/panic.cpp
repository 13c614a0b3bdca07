/*
 * Throws panics as Panic exceptions and reports a caught exception, using a Panic's own raise
 * site, otherwise the caller's location.
 */
#include "lumbra/panic.h"

#include <exception>

#include "support/panic.h"

namespace lumbra {

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

void report_caught_panic(std::source_location where) {
  try {
    // Rethrows the exception being handled so the handlers below can sort it by type; outside any
    // catch block this calls std::terminate.
    throw;
  } catch (const Panic& p) {
    support::report_panic(p.what(), p.where());
  } catch (...) {
    support::report_current_exception(where);
  }
}

}  // namespace lumbra
