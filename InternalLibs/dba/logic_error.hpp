// The database layer's error for misuse and broken rules (a transaction committed twice, a
// write outside a unique transaction, an identifier that may not reach SQL text ...).  SQLite's
// own failures are sqlite::exception instead.
#pragma once

#include <stdexcept>
#include <string>

namespace dba {

class logic_error : public std::logic_error {
 public:
  explicit logic_error(const std::string& message) : std::logic_error(message) {}
};

}  // namespace dba
