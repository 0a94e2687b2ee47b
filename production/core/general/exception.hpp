// Exception: the face library's one exception type.
//
// Every failure inside the face library is raised as an Exception carrying an internal error
// code (error_codes.hpp) and one line of text naming the code, the function, the source file
// and the line of the raise, optionally followed by a message. Library code never returns
// error codes; the exported interface catches Exception and maps the code to a result number.
//
// ERR_FATAL (9) marks an internal inconsistency: constructing an Exception with it writes
// "FATAL: <text>" to standard error and terminates the process, so it is never thrown.
//
// Exceptions are plain values; any thread may raise.
#pragma once

#include <exception>
#include <string>

#include "production/core/general/error_codes.hpp"

class Exception : public std::exception {
 public:
  // Builds the text
  //   error '<code_name>' (code=<code>) occured in function <function>() at <file>:<line>
  // followed by ": <message>" when message is not null. With code ERR_FATAL it does not
  // return. Out of memory while building the text propagates std::bad_alloc.
  Exception(int code, const char* code_name, const char* function, const char* file, int line,
            const char* message);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const char* what() const noexcept override;

  // The internal error code; the worker pool and the exported interface read it.
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

// Raise sites name their function and line explicitly: both appear in the error text that
// callers (and the exported interface's users) see, so they must not move with the code.
// The code expression is shown as written, e.g. ZVR_RAISE(ERR_IO_ERROR, "to_gray", 31).
#define ZVR_RAISE(code, function, line) \
  throw ::Exception((code), #code, (function), __FILE__, (line), nullptr)

#define ZVR_RAISE_MSG(code, function, line, message) \
  throw ::Exception((code), #code, (function), __FILE__, (line), (message))
