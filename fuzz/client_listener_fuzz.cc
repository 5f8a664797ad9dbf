// Registration datagrams on the client UDP port: a few real clients are
// accepted over loopback, then fuzzed datagrams (any length, from 127.0.0.1
// or 127.0.0.2, some carrying a real client's id) reach the listener. The
// UDP port each client ends up with must be the one the rules give: the
// source port of the first datagram of at least 8 bytes, at most 5000 bytes,
// naming its id and coming from its own address.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clients/client_connection.h"
#include "clients/client_listener.h"
#include "core/relay_context.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "relay/client_handler.h"
#include "support/fuzz_support.h"

namespace {

using lumbra::fuzz::FuzzInput;

// Each input connects between 1 and 3 clients.
constexpr int kMaxClients = 3;
constexpr int kMaxDatagrams = 16;

// Built once per process, so the listener, its ports and the sender sockets are shared by every
// input; each input must leave no clients behind.
struct Fixture {
  lumbra::platform::ManualClock clock;
  lumbra::platform::CapturedConsole console;
  lumbra::RelayContext context{clock, console};
  std::unique_ptr<lumbra::ClientHandler> handler;
  std::array<lumbra::platform::Socket, 3> senders;
  std::unique_ptr<lumbra::fuzz::RawUdpSender> foreign;
  std::uint16_t port = 0;

  Fixture() {
    // Datagrams are later sent to port + 1, the listener's UDP side.
    port = lumbra::fuzz::ProcessPortPair(2);
    context.settings.clientPort = port;
    handler = std::make_unique<lumbra::ClientHandler>(context, "");
    for (auto& sender : senders) sender = lumbra::fuzz::BoundUdp();
    foreign = std::make_unique<lumbra::fuzz::RawUdpSender>(lumbra::fuzz::OtherLoopback());
    FUZZ_CHECK(handler->udpSocket != nullptr && foreign->Valid(), "fixture sockets");
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Reads bytes 4 to 7 as a little-endian id, the order in which ids are written into datagrams
// below; the caller passes only datagrams of at least 8 bytes.
std::int32_t IdAt(const std::string& datagram) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data()) + 4;
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                                   (std::uint32_t{bytes[2]} << 16) |
                                   (std::uint32_t{bytes[3]} << 24));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  lumbra::ClientHandler& handler = *f.handler;
  lumbra::ClientListener& listener = *handler.listener;
  FuzzInput in(data, size);

  const int clientCount = 1 + in.Byte() % kMaxClients;
  std::vector<lumbra::platform::Socket> peers;
  for (int i = 0; i < clientCount; ++i) {
    peers.push_back(lumbra::fuzz::ConnectLoopback(f.port));
    FUZZ_CHECK(peers.back().Valid(), "connect to the client port");
    // The connect returns before the listening side has necessarily queued
    // the connection; wait until it has.
    FUZZ_CHECK(lumbra::platform::WaitReadable(listener.listenSocket, 5000),
               "a connection never reached the listener");
    // Each accept must add exactly one client, so the list size checked next equals clientCount.
    FUZZ_CHECK(listener.AcceptClient() == 1, "a pending client was not accepted");
  }
  FUZZ_CHECK(handler.clients.size() == static_cast<std::size_t>(clientCount), "client list");
  // Drops the accept messages, so that only registration lines are counted later.
  f.console.TakeNew();

