// Runs a piece of C library code under a setjmp point, for libraries (libjpeg, libpng) that
// report fatal errors by jumping back to their caller.
//
// The body must hold no C++ object with a destructor of its own (a longjmp across it would
// skip the destructor): it only calls the library and writes through pointers and plain
// values.  Everything else (images, buffers, locks, exceptions) lives in the caller, whose
// frame the jump never crosses, and errors are thrown there once the guard returns false.
//
// file_ptr: a C file handed to such a library, closed when the pointer goes.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <memory>

namespace icache::detail {

template <class Body>
bool run_guarded(std::jmp_buf& jump, Body&& body) {
  if (setjmp(jump) != 0) return false;
  body();
  return true;
}

struct file_closer {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace icache::detail
