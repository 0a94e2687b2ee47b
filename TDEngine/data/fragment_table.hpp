// "main.image_fragments": one row per stored backup fragment of a photo.  Everything but
// restore_files is written once.
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Lib {

// Binds each column to the table object through `*this`, so the values of a selected row are read
// from these members.
class ImagesFragments : public dba::table {
 public:
  explicit ImagesFragments(const dba::db_sqlite& db);
  ~ImagesFragments() override;
  void primary_key(key_columns& key) override {
    // Both columns form the key: photos 7 and 8 may each have a fragment 1, but a second (7, 1) is
    // a duplicate.
    key.push_back(&imageid);
    key.push_back(&frag_num);
  }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::uint32_t, dba::NOT_NULL | dba::CONST> frag_num{*this, "frag_num"};
  dba::column<std::uint32_t, dba::NOT_NULL | dba::CONST> frag_size{*this, "frag_size"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST> frag_hash{*this, "frag_hash"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST> enc_hash{*this, "enc_hash"};
  // Without NOT_NULL this can be NULL, so test is_null() before get().
  dba::column<json::array_type> restore_files{*this, "restore_files"};
};

}  // namespace Data::Lib