  struct Sent {
    std::string bytes;
    int sender;  // 0 to 2 on 127.0.0.1, 3 the foreign address
  };
  std::vector<Sent> sent;
  while (!in.Empty() && sent.size() < kMaxDatagrams) {
    // The low two bits pick the sender, bit 0x10 asks for a real client's id in bytes 4 to 7, and
    // the top three bits, modulo clientCount, pick that client.
    const std::uint8_t how = in.Byte();
    // Lengths run from 0 to 5099, so some datagrams are over the 5000-byte limit and some are
    // under 8 bytes.
    const std::size_t length = in.U16() % 5100;
    std::string bytes(in.Bytes(length));
    // Pads with zero bytes when the input ran short, so every datagram has exactly length bytes.
    bytes.resize(length, '\0');
    if ((how & 0x10) != 0 && length >= 8) {
      const auto id = static_cast<std::uint32_t>(
          handler.clients[static_cast<std::size_t>((how >> 5) % clientCount)]->id);
      for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<char>(id >> (8 * b));
    }
    const int sender = how % 4;
    const auto to = static_cast<std::uint16_t>(f.port + 1);
    const bool ok = sender == 3 ? f.foreign->SendTo(to, bytes)
                                : f.senders[static_cast<std::size_t>(sender)].SendTo(
                                      bytes.data(), bytes.size(),
                                      lumbra::platform::Ipv4Endpoint{lumbra::fuzz::Loopback(),
                                                                     to}) ==
                                      static_cast<long>(bytes.size());
    FUZZ_CHECK(ok, "datagram send");
    sent.push_back({std::move(bytes), sender});
  }
  // An oversized datagram ends a pass's reading; the rest waits for the next.
  for (std::size_t pass = 0; pass <= sent.size(); ++pass) listener.ReceiveRegistrations();

  // The rules replayed in send order: a datagram of 8 to 5000 bytes goes to the first client with
  // its id whose port is still unset. A foreign sender stops the search without registering. If
  // sender 1 and then sender 2 both name client 0, only sender 1's port counts.
  std::vector<int> expectedPort(static_cast<std::size_t>(clientCount), 0);
  int registrations = 0;
  for (const Sent& datagram : sent) {
    if (datagram.bytes.size() < 8 || datagram.bytes.size() > 5000) continue;
    const std::int32_t id = IdAt(datagram.bytes);
    for (int i = 0; i < clientCount; ++i) {
      if (handler.clients[static_cast<std::size_t>(i)]->id != id ||
          expectedPort[static_cast<std::size_t>(i)] != 0) {
        continue;
      }
      if (datagram.sender != 3) {
        expectedPort[static_cast<std::size_t>(i)] =
            lumbra::fuzz::LocalPort(f.senders[static_cast<std::size_t>(datagram.sender)]);
        ++registrations;
      }
      break;
    }
  }
  for (int i = 0; i < clientCount; ++i) {
    const lumbra::ClientConnection& client = *handler.clients[static_cast<std::size_t>(i)];
    FUZZ_CHECK(client.udpPort == expectedPort[static_cast<std::size_t>(i)],
               "client " + std::to_string(client.id) + " has udp port " +
                   std::to_string(client.udpPort) + ", expected " +
                   std::to_string(expectedPort[static_cast<std::size_t>(i)]));
    if (client.udpPort != 0) {
      FUZZ_CHECK(client.udpAddress.port == client.udpPort &&
                     client.udpAddress.address == lumbra::fuzz::Loopback(),
                 "frames would go elsewhere than the registered port");
    }
  }
  // Counts the " using udp port " lines; there must be one for each registration found above.
  std::size_t lines = 0;
  const std::string printed = f.console.TakeNew();
  for (std::size_t at = printed.find(" using udp port "); at != std::string::npos;
       at = printed.find(" using udp port ", at + 1)) {
    ++lines;
  }
  FUZZ_CHECK(lines == static_cast<std::size_t>(registrations), "registration console lines");
  // Clients still awaiting their login get no acknowledgement.
  for (auto& sender : f.senders) {
    FUZZ_CHECK(lumbra::fuzz::Discard(sender) == 0, "a datagram came back to a sender");
  }

  // After Update, both the client list and the removal list must be empty, so the next input
  // starts with no clients.
  for (auto& peer : peers) lumbra::fuzz::CloseWithReset(peer);
  for (const auto& client : handler.clients) handler.RemoveClient(client.get());
  handler.Update();
  FUZZ_CHECK(handler.clients.empty() && handler.removalList.empty(), "clients left behind");
  return 0;
}
