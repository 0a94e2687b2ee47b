/*
 * Inserts a person row, then an external-id row marked local that carries the personid of the
 * first.
 */
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"

namespace Data::Lib {

void PersonsBase::insert_local_external(const std::string& externalid) {
  insert(&personid);
  ExternalPersons external(database());
  external.externalid.set(externalid);
  external.personid.set(personid.get());
  external.local_flag.set(true);
  external.insert();
}

}  // namespace Data::Lib
