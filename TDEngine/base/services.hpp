// What the application object needs of the services it starts and stops.
//
// Each interface is the part of one subsystem that start-up and shut-down call; the subsystem
// implements it and the process entry hands the implementation to the application object
// (ApplicationServices).  A service left empty is not part of this build yet: its start and
// stop steps then only log their names.
//
// All calls come from the main thread, except FaceDetectionService::start, which may also
// come from a UI thread through ApplicationBase::face_detection() (serialised by the
// application object's mutex).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Logic {

class FaceDetection;  // the face-detection workers, defined by their own subsystem

// Image files and metadata: the XMP toolkit, the image library's error handler and the codec
// locking switches.
class ImageToolkit {
 public:
  virtual ~ImageToolkit() = default;
  // Initialises the XMP toolkit with the engine's namespaces and installs the error handler.
  virtual void initialize() = 0;
  // Sets the process-wide locking switch of each codec that is true.
  virtual void set_codec_locking(bool jpeg, bool tiff, bool png) = 0;
  // Shuts the XMP toolkit down.
  virtual void shutdown() = 0;
};

// The process-wide "EVENT" service pool that runs the engine's event pool and timers.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void start(unsigned threads) = 0;
  virtual void release_work() = 0;
  virtual void join() = 0;  // waits for every pool thread to end
};

// The user database and the random seed kept in it.
class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  // Opens or creates and upgrades the user database; throws std::exception on failure.
  virtual void open() = 0;
  virtual void seed_random() = 0;       // feeds the stored seed to the random generator
  virtual void save_random_seed() = 0;  // stores a fresh seed
  virtual void close() = 0;             // releases the connection, then the holder
};

class FaceDetectionService {
 public:
  virtual ~FaceDetectionService() = default;
  // Starts `threads` workers (at least 1) and returns the running service.
  virtual std::shared_ptr<FaceDetection> start(unsigned threads) = 0;
  // Stops the workers of a service that start() returned.
  virtual void stop(FaceDetection& service) = 0;
};

// Photo libraries: opening one and closing the open one.
class LibraryService {
 public:
  virtual ~LibraryService() = default;
  // Opens the library in the folder `path`.
  virtual void open(const std::string& path, const std::shared_ptr<FaceDetection>& faces) = 0;
  // Opens the library that the configuration names as the current one.
  virtual void start(const std::shared_ptr<FaceDetection>& faces) = 0;
  virtual void close() = 0;  // does nothing when no library is open
};

// The registration-server manager and the peer manager it starts.
class RegistrationService {
 public:
  virtual ~RegistrationService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void stop_peer_manager() = 0;
};

// The UPnP port mapping and the HTTP client.
class HttpService {
 public:
  virtual ~HttpService() = default;
  virtual void stop_port_mapping() = 0;
  virtual void stop_http_client() = 0;
};

struct ApplicationServices {
  std::shared_ptr<ImageToolkit> image_toolkit;
  std::shared_ptr<EventLoop> event_loop;
  std::shared_ptr<UserDatabase> user_database;
  std::shared_ptr<FaceDetectionService> face_detection;
  std::shared_ptr<LibraryService> library;
  std::shared_ptr<RegistrationService> registration;
  std::shared_ptr<HttpService> http;
  // The machine's hardware thread count (0 when unknown); std::thread's when empty.
  std::function<unsigned()> hardware_threads;
};

}  // namespace Logic
