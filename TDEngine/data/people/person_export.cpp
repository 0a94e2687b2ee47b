// A photo's library metadata written into its XMP: caption, albums, named faces and their face
// regions in the published region schema.
#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include <algorithm>
#include <array>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "icache/xmp.hpp"
#include "platform/text.hpp"

namespace Data::Lib {
namespace {

constexpr char kDublinCoreNamespace[] = "http://purl.org/dc/elements/1.1/";
constexpr std::uint32_t kArray = XMP_PROP_VALUE_IS_ARRAY;  // unordered
constexpr std::uint32_t kStruct = XMP_PROP_VALUE_IS_STRUCT;

// A value as the XMP toolkit can hold it.  The toolkit itself writes a C0 control as a blank,
// but refuses the whole packet (kXMPErr_BadUnicode) for U+FFFE, U+FFFF or bytes that are not
// UTF-8, which XML cannot hold; a caption or name from a user or a peer with one of them would
// make every served copy of its photo fail.  They become a blank here the same way; the stored
// text stays as it was.
std::string xml_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (static_cast<unsigned char>(value[i]) < 0x80) {
      out.push_back(value[i++]);
      continue;
    }
    const std::size_t length = platform::utf8_sequence_length(value.substr(i));
    const std::string_view sequence = value.substr(i, length);
    if (length == 0 || sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF") {
      out.push_back(' ');
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    out.append(sequence);
    i += length;
  }
  return out;
}

// One XMP object being filled; every toolkit failure becomes an XMP_Error.
class xmp_writer {
 public:
  explicit xmp_writer(XmpPtr xmp) : xmp_(xmp) {}

  // An empty array or struct (the binding takes "" as "no value" for those).
  void make(const char* ns, const std::string& path, std::uint32_t form) {
    put(ns, path, "", form);
  }
  void set(const char* ns, const std::string& path, const std::string& value) {
    put(ns, path, xml_text(value).c_str(), 0);
  }
  // A top-level property that takes the place of whatever the photo carries under that name.
  // The toolkit keeps an existing property's form and refuses a value of another one; and a
  // title read from a file is always a list of its languages, so a plain set would fail there.
  void replace(const char* ns, const char* name, const std::string& value) {
    remove(ns, name);
    set(ns, name, value);
  }
  void make_anew(const char* ns, const char* name, std::uint32_t form) {
    remove(ns, name);
    make(ns, name, form);
  }

 private:
  void remove(const char* ns, const char* name) {
    if (!xmp_delete_property(xmp_, ns, name)) throw XMP_Error::last("xmp_delete_property");
  }
  void put(const char* ns, const std::string& path, const char* value, std::uint32_t options) {
    if (!xmp_set_property(xmp_, ns, path.c_str(), value, options))
      throw XMP_Error::last("xmp_set_property");
  }

