// The value kind of the engine's numeric options: an unsigned 16-bit number written in plain
// decimal digits, no smaller than a given minimum.
//
// The library's generic conversion accepts "-1" for an unsigned type and wraps it to 65535;
// a port or thread count given that way must be refused, not turned into something else.
// Refusals are boost::program_options::invalid_option_value, so they read like the parser's
// other messages.
#pragma once

#include <boost/program_options/value_semantic.hpp>
#include <string>
#include <vector>

namespace Logic {

class number_option : public boost::program_options::typed_value<unsigned short> {
 public:
  explicit number_option(unsigned short minimum)
      : boost::program_options::typed_value<unsigned short>(nullptr), minimum_(minimum) {}

  void xparse(boost::any& value_store, const std::vector<std::string>& tokens) const override;

 private:
  unsigned short minimum_;
};

}  // namespace Logic
