// One component's use of the socket layer: started when the component is set
// up and released once when it goes away. Every socket component reports the
// layer's failures with the same two lines.
#pragma once

#include "platform/console.h"

namespace lumbra {

class SocketLayerUse {
 public:
  // Starts the layer, asking for version 2.2; prints
  // "Couldnt initialize winsock." or "Wrong WSA version." on failure.
  explicit SocketLayerUse(platform::Console& console);
  SocketLayerUse(const SocketLayerUse&) = delete;
  SocketLayerUse& operator=(const SocketLayerUse&) = delete;
  ~SocketLayerUse();

  // The layer started with exactly the version the relay needs.
  bool Ready() const { return ready_; }

 private:
  bool started_ = false;
  bool ready_ = false;
};

}  // namespace lumbra
