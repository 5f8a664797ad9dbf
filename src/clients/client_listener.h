// The client port's listening TCP socket and the client UDP socket on the
// client port + 1. Accepts at most one client per pass and applies the UDP
// registrations by which logged-in clients name the port for their frames.
// Owns both sockets; the client handler sends every frame through the UDP one.
#pragma once

#include <array>
#include <cstdint>

#include "core/socket_layer.h"
#include "platform/net.h"

namespace lumbra {

class ClientHandler;

// The largest registration datagram the listener reads whole.
inline constexpr std::size_t kRegistrationBufferBytes = 5000;
// A registration carries the client's id at bytes 4 to 7.
inline constexpr std::size_t kRegistrationBytes = 8;
// Send buffer of the UDP socket that carries every frame to the clients.
inline constexpr int kClientUdpSendBufferBytes = 8 * 1024 * 1024;

class ClientListener {
 public:
  explicit ClientListener(ClientHandler& handler);
  ClientListener(const ClientListener&) = delete;
  ClientListener& operator=(const ClientListener&) = delete;
  virtual ~ClientListener();

  int Update();
  int AcceptClient();
  int ReceiveRegistrations();

  platform::Socket listenSocket;
  platform::Socket udpSocket;

 private:
  ClientHandler& handler_;
  std::array<unsigned char, kRegistrationBufferBytes> udpBuffer_{};
  SocketLayerUse socketLayer_;
};

}  // namespace lumbra
