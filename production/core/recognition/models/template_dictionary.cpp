/*
 * Turns a recognition template into nested dictionaries and back. The two functions mirror each
 * other through the shared key constants, so a key or value kind changed in one has to change in
 * the other, and dictionaries already stored would no longer match.
 */
#include "production/core/recognition/models/template_dictionary.hpp"

#include <string>

namespace recognition {

namespace {

const std::string kModel = "model";
const std::string kIsReflected = "is_reflected";
const std::string kArgument = "argument";
const std::string kPrecodes = "precodes";
const std::string kOrdering = "ordering";
const std::string kMagnitude = "magnitude";

}  // namespace

Data_Dictionary template_to_data_dictionary(const Recognition_Template& record) {
  Array<Data_Dictionary> precodes(record.precodes.size());
  for (int i = 0; i < record.precodes.size(); ++i) {
    precodes[i].set(kOrdering, record.precodes[i].ordering);
    precodes[i].set(kMagnitude, record.precodes[i].magnitude);
  }
  Data_Dictionary dictionary;
  dictionary.set(kModel, record.model);
  // Written as an int because the reader fetches an int, and a bool entry under this key is
  // refused as the wrong type.
  dictionary.set(kIsReflected, record.is_reflected ? 1 : 0);
  dictionary.set(kArgument, record.argument);
  dictionary.set(kPrecodes, precodes);
  return dictionary;
}

Recognition_Template template_from_data_dictionary(const Data_Dictionary& dictionary) {
  Recognition_Template record;
  dictionary.get(kModel, record.model);
  int is_reflected = 0;
  dictionary.get(kIsReflected, is_reflected);
  dictionary.get(kArgument, record.argument);
  // Every nonzero value counts as reflected, so a stored 2 reads as true and is written back as 1.
  record.is_reflected = is_reflected != 0;
  Array<Data_Dictionary> precodes;
  dictionary.get(kPrecodes, precodes);
  record.precodes.resize(precodes.size());
  for (int i = 0; i < precodes.size(); ++i) {
    precodes[i].get(kOrdering, record.precodes[i].ordering);
    precodes[i].get(kMagnitude, record.precodes[i].magnitude);
  }
  return record;
}

}  // namespace recognition
