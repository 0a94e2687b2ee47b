/*
 * Turns SQLite result codes into names and typed exceptions. throw_error takes its text from
 * result_code_name and its class from the low byte of the code; rethrow_naming runs later, inside
 * a handler, and puts a file name before that text. The only shared data are constant tables.
 */
#include "dba/sqlite_error.hpp"

#include <array>
#include <utility>

namespace sqlite {
namespace {

struct code_name {
  int code;
  const char* name;
};

// Each code is a primary code plus a multiple of 256: 522 is 2 * 256 + 10, an I/O error. The array
// size must equal the number of rows, as a larger one would add rows with code 0 and a null name,
// which code 0 would then match.
constexpr std::array<code_name, 23> extended_names{{
    {261, "SQLITE_BUSY_RECOVERY"},
    {262, "SQLITE_LOCKED_SHAREDCACHE"},
    {266, "SQLITE_IOERR_READ"},
    {270, "SQLITE_CANTOPEN_NOTEMPDIR"},
    {522, "SQLITE_IOERR_SHORT_READ"},
    {778, "SQLITE_IOERR_WRITE"},
    {1034, "SQLITE_IOERR_FSYNC"},
    {1290, "SQLITE_IOERR_DIR_FSYNC"},
    {1546, "SQLITE_IOERR_TRUNCATE"},
    {1802, "SQLITE_IOERR_FSTAT"},
    {2058, "SQLITE_IOERR_UNLOCK"},
    {2314, "SQLITE_IOERR_RDLOCK"},
    {2570, "SQLITE_IOERR_DELETE"},
    {2826, "SQLITE_IOERR_BLOCKED"},
    {3082, "SQLITE_IOERR_NOMEM"},
    {3338, "SQLITE_IOERR_ACCESS"},
    {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK"},
    {3850, "SQLITE_IOERR_LOCK"},
    {4106, "SQLITE_IOERR_CLOSE"},
    {4362, "SQLITE_IOERR_DIR_CLOSE"},
    {4618, "SQLITE_IOERR_SHMOPEN"},
    {4874, "SQLITE_IOERR_SHMSIZE"},
    {5130, "SQLITE_IOERR_SHMLOCK"},
}};

// The position is the code, from 0 to 26, so the order must not change.
constexpr std::array<const char*, 27> primary_names{
    "SQLITE_OK",       "SQLITE_ERROR",   "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",  "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT", "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",   "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",  "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",    "SQLITE_NOTADB",
};

}  // namespace

std::string result_code_name(int code) {
  for (const auto& entry : extended_names)
    if (entry.code == code) return entry.name;
  // The mask gives 0 to 255 even for a negative code, so the index below is never negative. Code
  // 517 gives 5, SQLITE_BUSY.
  const int primary = code & 0xff;
  if (primary < static_cast<int>(primary_names.size())) return primary_names[primary];
  if (primary == 100) return "SQLITE_ROW";
  if (primary == 101) return "SQLITE_DONE";
  return "SQLITE_UNKNOWN";
}

void throw_error(const std::optional<std::string>& message, int code) {
  std::string text = result_code_name(code);
  if (message) text += " " + *message;
  switch (code & 0xff) {
    case 5:
      throw busy_error(std::move(text));
    case 6:
      throw locked_error(std::move(text));
    case 10:
      throw ioerr_error(std::move(text));
    case 13:
      throw full_error(std::move(text));
    default:
      throw exception(std::move(text));
  }
}

void rethrow_naming(const std::string& file) {
  try {
    // Needs an exception being handled; without one, a bare throw ends the program through
    // std::terminate.
    throw;
  } catch (const busy_error& e) {
    throw busy_error(file + ": " + e.what());
  } catch (const locked_error& e) {
    throw locked_error(file + ": " + e.what());
  } catch (const ioerr_error& e) {
    throw ioerr_error(file + ": " + e.what());
  } catch (const full_error& e) {
    throw full_error(file + ": " + e.what());
  } catch (const exception& e) {
    // The base class is caught last, since handlers are tried in order and it would also catch the
    // derived classes and lose their type.
    throw exception(file + ": " + e.what());
  }
}

}  // namespace sqlite
