// Benchmarks only: a library (made the current one) whose one large photo of incompressible bytes,
// "large.bin", sits in an album shared with peer 1 ("peer-a"), and the user database that shares
// it; the folder goes with the object.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "bench/bench_library.hpp"
#include "bench/peer_sharing.hpp"
#include "dba/sqlite_db.hpp"

namespace bench {

struct served_photo {
  served_photo(const std::string& prefix, std::size_t size) : dir(new_library_dir(prefix)) {
    library = Data::LibDB::make(dir);
    library->create();
    Data::LibDB::set_current(library);
    file = dir + "/large.bin";
    {
      // Incompressible, as a photo's coded data is: the sessions deflate what they send, and a
      // patterned file would measure zlib's match search instead of the transfer.
      std::string bytes(size, '\0');
      std::mt19937_64 random(size);
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(bytes.data() + i, &r, 8);
      }
      std::ofstream(file, std::ios::binary) << bytes;
    }
    hash = Data::Lib::file_hash(file);
    struct stat st {};
    ::stat(file.c_str(), &st);
    sqlite::exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "present,hidden,add_date) VALUES (1," +
            std::to_string(size) + ",'" + hash +
            "',1,1,'20100101T120000',1,0,'20110101T000000');"
            // Dated as the import dates a file: its modification time proves it unread.
            "INSERT INTO image_files(file_path,imageid,file_date) VALUES ('large.bin',1,"
            "strftime('%Y%m%dT%H%M%S', " +
            std::to_string(st.st_mtime) +
            ", 'unixepoch'));"
            "INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'fixed','shared');"
            "INSERT INTO album_images(albumid,imageid) VALUES (1,1);",
        library->write_db());
    users = share_with_peer(*library, dir + "/users.db", "(NULL,1,'peer-a',1)").first;
  }
  ~served_photo() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string dir, file, hash;
  std::shared_ptr<Data::LibDB> library;
  std::shared_ptr<Data::UserDB> users;
};

}  // namespace bench
