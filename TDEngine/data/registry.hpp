// Registration of the table objects of a library and of the user database: which tables the
// schema driver creates and upgrades, and the references between them that the database
// layer's triggers enforce.  The objects are owned by the database from then on.
#pragma once

#include "dba/db_sqlite.hpp"

namespace Data {
namespace Lib {

// The library's tables in their fixed order.  `main_only` (a library only located, not
// opened) leaves out the tables of the attached files and the photo-by-mail tables.  Album
// permission tables are registered for the names the library configuration lists under
// "account/<account>/table/album_permissions", once "main.config_vars" exists.
void register_tables(const dba::db_sqlite& db, bool main_only);

}  // namespace Lib

namespace User {

void register_tables(const dba::db_sqlite& db);

}  // namespace User
}  // namespace Data
