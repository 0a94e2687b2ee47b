// The application object: starts every engine service in a fixed order, keeps the engine
// alive while the main loop runs, and stops what started in a fixed order.
//
// One object per process, made by the process entry and run exactly once through the
// non-virtual mainLoop(): start(), the derived class's mainLoop(port), stop().  Each step logs
// its name at INFO; a flag records which steps ran, and only those are stopped.
//
// Construction, mainLoop(), start(), stop() and destruction run on the main thread.
// face_detection() may run on any thread (the UI server accepts before start-up ends); the
// object's mutex makes the matrix and face-detection steps run at most once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/logic/services.hpp"

namespace Logic {

class ApplicationBase {
 public:
  explicit ApplicationBase(ApplicationServices services = {});
  virtual ~ApplicationBase();

  ApplicationBase(const ApplicationBase&) = delete;
  ApplicationBase& operator=(const ApplicationBase&) = delete;

  // Runs the engine: start(), then mainLoop(port) with the UI port, then stop().  Returns false
  // when start-up failed (what started is stopped again), true when the engine ran, also when
  // the main loop ended with an exception (logged).  An exception of an unknown type is logged
  // and passed on.  Precondition: not called before on this object.
  bool mainLoop();

  // The face-detection service of the process-wide application object, started on first use
  // (also before start-up reaches its step).  Empty while no face-detection service is part of
  // the build.  Precondition: application_instance() is set.
  static std::shared_ptr<FaceDetection> face_detection();

  // Called by the peer monitor after it stored an invitation from another user.
  virtual void inviteReceived() {}

 protected:
  virtual void startLogging();
  virtual void startEventLoop();
  virtual void startApplicationDB();
  virtual void startLocalSocket();
  virtual void startMatrix() {}
  virtual void startFaceDetection();
  virtual void startLibrary();
  virtual void startRegManager();

  // Runs while the engine serves its UI on `port`; returns when the engine is to stop.
  virtual void mainLoop(std::uint16_t port) = 0;

  virtual void stopLocalSocket();
  virtual void stopRegManager();
  virtual void stopHTTP();
  virtual void stopLibrary();
  virtual void stopFaceDetection();
  virtual void stopMatrix() {}
  virtual void stopApplicationDB();
  virtual void stopEventLoop();
  virtual void stopLogging() {}

  // Told the logged text of a start step that failed with a known exception (the step's name
  // and the error), after it was logged.
  virtual void startFailed(const std::string& /*error*/) {}

  // Runs the start steps; false when one failed with a known exception.
  bool start();
  // Runs the stop steps of the steps that ran; a failing step is logged and the next runs.
  virtual void stop();

 private:
  unsigned face_detection_threads() const;
  template <class Step>
  bool run_start_step(const char* name, Step&& step);

  ApplicationServices services_;
  std::shared_ptr<FaceDetection> face_detection_;
  std::mutex mutex_;  // guards m_run_ and the matrix and face-detection starts
  bool m_run_ = false;
  bool logging_started_ = false;
  bool event_loop_started_ = false;
  bool application_db_started_ = false;
  bool local_socket_started_ = false;
  bool matrix_started_ = false;
  bool face_detection_started_ = false;
  bool library_started_ = false;
  bool reg_manager_started_ = false;
  bool http_started_ = false;
};

// The process-wide application object, empty before install_application() and after
// reset_application().
std::shared_ptr<ApplicationBase> application_instance();
// Precondition: no application object is installed.
void install_application(std::shared_ptr<ApplicationBase> application);
void reset_application();

}  // namespace Logic
