// The relay's end of the TCP link to the feeder: the listening socket on the
// feeder port, the one feeder connection at a time, its login (password and
// delay) and its packages, and the status packages the relay sends it.
//
// Owns both of its sockets. Reaches the client handler through the context's
// settings for the status packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/package_transport.h"
#include "core/relay_context.h"
#include "core/socket_layer.h"
#include "platform/net.h"

namespace lumbra {

class FeederConnection {
 public:
  enum ConnectionState : std::int32_t { AwaitingLogin = 0, LoggedIn = 1 };

  // Sets up the listening socket on `port`; `started` tells whether it worked.
  FeederConnection(RelayContext& context, std::int32_t port, std::string password);
  FeederConnection(const FeederConnection&) = delete;
  FeederConnection& operator=(const FeederConnection&) = delete;
  // Tells a connected feeder "6 Proxy closing down\r\n" and closes it.
  virtual ~FeederConnection();

  int Update();
  int AcceptFeeder();
  int ReceiveLines();
  int HandleLogin();
  int HandlePackages();
  void SendStatus();
  // Sends to the current feeder; nothing while none is connected. Returns 0
  // then, else the number of bytes handed on or -1.
  long SendText(std::string_view text);
  // One send on any socket, for refusing a peer that is not the feeder.
  long SendBytes(platform::Socket& socket, const char* bytes, std::size_t length);

  bool started = false;
  bool connected = false;
  std::int32_t connectionState = AwaitingLogin;
  platform::Socket feederSocket;
  platform::Socket listenSocket;
  std::string password;
  PackageTransport transport{kFeederChunkSize};

 private:
  // Ends the current feeder connection after a failure of the link itself:
  // prints `message`, forgets the transport state and tells everyone.
  void CloseAfterFailure(const std::string& message);
  // Closes a connection whose login was refused; the feeder status stays.
  void CloseRefused();
  void UpdateClientCount();

  RelayContext& context_;
  // Address of the connection awaiting login; becomes feederAddress when
  // its login is accepted.
  std::uint32_t peerAddress_ = 0;
  SocketLayerUse socketLayer_;
};

}  // namespace lumbra