  XmpPtr xmp_;
};

std::string item(const std::string& array, std::uint32_t index) {
  return array + "[" + std::to_string(index) + "]";
}

std::string display_name(const PersonsBase& person) {
  const auto text = [](const auto& column) {
    return column.is_null() ? std::string() : std::string(column.get());
  };
  const std::string first = text(person.first_name);
  const std::string last = text(person.last_name);
  if (!first.empty() && !last.empty()) return first + " " + last;
  return first.empty() ? last : first;
}

// "x, y, w, h" of the box's bounding rectangle as fractions of the photo, each a float printed
// as a stream prints it by default, whatever the process's locale.
std::string rectangle_text(const std::array<cv::Point, 4>& c, cv::Size image) {
  const int left = std::min(c[0].x, c[2].x);
  const int top = std::min(c[0].y, c[1].y);
  const int right = std::max(c[1].x, c[3].x);
  const int bottom = std::max(c[2].y, c[3].y);
  const auto w = static_cast<float>(image.width);
  const auto h = static_cast<float>(image.height);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << static_cast<float>(left) / w << ", " << static_cast<float>(top) / h << ", "
      << static_cast<float>(right - left) / w << ", " << static_cast<float>(bottom - top) / h;
  return out.str();
}

void write_albums(xmp_writer& xmp, const dba::db_sqlite& db, ImageId image) {
  AlbumsImagesWithAlbums rows(db);
  const std::uint32_t n = dba::select_set(rows.albumid, rows.album_type, rows.album_name)
                              .select(rows.AlbumsImages::imageid == image);
  for (std::uint32_t row = 0; row < n; ++row) {
    rows.set_row(row);
    if (row == 0) xmp.make_anew(kTdNamespace, "albums", kArray);
    const std::string album = item("albums", row + 1) + "/td:Album";
    xmp.set(kTdNamespace, album + "/td:album_name", rows.album_name.get());
    xmp.set(kTdNamespace, album + "/td:album_type", rows.album_type.get());
    xmp.set(kTdNamespace, album + "/td:album_id", std::to_string(rows.albumid.get().value));
  }
}

void write_faces(xmp_writer& xmp, const dba::db_sqlite& db, ImageId image) {
  FacesImagesPersons rows(db);
  const std::uint32_t n =
      dba::select_set(rows.faceid, rows.bbox_x, rows.bbox_y, rows.bbox_w, rows.bbox_h,
                      rows.bbox_rotate, rows.Persons::personid, rows.first_name, rows.last_name,
                      rows.image_width, rows.image_height)
          .select(rows.imageid == image);
  const std::string regions = "RegionInfo/MPRI:Regions";
  std::uint32_t region = 1;
  for (std::uint32_t row = 0; row < n; ++row) {
    rows.set_row(row);
    if (row == 0) xmp.make_anew(kTdNamespace, "faces", kArray);
    const std::string face = item("faces", row + 1) + "/td:face";
    const PersonsBase& person = rows;
    if (person.personid.is_null()) continue;
    xmp.set(kTdNamespace, face + "/td:personid", std::to_string(person.personid.get().value));
    if (!person.first_name.is_null())
      xmp.set(kTdNamespace, face + "/td:first_name", person.first_name.get());
    if (!person.last_name.is_null())
      xmp.set(kTdNamespace, face + "/td:last_name", person.last_name.get());
    if (region == 1) {
      xmp.make_anew(kMicrosoftPhoto12Namespace, "RegionInfo", kStruct);
      xmp.make(kMicrosoftPhoto12Namespace, regions, kArray);
    }
    // Only a box inside a photo of known, positive size makes a region; an item is made only
    // for a region, so the next face takes the same index.
    std::array<cv::Point, 4> corners;
    if (!Faces::face_box_corners(rows, json::value(json::array_type()), corners)) continue;
    const cv::Size size(rows.image_width.get(), rows.image_height.get());
    if (size.width <= 0 || size.height <= 0) continue;
    const std::string entry = item(regions, region);
    xmp.make(kMicrosoftPhoto12Namespace, entry, kStruct);
    xmp.set(kMicrosoftPhoto12Namespace, entry + "/MPReg:Rectangle", rectangle_text(corners, size));
    xmp.set(kMicrosoftPhoto12Namespace, entry + "/MPReg:PersonDisplayName", display_name(person));
    ++region;
  }
}

// The photo's pixels are upright as the library shows them: its edit list has already turned
// them by the orientation the file was taken with.  A packet read from the file carries that
// orientation too (the toolkit mirrors the file's EXIF into it, and writes it back into the EXIF
// of the file it is put into), so a viewer would turn the photo again: normal orientation (1)
// takes its place, whatever its form.  A packet without one is left without one.
void mark_upright(xmp_writer& xmp, XmpPtr meta) {
  if (xmp_has_property(meta, NS_TIFF, "Orientation")) xmp.replace(NS_TIFF, "Orientation", "1");
}

}  // namespace

void Images::fill_xmp(XMPImage& image, const dba::db_sqlite& db, ImageId id) {
  Images row(db);
  if (dba::select_set(row.caption).select(row.imageid == id) == 0)
    operations()->refuse_missing("image not found");
  try {
    xmp_writer xmp(image.meta.get());
    mark_upright(xmp, image.meta.get());
    if (!row.caption.is_null()) xmp.replace(kDublinCoreNamespace, "title", row.caption.get());
    write_albums(xmp, db, id);
    write_faces(xmp, db, id);
  } catch (const XMP_Error& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace Data::Lib
