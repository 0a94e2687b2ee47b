// Bad_Allocation: the std::bad_alloc that the library's containers throw when their storage
// cannot be (re)allocated. Its text is "bad allocation". Catch it as std::bad_alloc.
#pragma once

#include <new>

class Bad_Allocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};
