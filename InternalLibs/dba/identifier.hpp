// Checks of names that the database layer has to write into SQL text (schema names in ATTACH,
// table and index names in ANALYZE, PRAGMA names).  Values never need this: they are bound.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace dba {

// The message of every refused name.
inline constexpr const char* invalid_identifier_message = "invalid SQL identifier";

// True for ^[A-Za-z_][A-Za-z0-9_]*$.
bool is_identifier(std::string_view name);
// Throws dba::logic_error unless `name` is an identifier.
void check_identifier(std::string_view name);
// Throws dba::logic_error unless `name` is an identifier or "schema.identifier".
void check_qualified_name(std::string_view name);

}  // namespace dba
