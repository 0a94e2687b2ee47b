/*
 * Takes a capture date and a rotation out of EXIF data with libexif. Both entry points, one for a
 * path and one for bytes in memory, obtain an ExifData and hand it to read, which owns it from
 * then on. The date helpers signal bad text by throwing, and read turns that into a warning and an
 * empty field.
 */
#include "TDEngine/library/exif_reader.hpp"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <array>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "applog/logger.hpp"

namespace Logic {
namespace {

struct exif_free {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using exif_ptr = std::unique_ptr<ExifData, exif_free>;

constexpr std::array<ExifIfd, 5> ifd_order{EXIF_IFD_0, EXIF_IFD_1, EXIF_IFD_EXIF, EXIF_IFD_GPS,
                                           EXIF_IFD_INTEROPERABILITY};

ExifEntry* find_entry(ExifData* data, ExifTag tag) {
  for (const ExifIfd ifd : ifd_order)
    if (ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag)) return e;
  return nullptr;
}

int number(std::string_view field) {
  int v = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), v);
  // from_chars skips no blanks, and the end check refuses leftovers: "07" gives 7, while " 7",
  // "7x" and an empty field throw.
  if (field.empty() || error != std::errc() || end != field.data() + field.size())
    throw std::invalid_argument("invalid exif date");
  return v;
}

// "YYYY:MM:DD HH:MM:SS": ":" read as "-", the date before the first blank, the time's fields
// separated by any of "-:,.".
boost::posix_time::ptime parse_date(std::string text) {
  for (char& c : text)
    if (c == ':') c = '-';
  const auto blank = text.find(' ');
  if (blank == std::string::npos) throw std::invalid_argument("invalid exif date");
  const boost::gregorian::date day = boost::gregorian::from_simple_string(text.substr(0, blank));
  int fields[3] = {0, 0, 0};
  std::string_view rest = std::string_view(text).substr(blank + 1);
  // "2021:05:03 14:07:09" arrives here as "14-07-09" and gives 14, 7 and 9. Fewer than three
  // fields throw; what follows a separator after the third, as in "09.25", is not looked at.
  for (int i = 0; i < 3; ++i) {
    const auto sep = rest.find_first_of("-:,.");
    fields[i] = number(rest.substr(0, sep));
    if (sep == std::string_view::npos) {
      if (i < 2) throw std::invalid_argument("invalid exif date");
      break;
    }
    rest.remove_prefix(sep + 1);
  }
  // No lower bound is needed, since "-" is a separator and number never sees a sign. Second 60
  // passes and is carried into the next minute.
  if (fields[0] > 23 || fields[1] > 59 || fields[2] > 60)
    throw std::out_of_range("invalid exif time of day");
  return boost::posix_time::ptime(
      day, boost::posix_time::time_duration(fields[0], fields[1], fields[2]));
}

void warn(const std::exception& e, const std::string& name) {
  TD_LOG(applog::WARNING) << "exception while processing exif data (" << e.what() << ") in "
                          << name;
}

std::optional<boost::posix_time::ptime> read_date(ExifData* data) {
  ExifEntry* e = nullptr;
  for (const ExifTag tag : {EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_TAG_DATE_TIME_DIGITIZED})
    if (!e) e = find_entry(data, tag);
  if (!e) e = find_entry(data, EXIF_TAG_DATE_TIME);
  // The choice goes by presence, not content: an original date that does not parse is not replaced
  // by another tag.
  if (!e) return std::nullopt;
  char text[257] = {};
  // The last byte is kept out of libexif's reach and stays zero, so the text is terminated.
  exif_entry_get_value(e, text, sizeof text - 1);
  return parse_date(text);
}

std::optional<int> read_rotation(ExifData* data) {
  ExifEntry* e = find_entry(data, EXIF_TAG_ORIENTATION);
  // exif_get_short reads two raw bytes, so format, count and size must be checked first.
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || !e->data || e->size < 2)
    return std::nullopt;
  switch (exif_get_short(e->data, exif_data_get_byte_order(data))) {
    case 3:
      return 180;
    case 6:
      return 90;
    case 8:
      return 270;
    default:
      return std::nullopt;
  }
}

exif_info read(ExifData* raw, const std::string& name) {
  exif_info info;
  if (!raw) return info;
  const exif_ptr data(raw);
  try {
    info.date = read_date(data.get());
  } catch (const std::exception& e) {
    warn(e, name);
  }
  try {
    info.rotation = read_rotation(data.get());
  } catch (const std::exception& e) {
    warn(e, name);
  }
  return info;
}

}  // namespace

exif_info process_exif(const std::string& path) {
  return read(exif_data_new_from_file(path.c_str()), path);
}

exif_info process_exif_data(const unsigned char* data, std::size_t size, const std::string& name) {
  ExifLoader* loader = exif_loader_new();
  if (!loader) return {};
  exif_loader_write(loader, const_cast<unsigned char*>(data), static_cast<unsigned int>(size));
  ExifData* raw = exif_loader_get_data(loader);
  // The loader can go now: the ExifData is an object of its own, freed by read, or null when
  // nothing was found.
  exif_loader_unref(loader);
  return read(raw, name);
}

}  // namespace Logic
