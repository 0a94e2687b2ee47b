/*
 * Keeps the one open library of the process and forwards the static operations to it. Opening and
 * closing work under library_mutex on a strong pointer and on a stop_obj, whose destruction closes
 * the library; requests instead take a strong pointer from an atomic weak one and need no mutex.
 * An open obtains the database, builds the library object, starts it and records the path in the
 * user database last, so that a failure at any step can be unwound.
 */
#include "TDEngine/library/library.hpp"

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library_access.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace Logic {

namespace {

// Its destruction runs the library's stop sequence, on the thread that lets it go.
struct stop_obj {
  explicit stop_obj(std::shared_ptr<Library::detail> l) : library(std::move(l)) {}
  ~stop_obj() { library->close(); }
  // A copy would run the stop sequence a second time.
  stop_obj(const stop_obj&) = delete;
  stop_obj& operator=(const stop_obj&) = delete;
  std::shared_ptr<Library::detail> library;
};

std::mutex library_mutex;
std::shared_ptr<Library::detail> current_library;
// Read without library_mutex, so that a request need not wait for a running open or close. Nothing
// clears it: it expires when the last strong pointer to the library goes.
std::atomic<std::weak_ptr<Library::detail>> current_library_weak;
std::shared_ptr<stop_obj> current_stopper;

std::shared_ptr<Library::detail> locked() { return current_library_weak.load().lock(); }

// The returned pointer keeps the library object alive through the caller's call, even if a close
// on another thread has stopped it meanwhile.
std::shared_ptr<Library::detail> required() {
  auto ptr = locked();
  TD_ASSERT(ptr);
  return ptr;
}

// The methods drop the shared transaction they get back, so it does not hold up the library
// thread's commits after the call.
class library_service : public LibraryService {
 public:
  void open(const std::string& path, const std::shared_ptr<FaceDetection>& faces) override {
    Library::open(path, faces);
  }
  void start(const std::shared_ptr<FaceDetection>& faces) override { Library::start(faces); }
  void close() override { Library::close(); }
};

}  // namespace

Library::transaction_ptr Library::open(const std::string& path,
                                       std::shared_ptr<FaceDetection> detection) {
  std::lock_guard lock(library_mutex);
  return open_locked(path, std::move(detection), false);
}

Library::transaction_ptr Library::create(const std::string& path,
                                         std::shared_ptr<FaceDetection> detection) {
  std::lock_guard lock(library_mutex);
  return open_locked(path, std::move(detection), true);
}

Library::transaction_ptr Library::open_locked(const std::string& path,
                                              std::shared_ptr<FaceDetection> detection,
                                              bool create) {
  if (current_library && current_library->is_open()) {
    TD_LOG(applog::ERROR) << "Lib: attempt to " << (create ? "create" : "open") << " '" << path
                          << "' while library '" << current_library->path() << "' is already open";
    throw std::logic_error("library is already open");
  }
  // A library can be current and yet no longer open. Its stop sequence has to run before the next
  // database is opened.
  current_stopper.reset();
  current_library.reset();
  TD_LOG(applog::INFO) << "Lib[" << path << "] " << (create ? "create" : "open") << " started";

  const auto users = Data::UserDB::get();
  // Begun before the library database is touched and committed last, so an exception on the way
  // leaves the stored path as it was.
  dba::unique_transaction user_transaction(*users);
  std::shared_ptr<Data::LibDB> database =
      create ? detail::create_database(path) : detail::open_database(path, false);
  std::shared_ptr<detail> library;
  try {
    // Taken before library->open starts the threads, so that none of their changes is committed
    // until the caller lets go of it.
    auto result = std::make_shared<dba::shared_transaction>(*database);
    library = std::make_shared<detail>(path, *database, std::move(detection), database);
    current_library = library;
    current_library_weak.store(library);
    // Done before open, while the folder monitor and the library thread are not running yet; a
    // library just created skips it.
    if (!create) library->remove_killed_copies_at_start();
    library->open();
    // Made only once open has succeeded; the handler below tells by it how far the opening came.
    current_stopper = std::make_shared<stop_obj>(library);
    Data::User::Config(*users).set(library_access::basepath_key, json::value(path));
    user_transaction.commit();
    return result;
  } catch (...) {
    // Nothing of a failed open may outlive it: its threads, its database, its pointers.  The
    // shared transaction is gone already, so the library thread can finish its writes.
    if (current_stopper) {
      // The library was running and a later step failed, such as storing the path; dropping the
      // stopper closes it.
      current_stopper.reset();
    } else if (library) {
      // The object exists but its opening did not finish, so there is no stopper to close it.
      library->close();
    } else {
      // No library object was built that could release the database.
      detail::release_database(database);
    }
    current_library.reset();
    throw;
  }
}

Library::transaction_ptr Library::start(std::shared_ptr<FaceDetection> detection) {
  std::lock_guard lock(library_mutex);
  if (current_library && current_library->is_open()) {
    TD_LOG(applog::INFO) << "Lib: library '" << current_library->path() << "' is already open";
    return {};
  }
  // Read in a block of its own, so that the shared transaction has ended before open_locked begins
  // a unique one on the same database.
  std::string path;
  {
    const auto users = Data::UserDB::get();
    dba::shared_transaction t(*users);
    path = Data::User::Config(*users).get(library_access::basepath_key).string_or("").str();
  }
  if (path.empty()) return {};
  try {
    // Calling open here would lock library_mutex again, and std::mutex is not recursive.
    return open_locked(path, std::move(detection), false);
  } catch (const boost::exception& e) {
    // This handler comes first because an exception with both bases gives more detail through
    // boost.
    TD_LOG(applog::INFO) << "Lib: exception on open: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::INFO) << "Lib: exception on open: " << e.what();
  }
  return {};
}

void Library::close() {
  std::lock_guard lock(library_mutex);
  current_stopper.reset();
  current_library.reset();
}

std::string Library::getLibraryPath() {
  const auto ptr = locked();
  if (!ptr || !ptr->is_open()) return {};
  return ptr->path();
}

void Library::putImageInAlbum(const std::string& path, Data::Lib::AlbumId album) {
  required()->put_image_in_album(path, album);
}

void Library::putImageInAlbum(const std::string& path, Data::Lib::AlbumId album,
                              std::uint64_t generation) {
  required()->put_image_in_album(path, album, generation);
}

std::uint64_t Library::albumGeneration(Data::Lib::AlbumId album) {
  return required()->album_generation(album);
}

void Library::setImageCaption(const std::string& path, const std::string& caption) {
  required()->set_image_caption(path, caption);
}

void Library::processImageNow(Data::Lib::ImageId image) {
  const auto ptr = locked();
  // A library whose detection() is null fails the assertion too.
  TD_ASSERT(ptr && ptr->detection());
  ptr->detection()->process_now(image, ptr->db());
}

Data::Lib::ImageId Library::createImageRecord(dba::unique_transaction& t, const std::string& path,
                                              const std::string& hash) {
  return required()->create_image_record(path, t, hash);
}

void Library::imageLoadFailed(Data::Lib::ImageId image) { required()->image_load_failed(image); }

void Library::backupConfigChanged() {
  // With no library open there is no manager to restart: the next library reads the setting.
  if (const auto ptr = locked()) ptr->reset_backup();
}

BackupConnectionHandle Library::getBackupServerConnection() {
  const auto backup = required()->backup();
  if (!backup) throw std::runtime_error("backup not enabled");
  return backup->get_connection();
}

std::shared_ptr<Library::detail> Library::current() { return locked(); }

std::shared_ptr<LibraryService> Library::service() { return std::make_shared<library_service>(); }

}  // namespace Logic
