/*
 * Owns the client-facing sockets: a non-blocking TCP listener on clientPort and a non-blocking UDP
 * socket on clientPort + 1. The UDP socket is handed to the handler for outgoing frames. Any setup
 * failure prints a message and stops, leaving the sockets not yet opened invalid. Each Update
 * accepts at most one connection and hands it to the handler, then reads every waiting UDP
 * datagram as a registration.
 */
#include "clients/client_listener.h"

#include <memory>

#include "clients/client_connection.h"
#include "core/text.h"
#include "relay/client_handler.h"

namespace lumbra {

namespace {
constexpr int kListenBacklog = 5;
}  // namespace

ClientListener::ClientListener(ClientHandler& handler)
    : handler_(handler), socketLayer_(handler.context().console) {
  platform::Console& console = handler_.context().console;
  const std::int32_t clientPort = handler_.context().settings.clientPort;
  // Without the socket layer neither socket is opened, and handler.udpSocket keeps its earlier
  // value.
  if (!socketLayer_.Ready()) return;
  listenSocket = platform::Socket::OpenTcp();
  if (!listenSocket.Valid()) {
    console.Write("Error initializing client listening socket.\n");
    return;
  }
  if (!listenSocket.Bind(static_cast<std::uint16_t>(clientPort))) {
    listenSocket.Close();
    console.Write("Error binding client listening socket.\n");
    return;
  }
  listenSocket.Listen(kListenBacklog);
  listenSocket.SetNonBlocking();

  udpSocket = platform::Socket::OpenUdp();
  if (!udpSocket.Valid()) {
    console.Write("Error initializing client udp socket.\n");
    return;
  }
  // The port number is the sum taken as 16 bits: 65535 + 1 lets the system
  // choose.
  const auto udpPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(clientPort) + 1u);
  if (!udpSocket.Bind(udpPort)) {
    udpSocket.Close();
    console.Write("Error binding client udp socket.\n");
    return;
  }
  udpSocket.SetNonBlocking();
  // Room for a whole pass of fan-out, so that a full buffer and its retry
  // pauses stay rare with thousands of spectators.
  udpSocket.SetSendBufferSize(kClientUdpSendBufferBytes);
  // Published only after a successful bind. The destructor clears the pointer only while it still
  // points at this socket.
  handler_.udpSocket = &udpSocket;
  console.Write("Waiting for client connections.\n");
}

ClientListener::~ClientListener() {
  if (handler_.udpSocket == &udpSocket) handler_.udpSocket = nullptr;
  listenSocket.Close();
  udpSocket.Close();
}

int ClientListener::Update() {
  AcceptClient();
  ReceiveRegistrations();
  return 1;
}

// Returns -1 both on a real error and when no connection is waiting, which is reported as
// would-block.
int ClientListener::AcceptClient() {
  platform::Socket socket = listenSocket.Accept();
  if (!socket.Valid()) {
    const int error = platform::LastError();
    if (!platform::IsWouldBlock(error)) {
      handler_.context().console.Write(Concat("Error listening for clients.", error, "\n"));
    }
    return -1;
  }
  socket.SetNonBlocking();
  handler_.AddClient(std::make_unique<ClientConnection>(std::move(socket), handler_));
  return 1;
}

// Loops until a receive fails (typically nothing left to read) and always returns 0. Datagrams
// under 8 bytes are dropped. The first client with the id and no port yet takes the datagram's
// port, but only if it came from that client's TCP peer address. A mismatched address still ends
// the search, and a client that already has a port ignores later registrations.
int ClientListener::ReceiveRegistrations() {
  for (;;) {
    platform::Ipv4Endpoint from;
    const long got = udpSocket.ReceiveFrom(udpBuffer_.data(), udpBuffer_.size(), from);
    if (got < 0) return 0;
    if (static_cast<std::size_t>(got) < kRegistrationBytes) continue;
    const std::int32_t id = ReadInt32Le(udpBuffer_.data() + 4);
    for (const auto& client : handler_.clients) {
      if (client->id == id && client->udpPort == 0) {
        if (client->udpAddress.address == from.address) client->SetUdpPort(from.port);
        break;
      }
    }
  }
}

}  // namespace lumbra
