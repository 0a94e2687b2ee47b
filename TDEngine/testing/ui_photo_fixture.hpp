// Tests only: the photo library of ui_fixture.hpp (`populate`) made fit for the photo methods.
//
//   dates    present photos in date order 5, 7, 2, 9, 1, 10, 8, 6, 3 (2 and 9 share a date;
//            2 has precision 1, 6 precision 2, 5 precision 0, the others 3);
//            added in id order; processed: 1, 5, 8
//   files    1 and 5 real JPEGs (64x48, 80x60) with stored thumbnails, 6 a real PNG (40x30,
//            "p6.png"); photo 2 also has an absolute file "<base>/abs/p2b.jpg" (not written)
//   album 1  positions: photo 1 at 1, photo 2 at 2
//
// Ids in the local UI's integer form: image(n) = n * 16 + 5, album(n) = n * 16 + 3.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "dba/transaction.hpp"
#include "icache/image_fixtures.hpp"

namespace Logic::testing {

class ui_photo_test : public ui_library_test {
 protected:
  static std::int64_t image(int n) { return n * 16 + 5; }
  static std::int64_t album(int n) { return n * 16 + 3; }

  void populate_photos() {
    populate();
    const char* dates[] = {"20100105", "20100103", "20100110", "20100109", "20100101",
                           "20100108", "20100102", "20100107", "20100103", "20100106"};
    for (int id = 1; id <= 10; ++id) {
      const int precision = id == 2 ? 1 : id == 6 ? 2 : id == 5 ? 0 : 3;
      exec("UPDATE images SET image_date = '" + std::string(dates[id - 1]) +
           "T120000', image_date_precision = " + std::to_string(precision) +
           ", processed = " + (id == 1 || id == 5 || id == 8 ? "1" : "0") +
           " WHERE imageid = " + std::to_string(id) + ";");
    }
    real_file(1, "p1.jpg", 64, 48);
    real_file(5, "p5.jpg", 80, 60);
    real_file(6, "p6.png", 40, 30);
    exec("INSERT INTO image_files(file_path,imageid) VALUES ('" + base_ +
         "/abs/p2b.jpg', 2);"
         "UPDATE album_images SET image_position = imageid WHERE albumid = 1;");
    dba::unique_transaction tr(*library_);
    Data::Lib::ImagesThumbnails thumbnails(*library_);
    for (const int id : {1, 5})
      Data::Lib::Images::refresh_thumbnail(thumbnails, Data::Lib::ImageId(id));
    tr.commit();
  }

  // Writes a real JPEG (or, for a ".png" name, PNG) as the photo's only file.
  void real_file(int id, const std::string& name, int width, int height) {
    const std::string file = base_ + "/" + name;
    if (name.ends_with(".png")) {
      std::vector<std::vector<unsigned char>> rows(static_cast<std::size_t>(height),
                                                   std::vector<unsigned char>(3u * width, 0x80));
      icache::testing::write_png(file, width, height, 2, 8, rows);
    } else {
      icache::testing::write_jpeg(file, width, height, icache::testing::jpeg_kind::baseline);
    }
    const std::string n = std::to_string(id);
    exec("UPDATE image_files SET file_path = '" + name + "' WHERE imageid = " + n +
         "; UPDATE images SET image_width = " + std::to_string(width) +
         ", image_height = " + std::to_string(height) +
         ", file_size = " + std::to_string(std::filesystem::file_size(file)) + ", file_hash = '" +
         Data::Lib::file_hash(file) + "' WHERE imageid = " + n + ";");
  }
};

}  // namespace Logic::testing
