// Receives the feeder's data frames on the feeder port + 1 and queues those
// that come from the address of the feeder whose login was accepted last.
// Owns its UDP socket.
#pragma once

#include <array>
#include <cstdint>

#include "core/relay_context.h"
#include "core/socket_layer.h"
#include "platform/net.h"
#include "relay/delay_queue.h"

namespace lumbra {

class FeederUdpReceiver {
 public:
  FeederUdpReceiver(RelayContext& context, std::int32_t port);
  FeederUdpReceiver(const FeederUdpReceiver&) = delete;
  FeederUdpReceiver& operator=(const FeederUdpReceiver&) = delete;
  virtual ~FeederUdpReceiver();

  // Drains every pending datagram.
  int Update();

  platform::Socket udpSocket;

 private:
  RelayContext& context_;
  std::array<unsigned char, kMaxFrameBytes> frameBuffer_{};
  SocketLayerUse socketLayer_;
};

}  // namespace lumbra
