// The export frame: the one piece of code that stands around the body of every export that
// can fail. It runs the body, catches whatever escapes, gives back the half-made results once,
// and turns the failure into a public result code. No exception leaves it.
#pragma once

#include <initializer_list>
#include <utility>

#include "production/core/general/exception.hpp"
#include "sdk/error_tables.hpp"

namespace shared_internals {

// Public codes of the frame's own outcomes.
inline constexpr int kSuccess = 0;
inline constexpr int kUnhandledStandardError = 133;
inline constexpr int kUnknownError = 134;

// Called while a standard exception is being handled: its public code by the first of
// bad_alloc, bad_cast, bad_exception, bad_typeid, ios_base::failure, logic_error and
// runtime_error it is; 133 for any other std::exception.
int std_exception_to_error_code() noexcept;

// An export that answers particular internal codes with a public code of its own.
struct code_override {
  int internal_code;
  int public_code;
};

struct no_cleanup {
  void operator()() const noexcept {}
};

// Runs body(); on any failure runs cleanup() once (its own failures are swallowed: they are
// not reported) and returns the failure's public code, else 0.
template <typename Body, typename Cleanup = no_cleanup>
int export_frame(Body&& body, Cleanup&& cleanup = Cleanup{},
                 std::initializer_list<code_override> overrides = {}) noexcept {
  int code;
  try {
    std::forward<Body>(body)();
    return kSuccess;
  } catch (const Exception& e) {
    code = to_error_code(e.code());
    for (const code_override& o : overrides) {
      if (o.internal_code == e.code()) code = o.public_code;
    }
  } catch (const std::exception&) {
    code = std_exception_to_error_code();
  } catch (...) {
    code = kUnknownError;  // bare internal code values among them
  }
  try {
    cleanup();
  } catch (...) {
  }
  return code;
}

}  // namespace shared_internals
