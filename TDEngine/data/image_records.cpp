// The photo record clients receive: one JSON object per images row, holding only what the
// query that filled the row object selected.
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "icache/manipulations.hpp"

namespace Data::Lib {
namespace {

template <class Column>
bool has(const Column& column) {
  return column.value().is_available();
}

// Writes `key`: null for NULL, else what `convert` makes of the value.
template <class Column, class Convert>
void put(json::object_type& out, const char* key, const Column& column, Convert&& convert) {
  if (!has(column)) return;
  out[std::string_view(key)] = column.is_null() ? json::value() : convert(column.get());
}

json::value integer(std::int64_t v) { return json::value(v); }
json::value date(const boost::posix_time::ptime& t) { return time_to_json(t); }

}  // namespace

json::value to_json(const std::optional<std::int64_t>& value) {
  return value ? json::value(*value) : json::value();
}

void Images::image_json(json::object_type& out, bool integer_ids, ImageId id) const {
  out[std::string_view("ImageId")] = integer_ids ? Lib::id_to_json(id) : Data::id_to_json(id);
  put(out, "Hidden", hidden, [](bool v) { return json::value(v); });
  if (has(processed))
    out[std::string_view("Processed")] = json::value(!processed.is_null() && processed.get() != 0);
  if (has(backup_flag) && !backup_flag.is_null() && backup_flag.get() != 0)
    out[std::string_view("Backup")] = integer(backup_flag.get());
  if (has(restore_flag) && !restore_flag.is_null() && restore_flag.get() != 0)
    out[std::string_view("Restore")] = integer(restore_flag.get());
  put(out, "ImageDate", image_date, date);
  put(out, "OriginalImageDate", image_date_orig, date);
  put(out, "DatePrecision", image_date_precision, integer);
  put(out, "SN", serial_number, integer);
  put(out, "AddDate", add_date, date);
  put(out, "Caption", caption, [](const std::string& v) { return json::value(v); });
  put(out, "FileSize", file_size, integer);
  put(out, "FileHash", file_hash, [](const std::string& v) { return json::value(v); });
  if (!has(image_width) || !has(image_height)) return;
  put(out, "RawWidth", image_width, integer);
  put(out, "RawHeight", image_height, integer);
  if (!has(manipulations)) return;
  const json::value list =
      manipulations.is_null() ? json::value::make_array() : json::value(manipulations.get());
  if (image_width.is_null() || image_height.is_null()) {
    out[std::string_view("Width")] = json::value();
    out[std::string_view("Height")] = json::value();
  } else {
    const cv::Size size = image_transformation::manipulated_size(
        cv::Size(image_width.get(), image_height.get()), list);
    out[std::string_view("Width")] = integer(size.width);
    out[std::string_view("Height")] = integer(size.height);
  }
  out[std::string_view("Manipulations")] = list;
}

}  // namespace Data::Lib
