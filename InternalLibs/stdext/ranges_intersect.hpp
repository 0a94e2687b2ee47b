// Whether two ascending ranges share an element (one merge-like walk, no allocation).
// Thread-safety: reads the two ranges only.
#pragma once

#include <functional>

namespace stdx {

template <class It1, class It2, class Less = std::less<>>
bool ranges_intersect(It1 first1, It1 last1, It2 first2, It2 last2, Less less = {}) {
  while (first1 != last1 && first2 != last2) {
    if (less(*first1, *first2)) {
      ++first1;
    } else if (less(*first2, *first1)) {
      ++first2;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace stdx
