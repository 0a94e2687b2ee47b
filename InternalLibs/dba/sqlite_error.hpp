// Every SQLite failure becomes one of these exceptions.  The text is the name of the result
// code, then a blank and SQLite's message when there is one ("SQLITE_BUSY database is
// locked").  Busy, locked, I/O and disk-full errors have classes of their own so that callers can
// retry or report them; every other code is a plain sqlite::exception.
//
// Thread-safe: these are plain values and free functions.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace sqlite {

class exception : public std::exception {
 public:
  explicit exception(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Primary code 5.
class busy_error : public exception {
 public:
  using exception::exception;
};

// Primary code 6.
class locked_error : public exception {
 public:
  using exception::exception;
};

// Primary code 10, with any extended code.
class ioerr_error : public exception {
 public:
  using exception::exception;
};

// Primary code 13: the disk (or the file-size limit) is full; worth a retry once space is freed.
class full_error : public exception {
 public:
  using exception::exception;
};

// SQLite's name of a result code: an extended code by its exact value when it is one of the
// known extended codes, otherwise by its primary part (code & 0xff); "SQLITE_UNKNOWN" for
// anything else.
std::string result_code_name(int code);

// Throws the exception class of `code` (chosen by code & 0xff) with the text described above.
[[noreturn]] void throw_error(const std::optional<std::string>& message, int code);
[[noreturn]] inline void throw_error(int code) { throw_error(std::nullopt, code); }

// Inside a handler of sqlite::exception: throws it again, of its own class, with `file` + ": "
// before its text, so that a failure to open or read a database says which file it was.
[[noreturn]] void rethrow_naming(const std::string& file);

}  // namespace sqlite
