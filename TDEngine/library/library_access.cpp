/*
 * Gives callers the library through plain strings and integers: ids are wrapped, a face detection
 * is picked, and the call goes on to Library. The rules for file names are here too, namely what
 * counts as an image and how an unfinished copy is named and recognised. Naming and recognition
 * share the same prefix, suffix and digit count, so they must change together.
 */
#include "TDEngine/library/library_access.hpp"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <random>

#include "TDEngine/library/library.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "fsmon/rules.hpp"

namespace Logic::library_access {

std::string path() { return Library::getLibraryPath(); }

// The returned transaction is dropped at once, so the caller does not hold up the library thread.
void open(const std::string& path, bool create) {
  if (create)
    Library::create(path, face_detection_or_idle());
  else
    Library::open(path, face_detection_or_idle());
}

void probe(const std::string& path, bool create) {
  // Only the database is opened or created and then released; no library object is built.
  Library::detail::release_database(create ? Library::detail::create_database(path)
                                           : Library::detail::open_database(path, true));
}

void start() { Library::start(face_detection_or_idle()); }

void backup_config_changed() { Library::backupConfigChanged(); }

bool has_image_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The dot is kept and the last one counts: "a.b.JPG" gives ".jpg". Entries of image_extensions
  // must therefore be lower case and begin with a dot.
  std::string extension(file_name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view e : image_extensions)
    if (extension == e) return true;
  return false;
}

namespace {
constexpr std::string_view copy_prefix = ".tandorelle-";
constexpr std::string_view copy_suffix = ".part";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::size_t copy_digits = 16;

bool is_copy_number(std::string_view text) {
  return text.size() == copy_digits && text.find_first_not_of(hex_digits) == std::string_view::npos;
}
}  // namespace

std::string unfinished_copy_name() {
  // From a random start, so that a run seldom meets the names an earlier one left behind.
  static std::atomic<std::uint64_t> next{(std::uint64_t{std::random_device{}()} << 32) |
                                         std::random_device{}()};
  // The atomic step gives concurrent callers different numbers; relaxed order is enough because no
  // other data depends on it.
  std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  std::string name(copy_prefix);
  name.append(copy_digits, '0').append(copy_suffix);
  // Fills the zeros from the last digit backwards, four bits at a time: 0x1f becomes fourteen
  // zeros and "1f".
  for (std::size_t at = copy_prefix.size() + copy_digits; at-- > copy_prefix.size(); number >>= 4)
    name[at] = hex_digits[number & 0xf];
  return name;
}

bool is_unfinished_copy(std::string_view file_name) {
  // At least one character must stand between prefix and suffix, so the bare ".tandorelle-.part"
  // is refused. The length check also keeps the two removals below within the name.
  if (file_name.size() <= copy_prefix.size() + copy_suffix.size() ||
      !file_name.starts_with(copy_prefix) || !file_name.ends_with(copy_suffix))
    return false;
  file_name.remove_prefix(copy_prefix.size());
  file_name.remove_suffix(copy_suffix.size());
  // Builds before the numbered names wrote the copy under the photo's own name.
  return is_copy_number(file_name) || has_image_extension(file_name);
}

void put_image_in_album(const std::string& rel, std::int64_t album) {
  Library::putImageInAlbum(rel, Data::Lib::AlbumId(album));
}

void put_image_in_album(const std::string& rel, std::int64_t album, std::uint64_t generation) {
  Library::putImageInAlbum(rel, Data::Lib::AlbumId(album), generation);
}

std::uint64_t album_generation(std::int64_t album) {
  return Library::albumGeneration(Data::Lib::AlbumId(album));
}

bool never_read(std::string_view rel) {
  return fsmon::skip_path(rel, Library::detail::ignored_folders());
}

void set_image_caption(const std::string& rel, const std::string& caption) {
  Library::setImageCaption(rel, caption);
}

void process_image_now(std::int64_t image) { Library::processImageNow(Data::Lib::ImageId(image)); }

}  // namespace Logic::library_access
