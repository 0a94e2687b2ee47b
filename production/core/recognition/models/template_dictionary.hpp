// The dictionary form of a recognition template: what every stored face, face list and gallery
// holds for one template.
//
//   "model" string, "is_reflected" int (1 or 0), "argument" int,
//   "precodes" array of dictionaries, one per precode: "ordering" and "magnitude" byte arrays.
//
// Reading checks only kinds and presence (Data_Dictionary::get: ERR_KEY_NOT_FOUND,
// ERR_INVALID_VALUE_TYPE), in the key order model, is_reflected, argument, precodes, then per
// precode ordering and magnitude; lengths and names are not compared with any model. Byte arrays
// are shared with the dictionary in both directions (nothing is copied). Stateless functions.
#pragma once

#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/types/recognition_template.hpp"

namespace recognition {

Data_Dictionary template_to_data_dictionary(const Recognition_Template& record);

// A new template from its dictionary form; any read failure propagates and nothing is returned.
Recognition_Template template_from_data_dictionary(const Data_Dictionary& dictionary);

}  // namespace recognition
