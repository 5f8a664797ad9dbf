// One spectator client: its TCP connection and login, the replay of the init
// strings, its packages (administrator commands, exit, chat) and its UDP
// frames. Created by the listener, owned and deleted only by the client
// handler, at the start of the pass after it was handed to RemoveClient.
// Owns its TCP socket; frames go out through the handler's UDP socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/package_transport.h"
#include "platform/net.h"

namespace lumbra {

class ClientHandler;
struct RelayContext;

class ClientConnection {
 public:
  enum ConnectionState : std::int32_t {
    AwaitingLogin = 0,       // waiting for the login line; also left after a close
    SendingInitStrings = 1,  // logged in, init strings being replayed
    Streaming = 2,           // logged in, gets frames once its UDP port is known
    Refused = 3,             // refused when accepted; already up for removal
  };

  // Takes the next id, then tests the client limit and the peer's address.
  ClientConnection(platform::Socket socket, ClientHandler& handler);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  virtual ~ClientConnection() = default;

  int Update();
  // Update would do nothing this pass: a streaming client whose socket has
  // nothing to read, with no line waiting and nothing left to send. Most
  // spectators are idle on most passes, so the handler skips them cheaply.
  bool Idle() const {
    return connected && connectionState == Streaming && watched && !readable &&
           transport.lines.empty() && !transport.HasPendingOutput();
  }
  int ReceiveLines();
  int HandleLogin();
  int SendNextInitString();
  int HandlePackages();
  // Sends to this client; nothing (result 0) once it is closed, else 1.
  int SendText(std::string_view text);
  void SetUdpPort(int port);
  // Escapes one frame and sends it to this client's UDP port.
  int SendFrame(const unsigned char* data, std::int32_t length);
  // Sends an already escaped frame, retrying while the send buffer is full.
  int SendEscapedFrame(const unsigned char* escaped, std::size_t length);
  // What follows a failed first send of an escaped frame: the report of a
  // real error, or the retries while the send buffer stays full.
  int HandleFrameSendFailure(const unsigned char* escaped, std::size_t length, int error);

  platform::Socket socket;
  bool connected = true;
  std::int32_t udpPort = 0;
  // The TCP peer's address; its port becomes the registered UDP port.
  platform::Ipv4Endpoint udpAddress;
  std::int32_t id = 0;
  std::int32_t connectionState = Refused;
  std::int32_t initIndex = 0;
  std::uint32_t lastMessageTime = 0;
  bool muted = false;
  PackageTransport transport{kClientChunkSize};
  ClientHandler& handler;
  // The handler's poller watches this socket and said it has something to
  // read (or an error, or the peer's close) in this pass. A socket the poller
  // does not watch is read every pass.
  bool watched = false;
  bool readable = true;

 private:
  // Closes the connection the way a failed receive does: prints `message`,
  // closes the socket and hands the connection in for removal.
  void CloseAfterFailure(const std::string& message);
  // Closes the socket after a refused login or an exit package.
  void CloseAndRemove();
  RelayContext& context();
};

}  // namespace lumbra
