/*
 * Converts a numeric option's single token digit by digit, so signs, spaces and values out of
 * range are refused.
 */
#include "TDEngine/base/number_option.hpp"

#include <boost/program_options/errors.hpp>

namespace Logic {

void number_option::xparse(boost::any& value_store, const std::vector<std::string>& tokens) const {
  namespace po = boost::program_options;
  po::validators::check_first_occurrence(value_store);
  const std::string& text = po::validators::get_single_string(tokens);
  unsigned long number = 0;
  // Longer digit runs may wrap number below, but ok is already false; "00080" gives 80, "000080"
  // is refused.
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || number > 65535 || number < minimum_) throw po::invalid_option_value(text);
  value_store = static_cast<unsigned short>(number);
}

}  // namespace Logic
