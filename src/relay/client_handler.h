// Owns every client connection and the client listener, and is where the
// delayed feeder data meets the clients: each pass it deletes the connections
// handed in for removal, lets the listener accept and take registrations,
// updates every connection, then sends every due frame and its packages.
//
// Invariants:
// - A connection is on removalList at most once, and is also in clients.
// - Connections leave clients, and are deleted, only in the removal step at
//   the start of Update, so no walk over clients meets a deleted connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay_context.h"
#include "platform/net.h"
#include "platform/poller.h"

namespace lumbra {

class ClientConnection;
class ClientListener;

class ClientHandler {
 public:
  ClientHandler(RelayContext& context, std::string clientPassword);
  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;
  virtual ~ClientHandler();

  int Update();
  // Takes ownership of a newly accepted connection, refused ones included.
  void AddClient(std::unique_ptr<ClientConnection> connection);
  // Marks a connection for deletion at the start of the next Update.
  void RemoveClient(ClientConnection* connection);
  ClientConnection* FindClient(std::int32_t id);
  // To every connected client that has logged in.
  void Broadcast(std::string_view text);
  // To every streaming client with a registered UDP port.
  void SendFrameToAll(const unsigned char* data, std::int32_t length);
  // Recomputes the client count and sends the status package to the clients
  // and the feeder.
  void UpdateClientCount();
  void ResetInitIndexes();

  RelayContext& context() { return context_; }
  const std::unique_ptr<ClientListener>& Listener() const { return listener; }

  std::vector<std::unique_ptr<ClientConnection>> clients;
  std::vector<ClientConnection*> removalList;
  std::unique_ptr<ClientListener> listener;
  std::string clientPassword;
  // The listener's UDP socket, through which every frame leaves; null until
  // the listener's setup succeeded. Not owned.
  platform::Socket* udpSocket = nullptr;

 private:
  RelayContext& context_;
  // One escaped frame, shared by all clients it goes to: twice the largest
  // frame, the worst case of the escaping.
  std::vector<unsigned char> escapeBuffer_;
  // The streaming clients a frame goes to, and their addresses, in the order
  // of clients; kept between frames to avoid allocating per frame.
  std::vector<ClientConnection*> frameTargets_;
  std::vector<platform::Ipv4Endpoint> frameEndpoints_;
  // Which client sockets have something to read in this pass.
  platform::Poller poller_;
  std::vector<void*> readyTags_;
  // A client closed while the status package is going out asks for another
  // one; it follows this one instead of interrupting it.
  bool countingClients_ = false;
  bool countAgain_ = false;
};

}  // namespace lumbra
