// Benchmarks only: the album library of the listing benchmarks, made once per program in a
// temporary folder (removed at exit) and installed as the current library: 100,000 photos
// (every 50th absent, every 7th hidden, every 100th captioned "beach <n>"), 10,000 "fixed"
// albums in a random tree (albums 1-40 at the top), each photo in two albums, person 1 on every
// 13th photo.
#pragma once

#include <memory>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"

namespace bench {

inline constexpr int album_library_photos = 100000;
inline constexpr int album_library_albums = 10000;

inline std::shared_ptr<Data::LibDB> album_library() {
  static const removed_at_exit dir{new_library_dir("album_library_")};
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    auto lib = Data::LibDB::make(dir.dir);
    lib->create();
    Data::LibDB::set_current(lib);
    const std::string n = std::to_string(album_library_photos),
                      a = std::to_string(album_library_albums);
    sqlite::exec(
        "BEGIN;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            n +
            ")"
            " INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
            "image_date,"
            " image_date_precision, add_date, present, hidden, caption) SELECT i, 1, 'h' || i, 1, "
            "1,"
            " printf('20%02d%02d01T120000', i % 20, i % 12 + 1), 0, '20210101T000000', i % 50 <> 0,"
            " i % 7 = 0, CASE WHEN i % 100 = 0 THEN 'beach ' || i END FROM k;"
            "INSERT INTO image_files(file_path, imageid) SELECT 'p' || imageid || '.jpg', imageid"
            " FROM images;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            a +
            ")"
            " INSERT INTO albums(albumid, album_parentid, album_type, album_name) SELECT i,"
            " CASE WHEN i <= 40 THEN NULL ELSE (i * 7919) % (i - 1) + 1 END,"
            " 'fixed', 'album ' || i FROM k;"
            "INSERT INTO album_images(albumid, imageid) SELECT imageid % " +
            a +
            " + 1, imageid"
            " FROM images;"
            "INSERT INTO album_images(albumid, imageid) SELECT (imageid * 31) % " +
            a +
            " + 1, imageid"
            " FROM images WHERE (imageid * 31) % " +
            a + " <> imageid % " + a +
            ";"
            "INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Anna', 'Smith');"
            "INSERT INTO faces(faceid, imageid, personid) SELECT imageid, imageid, 1 FROM images"
            " WHERE imageid % 13 = 0;"
            "COMMIT; ANALYZE;",
        lib->write_db());
    return lib;
  }();
  return db;
}

}  // namespace bench
