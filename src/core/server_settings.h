// The settings read at start and the status values that the subsystems share.
// Exactly one exists per relay, inside its RelayContext.
#pragma once

#include <cstdint>
#include <string>

namespace lumbra {

class ClientHandler;
class FeederConnection;

struct ServerSettings {
  // "maxclients"; 0 means no limit.
  std::int32_t maxClients = 0;
  // "clientport"; TCP on this port, client UDP on the next.
  std::int32_t clientPort = 23812;
  // Greatest frame time the delay queue has seen; reported at feeder login.
  std::int32_t highestFrameTime = 0;
  // "maxmsgrate"; at most one chat line per this many seconds, 0 unlimited.
  std::int32_t maxMsgRate = 0;
  // Id of the next accepted client connection; never reused.
  std::int32_t nextClientId = 42;
  // "adminpassword"; empty refuses every administrator command.
  std::string adminPassword;
  // Set by the components' constructors; not owned.
  ClientHandler* clientHandler = nullptr;
  FeederConnection* feederConnection = nullptr;
  // IPv4 address (network byte order) of the feeder whose login was
  // accepted last; frames are taken only from it.
  std::uint32_t feederAddress = 0;
  // Client count of the last status package; the client limit tests it.
  std::int32_t clientCount = 0;
  // 1 while a feeder is logged in.
  std::int32_t feederConnected = 0;
};

}  // namespace lumbra
