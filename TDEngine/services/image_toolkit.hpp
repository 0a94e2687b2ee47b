// The engine's image files and metadata service: the XMP toolkit with the engine's namespaces,
// OpenCV errors raised as cvException, and the process-wide codec locking switches.
//
// Main thread only, at the application's construction and destruction.
#pragma once

#include "TDEngine/logic/services.hpp"

namespace Logic {

class EngineImageToolkit final : public ImageToolkit {
 public:
  void initialize() override;
  // A switch once on stays on for the life of the process.
  void set_codec_locking(bool jpeg, bool tiff, bool png) override;
  void shutdown() override;
};

}  // namespace Logic
