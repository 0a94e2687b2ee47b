// The snapshot of a library's main database file that the backup service stores: an online
// backup into a private temporary file beside it, read back whole.
#pragma once

#include "TDEngine/data/libdb/library_db.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {

// {"ciphertext": the bytes of a consistent copy of "library.db" (the attached files are not
// part of it), "cipherhash": their hash text in the backup form of the image fragments}.  The
// bytes are not encrypted.  The copy is made in the library's data folder as
// "library-" + 16 hexadecimal digits + ".tmp" (mode 0600) and removed again, also on failure.
// Runs beside the library's other users; a writer that keeps the library busy past
// `pacing.time_limit` fails the backup.  Errors: std::runtime_error "library backup failed"
// when the copy cannot be read back; the database layer's and the file system's errors.
json::value backup_database(const LibDB& library, const dba::backup_pacing& pacing = {});

}  // namespace Data
