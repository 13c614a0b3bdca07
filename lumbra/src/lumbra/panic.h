// Broken invariants of the OBS layer (what the design calls panics).
//
// A panic is thrown as `Panic` and caught at the top of the thread it happens on, which
// reports it through support's panic hook ("thread panicked") and ends as its design says.
// Nothing may throw into libobs: the C callbacks catch everything.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace lumbra {

class Panic : public std::logic_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::logic_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Inside a catch block: reports the exception being handled, a Panic with the place it
// was raised.
void report_caught_panic(std::source_location where = std::source_location::current());

}  // namespace lumbra
