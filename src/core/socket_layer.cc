#include "core/socket_layer.h"

#include "platform/net.h"

namespace lumbra {

SocketLayerUse::SocketLayerUse(platform::Console& console) {
  int major = 0;
  int minor = 0;
  if (!platform::StartSocketLayer(major, minor)) {
    console.Write("Couldnt initialize winsock.\n");
    return;
  }
  started_ = true;
  // A different version stays started (and is released), but is not used.
  if (major != 2 || minor != 2) {
    console.Write("Wrong WSA version.\n");
    return;
  }
  ready_ = true;
}

SocketLayerUse::~SocketLayerUse() {
  if (started_) platform::StopSocketLayer();
}

}  // namespace lumbra
