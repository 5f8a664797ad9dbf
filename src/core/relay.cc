#include "core/relay.h"

#include "clients/client_connection.h"
#include "core/ini_file.h"
#include "core/text.h"
#include "feeder/feeder_connection.h"
#include "feeder/feeder_udp_receiver.h"
#include "relay/client_handler.h"

namespace lumbra {

namespace {

std::string Masked(const std::string& secret) { return std::string(secret.size(), '*'); }

std::string MessageRateLine(std::int32_t rate) {
  if (rate == 0) return "Max messagerate : unlimited\n";
  if (rate == 1) return "Max messagerate : 1 per second\n";
  return Concat("Max messagerate : 1 per ", rate, " seconds\n");
}

}  // namespace

std::string ConfigPathFromArgs(int argc, const char* const* argv) {
  if (argc == 2 && argv[1] != nullptr) return argv[1];
  return kDefaultConfigFile;
}

Relay::Relay(RelayContext& context) : context_(context) {}

Relay::~Relay() {
  // The reverse of creation: clients first, the feeder last.
  clients_.reset();
  feederUdp_.reset();
  feeder_.reset();
}

bool Relay::Start(const std::string& configPath) {
  platform::Console& console = context_.console;
  console.Write("Lumbra Server version 3.0\n");
  console.Flush();

  IniFile ini(configPath);
  const std::string serverPassword = ini.get("serverpassword");
  const std::string clientPassword = ini.get("clientpassword");
  ServerSettings& settings = context_.settings;
  settings.maxClients = LeadingInt(ini.get("maxclients"));
  std::int32_t feederPort = LeadingInt(ini.get("feederport"));
  settings.clientPort = LeadingInt(ini.get("clientport"));
  settings.maxMsgRate = LeadingInt(ini.get("maxmsgrate"));
  settings.adminPassword = ini.get("adminpassword");
  settings.nextClientId = 42;
  if (feederPort == 0) feederPort = kDefaultFeederPort;
  if (settings.clientPort == 0) settings.clientPort = kDefaultClientPort;

  console.Write("\n");
  console.Write(Concat("Server password : ", Masked(serverPassword), "\n"));
  console.Write(Concat("Admin password  : ", Masked(settings.adminPassword), "\n"));
  console.Write(Concat("Client password : ", Masked(clientPassword), "\n"));
  console.Write(Concat("Max clients     : ", settings.maxClients, "\n"));
  console.Write(Concat("Feeder port     : ", feederPort, "\n"));
  console.Write(Concat("Client port     : ", settings.clientPort, "\n"));
  console.Write(MessageRateLine(settings.maxMsgRate));
  console.Write("\n");
  console.Flush();

  feeder_ = std::make_unique<FeederConnection>(context_, feederPort, serverPassword);
  if (!feeder_->started) {
    feeder_.reset();
    console.Flush();
    return false;
  }
  // The UDP port is the sum taken as a 16-bit number.
  const auto udpPort = static_cast<std::int32_t>(
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(feederPort) + 1u));
  feederUdp_ = std::make_unique<FeederUdpReceiver>(context_, udpPort);
  clients_ = std::make_unique<ClientHandler>(context_, clientPassword);
  console.Flush();
  return true;
}

void Relay::RunPass() {
  feeder_->Update();
  feederUdp_->Update();
  clients_->Update();
  context_.console.Flush();
}

void Relay::Run() {
  // A pass every 20 ms: the pause is what is left of the 20 ms after the
  // pass's own work, so that a busy pass (thousands of clients to send to)
  // does not slow the pace of accepts, logins and replays.
  platform::Clock& clock = context_.clock;
  for (;;) {
    const std::uint32_t start = clock.NowMs();
    RunPass();
    const std::uint32_t spent = clock.NowMs() - start;
    if (spent < kPassPauseMs) clock.SleepMs(kPassPauseMs - spent);
  }
}

}  // namespace lumbra
