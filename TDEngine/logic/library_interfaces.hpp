// What the library service needs of services that other parts of the engine build: the
// face-detection workers, the per-library recognition thread, the backup connection and the
// processing of file changes.  Each is a small interface here; its own subsystem implements
// it.  Until then the library runs without detection (nothing paused or queued), with a
// recognition service that does nothing, without backup, and with file changes only logged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/logic/face_detection.hpp"
#include "dba/db_sqlite.hpp"

namespace Logic {

// The recognition service of one open library ("FACEREC"), made when the library opens.
class FaceRecognition {
 public:
  using factory = std::function<std::shared_ptr<FaceRecognition>(const dba::db_sqlite&)>;

  virtual ~FaceRecognition() = default;
  virtual void stop() = 0;

  // Made through the installed factory; without one, a service that does nothing.
  static std::shared_ptr<FaceRecognition> create(const dba::db_sqlite& db);
  static void set_factory(factory f);
};

// The connection to the backup server.
class BackupManager {
 public:
  struct connection_type {
    std::shared_ptr<void> connection;
    std::shared_ptr<void> hold;
  };

  virtual ~BackupManager() = default;
  virtual connection_type get_connection() = 0;
};

}  // namespace Logic
