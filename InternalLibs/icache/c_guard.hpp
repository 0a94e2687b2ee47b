// Runs a piece of C library code under a setjmp point, for libraries (libjpeg, libpng) that
// report fatal errors by jumping back to their caller.
//
// The body must hold no C++ object with a destructor of its own (a longjmp across it would
// skip the destructor): it only calls the library and writes through pointers and plain
// values.  Everything else (images, buffers, locks, exceptions) lives in the caller, whose
// frame the jump never crosses, and errors are thrown there once the guard returns false.
#pragma once

#include <csetjmp>

namespace icache::detail {

template <class Body>
bool run_guarded(std::jmp_buf& jump, Body&& body) {
  if (setjmp(jump) != 0) return false;
  body();
  return true;
}

}  // namespace icache::detail
