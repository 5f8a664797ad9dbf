#include "relay/client_handler.h"

#include <algorithm>
#include <exception>

#include "clients/client_connection.h"
#include "clients/client_listener.h"
#include "clients/frame_escape.h"
#include "core/text.h"
#include "feeder/feeder_connection.h"
#include "relay/delay_queue.h"

namespace lumbra {

ClientHandler::ClientHandler(RelayContext& context, std::string password)
    : clientPassword(std::move(password)),
      context_(context),
      escapeBuffer_(2 * kMaxFrameBytes) {
  context_.settings.clientHandler = this;
  listener = std::make_unique<ClientListener>(*this);
}

ClientHandler::~ClientHandler() {
  while (!clients.empty()) clients.pop_back();
  listener.reset();
  if (context_.settings.clientHandler == this) context_.settings.clientHandler = nullptr;
}

int ClientHandler::Update() {
  bool removedAny = false;
  while (!removalList.empty()) {
    ClientConnection* connection = removalList.back();
    try {
      auto it = std::find_if(clients.begin(), clients.end(),
                             [connection](const auto& c) { return c.get() == connection; });
      if (it != clients.end()) clients.erase(it);
    } catch (const std::exception&) {
      context_.console.Write("Caught exception in ClientHandler::Update\n");
    }
    removalList.pop_back();
    removedAny = true;
  }
  if (removedAny) UpdateClientCount();

  listener->Update();

  // Only sockets with something to read are read this pass; if the poller
  // fails, every socket is read as if it were ready.
  if (poller_.ReadyNow(readyTags_, clients.size())) {
    for (void* tag : readyTags_) static_cast<ClientConnection*>(tag)->readable = true;
  } else {
    for (const auto& client : clients) client->readable = true;
  }

  // Connections only get marked for removal during this walk; clients does
  // not change size until the next removal step.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i]->Idle()) clients[i]->Update();
  }

  DelayQueue& queue = context_.delayQueue;
  while (const DelayedFrame* frame = queue.PeekDue()) {
    SendFrameToAll(frame->data.data(), frame->length);
    for (const std::string& text : frame->packages) {
      const std::int32_t type = LeadingInt(text);
      if (type == 2) {
        context_.initStrings.Store(text);
      } else if (type == 3) {
        ResetInitIndexes();
        context_.initStrings.Clear();
        context_.console.Write("Clearing init strings\n");
      }
      Broadcast(text);
    }
    queue.PopFront();
  }
  return 1;
}

void ClientHandler::AddClient(std::unique_ptr<ClientConnection> connection) {
  // Closing the socket later also ends the watch.
  connection->watched = poller_.Add(connection->socket, connection.get());
  connection->readable = true;
  clients.push_back(std::move(connection));
}

void ClientHandler::RemoveClient(ClientConnection* connection) {
  if (std::find(removalList.begin(), removalList.end(), connection) == removalList.end()) {
    removalList.push_back(connection);
  }
}

ClientConnection* ClientHandler::FindClient(std::int32_t id) {
  for (const auto& client : clients) {
    if (client->id == id) return client.get();
  }
  return nullptr;
}

void ClientHandler::Broadcast(std::string_view text) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ClientConnection& client = *clients[i];
    if (client.connected && client.connectionState >= ClientConnection::SendingInitStrings) {
      client.SendText(text);
    }
  }
}

void ClientHandler::SendFrameToAll(const unsigned char* data, std::int32_t length) {
  if (length < 0) return;
  // Escaped once, sent to everyone from the same buffer.
  const std::size_t escaped =
      EscapeFrame(data, std::min<std::size_t>(static_cast<std::size_t>(length), kMaxFrameBytes),
                  escapeBuffer_.data());
  frameTargets_.clear();
  frameEndpoints_.clear();
  for (const auto& client : clients) {
    if (client->udpPort != 0 && client->connectionState >= ClientConnection::Streaming) {
      frameTargets_.push_back(client.get());
      frameEndpoints_.push_back(client->udpAddress);
    }
  }
  if (udpSocket == nullptr) {
    for (ClientConnection* client : frameTargets_) {
      client->SendEscapedFrame(escapeBuffer_.data(), escaped);
    }
    return;
  }
  // In batches, in the order of clients; a client whose send fails gets the
  // usual report or retries before the batch goes on behind it.
  std::size_t next = 0;
  while (next < frameTargets_.size()) {
    const long sent = udpSocket->SendToMany(escapeBuffer_.data(), escaped,
                                            frameEndpoints_.data() + next,
                                            frameTargets_.size() - next);
    next += sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (next < frameTargets_.size()) {
      const int error = platform::LastError();
      frameTargets_[next]->HandleFrameSendFailure(escapeBuffer_.data(), escaped, error);
      ++next;
    }
  }
}

void ClientHandler::UpdateClientCount() {
  if (countingClients_) {
    countAgain_ = true;
    return;
  }
  countingClients_ = true;
  do {
    countAgain_ = false;
    // A connection refused while being built is on removalList before it is
    // in clients; the count then reads one lower until the next pass.
    const auto count = static_cast<std::int32_t>(static_cast<std::int64_t>(clients.size()) -
                                                 static_cast<std::int64_t>(removalList.size()));
    ServerSettings& settings = context_.settings;
    settings.clientCount = count;
    Broadcast(NumberPackage(5, settings.feederConnected, count));
    if (settings.feederConnection != nullptr) settings.feederConnection->SendStatus();
  } while (countAgain_);
  countingClients_ = false;
}

void ClientHandler::ResetInitIndexes() {
  for (const auto& client : clients) client->initIndex = 0;
}

}  // namespace lumbra
