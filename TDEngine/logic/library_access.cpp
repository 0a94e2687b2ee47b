/*
 * Forwards calls with plain argument types to the library class, adding the face detection object
 * that opening, creating and starting take.
 */
#include "TDEngine/logic/library_access.hpp"

#include "TDEngine/logic/face_detection.hpp"
#include "TDEngine/logic/library.hpp"
#include "TDEngine/logic/library_detail.hpp"

namespace Logic::library_access {

std::string path() { return Library::getLibraryPath(); }

void open(const std::string& path, bool create) {
  if (create)
    Library::create(path, face_detection_or_idle());
  else
    Library::open(path, face_detection_or_idle());
}

void probe(const std::string& path, bool create) {
  // Passing true opens without the idle timer, which keeps a probed database from becoming the
  // process-wide one.
  Library::detail::release_database(create ? Library::detail::create_database(path)
                                           : Library::detail::open_database(path, true));
}

void start() { Library::start(face_detection_or_idle()); }

void backup_config_changed() { Library::backupConfigChanged(); }

void process_image_now(std::int64_t image) { Library::processImageNow(Data::Lib::ImageId(image)); }

}  // namespace Logic::library_access
