#include "TDEngine/data/libdb/library_db.hpp"

namespace Data {

LibDB::LibDB(std::string base_path) : base_path_(std::move(base_path)) {}

LibDB::~LibDB() = default;

}  // namespace Data
