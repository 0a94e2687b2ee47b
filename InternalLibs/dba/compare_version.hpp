// "compare_version": the engine's SQL function that orders dotted version texts numerically
// ("1.2" < "1.10").  Registered on every connection, deterministic and innocuous (pure, safe to
// use from triggers and views of files of unknown origin).
//
// Thread-safe: pure functions.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string_view>

namespace dba {

// -1, 0 or 1.  Each text is split at ASCII punctuation (a run of separators counts as one) into
// parts that must be unsigned 32-bit decimal numbers; parts compare pairwise, and when all
// compared parts are equal the text with fewer parts is smaller.  An empty text has no parts.
// Returns nullopt when a part is not such a number (also an empty part made by a separator at
// the start or the end).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Registers "compare_version" (2 arguments, UTF-8) on `handle`; throws the SQLite exception of
// a refused registration.
void register_compare_version(sqlite3* handle);

}  // namespace dba
