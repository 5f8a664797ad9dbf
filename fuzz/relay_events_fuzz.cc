// A whole relay in this process on a manual clock, driven through a sequence
// of events decoded from the input: clients connect, send bytes or whole
// packages, register, reset, half-close or stop reading; feeders connect, log
// in, send packages, frames and noise, and vanish; passes run and time jumps.
//
// Each pass runs the three components one by one, so the harness can follow
// every frame: the frames the feeder receiver queues are exactly the
// datagrams sent from the feeder's address, and every frame the client
// handler takes out goes, escaped, exactly once to every client that is
// streaming with a registered port, and nowhere else. After every step the
// structural invariants hold (no client closed but still open, the removal
// list inside the client list, the feeder status consistent), and a status
// update counts the clients minus those awaiting removal. At the end of each
// input every socket is closed and no descriptor is left open.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/client_connection.h"
#include "clients/frame_escape.h"
#include "core/relay.h"
#include "core/relay_context.h"
#include "feeder/feeder_connection.h"
#include "feeder/feeder_udp_receiver.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "relay/client_handler.h"
#include "support/fuzz_support.h"

namespace {

using lumbra::ClientConnection;
using lumbra::FeederConnection;
using lumbra::fuzz::FuzzInput;
using lumbra::platform::Socket;
using Bytes = std::vector<unsigned char>;

// Sets the size of the client slot array and of the client UDP socket array; `arg % kClientSlots`
// picks a slot and `from % kClientSlots` picks a UDP socket, and the two choices are made
// independently.
constexpr int kClientSlots = 4;
constexpr int kFeederSlots = 2;
// Below the listening backlog, so that a connect never waits on a full queue.
constexpr int kMaxClientConnects = 6;
// Counts every feeder connection made during one input, not just those open at the same time, so
// after four connects `ConnectFeeder` does nothing.
constexpr int kMaxFeederConnects = 4;
// Small enough that no receive buffer on the way can drop a datagram.
constexpr int kMaxFrames = 32;
// One shared cap for noise sent to either relay UDP port during one input.
constexpr int kMaxForeignDatagrams = 48;
// Each step reads at least an op byte and an arg byte, so an input stops at 400 steps or when it
// runs out, whichever comes first.
constexpr int kMaxSteps = 400;

// One relay configuration, written line by line into its own ini file; the values are copied as
// they stand, and an empty password becomes a key with nothing after it.
struct Setup {
  const char* serverPassword;
  const char* clientPassword;
  const char* adminPassword;
  int maxClients;
  int maxMsgRate;
};

// The first input byte picks one of these, modulo 4, so each mix of set and empty passwords gets
// exercised.
constexpr std::array<Setup, 4> kSetups = {{
    {"feedpw", "watchpw", "adminpw", 0, 0},
    {"", "", "adminpw", 2, 1},
    {"feedpw", "", "", 1, 0},
    {"", "watchpw", "adminpw", 3, 2},
}};

// Sockets and files that live as long as the process.
struct Process {
  // The relay's UDP ports are taken to be one above each of these TCP ports; `Register`,
  // `SendFrame` and `SendNoise` all send to `port + 1`.
  std::uint16_t feederPort = lumbra::fuzz::ProcessPortPair(3);
  std::uint16_t clientPort = lumbra::fuzz::ProcessPortPair(4);
  // One UDP socket per client slot stands for that client's UDP endpoint; `Pass` matches the
  // datagrams it receives by the socket's local port.
  std::array<Socket, kClientSlots> clientUdp;
  Socket feederUdp = lumbra::fuzz::BoundUdp();
  // Sends from a second loopback address, so every datagram it sends to the feeder port must show
  // up as an unknown-packet line naming that address.
  lumbra::fuzz::RawUdpSender foreign{lumbra::fuzz::OtherLoopback()};
  std::string folder;
  std::array<std::string, kSetups.size()> configs;

  // Runs once per process, so the ports, sockets and config files are shared by every input.
  Process() {
    for (auto& socket : clientUdp) socket = lumbra::fuzz::BoundUdp();
    FUZZ_CHECK(foreign.Valid(), "a socket on 127.0.0.2");
    char folderTemplate[] = "/tmp/lumbra-fuzz-XXXXXX";
    // `mkdtemp` fills in the template in place; the result points into the local array, so it is
    // copied into `folder` before the array goes out of scope.
    const char* made = ::mkdtemp(folderTemplate);
    FUZZ_CHECK(made != nullptr, "temporary folder");
    folder = made;
    for (std::size_t i = 0; i < kSetups.size(); ++i) {
      configs[i] = folder + "/relay" + std::to_string(i) + ".ini";
      // Each stream is closed at the end of its iteration, so the file is complete before
      // `relay_.Start` reads it.
      std::ofstream file(configs[i], std::ios::binary);
      file << "serverpassword " << kSetups[i].serverPassword << "\n"
           << "clientpassword " << kSetups[i].clientPassword << "\n"
           << "adminpassword " << kSetups[i].adminPassword << "\n"
           << "maxclients " << kSetups[i].maxClients << "\n"
           << "maxmsgrate " << kSetups[i].maxMsgRate << "\n"
           << "feederport " << feederPort << "\n"
           << "clientport " << clientPort << "\n";
    }
  }

  // Being a function-local static, this runs at process exit and removes the folder together with
  // every config in it.
  ~Process() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Built on the first input; because its sockets stay open from then on, the entry point takes
  // the descriptor baseline only after calling this.
  static Process& TheProcess() {
    static Process process;
    return process;
  }
};

struct ClientSlot {
  Socket tcp;
  std::int32_t id = -1;  // learned once the relay has accepted the connection
  // While set, `DrainPeers` skips this socket, so the relay's TCP data towards it piles up until
  // the relay may close it for a full send buffer.
  bool stalled = false;
};

// Sizes the output at two bytes per input byte, then trims it to the length `EscapeFrame` returns.
Bytes Escape(const Bytes& frame) {
  Bytes out(2 * frame.size());
  out.resize(lumbra::EscapeFrame(frame.data(), frame.size(), out.data()));
  return out;
}

// Searching resumes one byte past each hit, so overlapping hits are counted: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Declaration order matters: `clock_` and `console_` must be built before `context_`, and
// `context_` before `relay_`, since each is handed to the next.
class Harness {
 public:
  // The clock is set after `relay_` is built but before `Start`; `startTime_` is kept so frame
  // time stamps can be made relative to it.
  Harness(Process& process, const Setup& setup, std::uint32_t startTime)
      : process_(process), setup_(setup) {
    clock_.Set(startTime);
    startTime_ = startTime;
  }

  bool Start(const std::string& config) { return relay_.Start(config); }

  // The arg byte picks both a client slot (arg % 4) and a feeder slot (arg % 2); after every
  // action, ids are learned, the peers are drained and the invariants are checked.
  void Step(FuzzInput& in) {
    const std::uint8_t op = in.Byte();
    const std::uint8_t arg = in.Byte();
    ClientSlot& slot = clients_[arg % kClientSlots];
    Socket& feeder = feeders_[arg % kFeederSlots];
    switch (op % 16) {
      case 0:
        ConnectClient();
        break;
      case 1:
        // One byte gives the length, 0 to 255, followed by that many raw bytes; a length of zero
        // sends nothing.
        SendTo(slot.tcp, std::string(in.Bytes(in.Byte())));
        break;
      case 2: {
        // The password is right unless bits 4 and 5 are both set; for example, arg 0x35 sends
        // "nope".
        const bool right = (arg & 0x30) != 0x30;
        SendTo(slot.tcp, std::string("1 ") + (right ? setup_.clientPassword : "nope") + "\r\n");
        break;
      }
      case 3:
        SendTo(slot.tcp, "7 chat " + std::to_string(arg) + "\r\n");
        break;
      case 4:
        SendTo(slot.tcp, "6 bye\r\n");
        break;
      case 5:
        SendTo(slot.tcp, AdminLine(in.Byte()));
        break;
      case 6:
        Register(arg, in.Byte(), in);
        break;
      case 7:
        // Example: arg 0x04 gives (1) % 3 = 1, a half-close; arg 0x08 gives 2, which toggles the
        // stall.
        switch ((arg >> 2) % 3) {
          case 0:
            lumbra::fuzz::CloseWithReset(slot.tcp);
            break;
          case 1:
            if (slot.tcp.Valid()) lumbra::platform::ShutdownWrite(slot.tcp);
            break;
          case 2:
            slot.stalled = !slot.stalled;
            break;
        }
        break;
      case 8:
        ConnectFeeder();
        break;
      case 9:
        SendTo(feeder, std::string(in.Bytes(in.Byte())));
        break;
      case 10: {
        const std::uint8_t kind = in.Byte();
        SendTo(feeder, FeederLine(kind, in.Byte()));
        break;
      }
      case 11:
        // Bit 4 chooses a half-close, which leaves the socket open for reading; otherwise the
        // socket is reset.
        if ((arg & 0x10) != 0) {
          if (feeder.Valid()) lumbra::platform::ShutdownWrite(feeder);
        } else {
          lumbra::fuzz::CloseWithReset(feeder);
        }
        break;
      case 12:
        SendFrame(arg, in);
        break;
      case 13:
        SendNoise(arg, in);
        break;
      case 14:
        // Runs `arg % 8 + 1` passes, from 1 to 8.
        for (int i = 0; i <= arg % 8; ++i) Pass();
        break;
      case 15:
        if ((arg & 1) != 0) {
          // An odd arg advances the clock by at most 255 × 50 = 12750 ms; an even arg checks the
          // client count instead.
          clock_.Advance(static_cast<std::uint32_t>(arg) * 50u);
        } else {
          CheckClientCount();
        }
        break;
    }
    LearnIds();
    DrainPeers();
    CheckInvariants();
  }

  // Every peer vanishes; the relay notices on its next passes and is then
  // taken down.
  void Finish() {
    for (auto& slot : clients_) lumbra::fuzz::CloseWithReset(slot.tcp);
    for (auto& feeder : feeders_) lumbra::fuzz::CloseWithReset(feeder);
    // Three passes give the relay time to see the resets and drop these peers before the final
    // checks.
    for (int i = 0; i < 3; ++i) Pass();
    CheckInvariants();
    CheckConsole();
    // For reading a reproduced input: LUMBRA_FUZZ_CONSOLE=1 prints what the
    // relay said and how many passes ran.
    if (std::getenv("LUMBRA_FUZZ_CONSOLE") != nullptr) {
      std::fprintf(stderr, "%s(%d passes, %d frames queued, %d datagrams to clients)\n",
                   console_.Text().c_str(), passes_, queuedTotal_, delivered_);
    }
  }

 private:
  lumbra::ClientHandler& Handler() { return relay_.Clients(); }

  // Nothing is sent on an invalid socket or for an empty string; the count returned by `Send` is
  // not used, since TCP bytes to the relay are not tracked.
  void SendTo(Socket& socket, const std::string& bytes) {
    if (socket.Valid() && !bytes.empty()) socket.Send(bytes.data(), bytes.size());
  }

  // Takes the first free slot and clears its id and stall flag from any earlier connection; when
  // all four slots are open, no connect is made and none is counted.
  void ConnectClient() {
    if (clientConnects_ >= kMaxClientConnects) return;
    for (auto& slot : clients_) {
      if (slot.tcp.Valid()) continue;
      ++clientConnects_;
      slot = ClientSlot{};
      slot.tcp = lumbra::fuzz::ConnectLoopback(process_.clientPort);
      FUZZ_CHECK(slot.tcp.Valid(), "connect to the client port");
      slot.tcp.SetNonBlocking();
      return;
    }
  }

  void ConnectFeeder() {
    if (feederConnects_ >= kMaxFeederConnects) return;
    for (auto& feeder : feeders_) {
      if (feeder.Valid()) continue;
      ++feederConnects_;
      feeder = lumbra::fuzz::ConnectLoopback(process_.feederPort);
      FUZZ_CHECK(feeder.Valid(), "connect to the feeder port");
      feeder.SetNonBlocking();
      return;
    }
  }

  // Falls back to an id from 42 to 49 that may or may not exist; for example, pick 3 with slot 3
  // unlearned gives 45.
  std::int32_t SlotId(std::uint8_t pick) {
    const ClientSlot& slot = clients_[pick % kClientSlots];
    return slot.id >= 0 ? slot.id : 42 + pick % 8;
  }

  // Builds "0 <sub> <id> <password>\r\n". Example: pick 0x85 gives sub 1 + 133 % 3 = 2 and the
  // wrong password, plus `SlotId(33)`, which is slot 1's id or 43.
  std::string AdminLine(std::uint8_t pick) {
    const int sub = 1 + pick % 3;
    const bool right = (pick & 0x80) == 0;
    return "0 " + std::to_string(sub) + " " + std::to_string(SlotId(pick >> 2)) + " " +
           (right ? setup_.adminPassword : "wrong") + "\r\n";
  }

  std::string FeederLine(std::uint8_t kind, std::uint8_t value) {
    switch (kind % 8) {
      case 0:
      case 1: {
        const bool right = (value & 0x80) == 0;
        // When bit 6 is set, the value is read as a signed byte (0xc0 gives -64, 0x45 gives 69);
        // otherwise it is 0 to 3.
        const int seconds = (value & 0x40) != 0 ? static_cast<std::int8_t>(value) : value % 4;
        return std::string("1 ") + (right ? setup_.serverPassword : "nope") + " x " +
               std::to_string(seconds) + "\r\n";
      }
      case 2:
        return "4 delayed " + std::to_string(value) + "\r\n";
      case 3:
        return "2 " + std::to_string(value % 6) + " init " + std::to_string(value) + "\r\n";
      case 4:
        return "3\r\n";
      case 5:
        return "6 leaving\r\n";
      case 6:
        return AdminLine(value);
      default:
        return "5 unknown\r\n";
    }
  }

  // Sends four zero bytes followed by the id in little-endian order, so id 42 becomes 00 00 00 00
  // 2a 00 00 00. Bit 7 of pick takes a fuzzed 32-bit id instead of the slot's id.
  void Register(std::uint8_t from, std::uint8_t pick, FuzzInput& in) {
    Socket& udp = process_.clientUdp[from % kClientSlots];
    const std::int32_t id = (pick & 0x80) != 0 ? static_cast<std::int32_t>(in.U32()) : SlotId(pick);
    const auto value = static_cast<std::uint32_t>(id);
    std::string datagram = {0, 0, 0, 0, static_cast<char>(value), static_cast<char>(value >> 8),
                            static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    // `pick % 8` can be zero, in which case an empty datagram is sent.
    if ((pick & 0x40) != 0) datagram.resize(pick % 8);  // too short to carry an id
    udp.SendTo(datagram.data(), datagram.size(),
               lumbra::platform::Ipv4Endpoint{lumbra::fuzz::Loopback(),
                                              static_cast<std::uint16_t>(process_.clientPort + 1)});
  }

  // At most 32 per input. Every datagram is recorded in `udpFromLoopback_`, and `Pass` decides
  // which of them the relay must have queued.
  void SendFrame(std::uint8_t arg, FuzzInput& in) {
    if (frames_ >= kMaxFrames) return;
    ++frames_;
    std::string datagram;
    if ((arg & 0xe0) == 0xe0) {
      datagram = std::string(in.Bytes(arg % 4));  // too short for a time stamp
    } else {
      const auto offset = static_cast<std::int16_t>(in.U16());
      // Unsigned arithmetic wraps: with 100 ms elapsed and an offset of -200, the stamp becomes
      // 0xffffff9c.
      const auto frameTime =
          static_cast<std::uint32_t>(clock_.NowMs() - startTime_) + static_cast<std::uint32_t>(offset);
      // Serials start at 1 and go up with each stamped frame, so frames that are otherwise
      // identical can still be told apart.
      const std::uint32_t serial = ++serial_;
      for (int b = 0; b < 4; ++b) datagram.push_back(static_cast<char>(frameTime >> (8 * b)));
      for (int b = 0; b < 4; ++b) datagram.push_back(static_cast<char>(serial >> (8 * b)));
      datagram += in.Bytes(arg % 64);
    }
    const auto port = static_cast<std::uint16_t>(process_.feederPort + 1);
    FUZZ_CHECK(process_.feederUdp.SendTo(datagram.data(), datagram.size(),
                                         lumbra::platform::Ipv4Endpoint{lumbra::fuzz::Loopback(),
                                                                        port}) ==
                   static_cast<long>(datagram.size()),
               "frame send");
    udpFromLoopback_.push_back(Bytes(datagram.begin(), datagram.end()));
  }

  // Payload is `arg % 32` bytes. Noise sent to the client port is neither checked nor counted;
  // noise sent to the feeder port must be sent in full and is counted for the next pass.
  void SendNoise(std::uint8_t arg, FuzzInput& in) {
    if (foreignDatagrams_ >= kMaxForeignDatagrams) return;
    ++foreignDatagrams_;
    const std::string bytes(in.Bytes(arg % 32));
    if ((arg & 0x80) != 0) {
      // To the client port: never a registration, whatever it says.
      process_.foreign.SendTo(static_cast<std::uint16_t>(process_.clientPort + 1), bytes);
    } else {
      FUZZ_CHECK(process_.foreign.SendTo(static_cast<std::uint16_t>(process_.feederPort + 1), bytes),
                 "foreign send");
      ++foreignToFeeder_;
    }
  }

  // One pass of the main loop, component by component, with the frame
  // accounting in between, then the 20 ms pause on the manual clock.
  void Pass() {
    lumbra::RelayContext& context = context_;
    lumbra::DelayQueue& queue = context.delayQueue;

    // The feeder's TCP side runs first, so that a login that clears the queue is seen before any
    // new frames are counted.
    relay_.Feeder().Update();
    // A feeder login empties the queue; nothing else changes it here.
    if (queue.FrameCount() == 0) queued_.clear();
    FUZZ_CHECK(queue.FrameCount() == queued_.size(), "the feeder changed the queue");

    const bool fromFeeder = context.settings.feederAddress == lumbra::fuzz::Loopback();
    const std::size_t before = queue.FrameCount();
    // Throws away the console output so far, so that `udpConsole` holds only what the UDP receiver
    // printed.
    console_.TakeNew();
    relay_.FeederUdp().Update();
    const std::string udpConsole = console_.TakeNew();
    std::vector<Bytes> taken;
    for (Bytes& datagram : udpFromLoopback_) {
      // Datagrams under four bytes carry no time stamp and are not expected in the queue; the
      // moved-from entries are cleared just below.
      if (fromFeeder && datagram.size() >= 4) taken.push_back(std::move(datagram));
    }
    const std::size_t loopbackUnknown = fromFeeder ? 0 : udpFromLoopback_.size();
    udpFromLoopback_.clear();
    // The subtraction is unsigned, so a queue that shrank would wrap to a huge number and fail
    // this check.
    FUZZ_CHECK(queue.FrameCount() - before == taken.size(),
               "queued " + std::to_string(queue.FrameCount() - before) + " frames, sent " +
                   std::to_string(taken.size()));
    FUZZ_CHECK(Count(udpConsole, "Got an unknown packet on server udp port from 127.0.0.1\n") ==
                   loopbackUnknown,
               "datagrams from 127.0.0.1 reported: " + udpConsole);
    FUZZ_CHECK(Count(udpConsole, "Got an unknown packet on server udp port from 127.0.0.2\n") ==
                   static_cast<std::size_t>(foreignToFeeder_),
               "datagrams from 127.0.0.2 reported");
    foreignToFeeder_ = 0;
    queuedTotal_ += static_cast<int>(taken.size());
    for (Bytes& frame : taken) queued_.push_back(std::move(frame));

    lumbra::ClientHandler& handler = Handler();
    // Snapshot of each client's state and UDP port before the update, used to spot registrations
    // that complete during this pass.
    std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> earlier;  // state, port
    for (const auto& client : handler.clients) {
      earlier[client->id] = {client->connectionState, client->udpPort};
    }
    const std::size_t queuedBefore = queue.FrameCount();
    handler.Update();
    const std::string clientConsole = console_.TakeNew();
    FUZZ_CHECK(queue.FrameCount() <= queuedBefore, "the client handler queued frames");
    const std::size_t sent = queuedBefore - queue.FrameCount();

    // What each of our UDP ports must have got in this pass: the
    // acknowledgements of registrations by streaming clients, then every
    // frame taken out, once per streaming client registered on it.
    std::map<std::uint16_t, std::vector<Bytes>> expected;
    const Bytes acknowledgement = Escape(Bytes(4, 0));
    // An acknowledgement is expected only when the port went from 0 to set in this pass and the
    // client was already streaming before the update; clients that are new in this pass get none.
    for (const auto& client : handler.clients) {
      auto found = earlier.find(client->id);
      if (client->udpPort != 0 && found != earlier.end() && found->second.second == 0 &&
          found->second.first >= ClientConnection::Streaming) {
        expected[static_cast<std::uint16_t>(client->udpPort)].push_back(acknowledgement);
      }
    }
    // Frames leave the queue oldest first. Each escaped copy is expected at every streaming,
    // registered client's port, after that port's acknowledgements, and twice when two clients
    // share a port.
    for (std::size_t i = 0; i < sent; ++i) {
      const Bytes escaped = Escape(queued_.front());
      queued_.pop_front();
      for (const auto& client : handler.clients) {
        if (client->udpPort != 0 && client->connectionState >= ClientConnection::Streaming) {
          expected[static_cast<std::uint16_t>(client->udpPort)].push_back(escaped);
        }
      }
    }
    // A client closed for a full send buffer during the delivery got only
    // part of it; its port is not judged in that pass.
    const bool cutShort = clientConsole.find("send buffer full") != std::string::npos;
    // Every client UDP socket is emptied each pass, even when judging is skipped, so stray
    // datagrams cannot leak into the next pass.
    for (auto& udp : process_.clientUdp) {
      const std::vector<Bytes> got = ReceiveAll(udp);
      delivered_ += static_cast<int>(got.size());
      if (cutShort) continue;
      const std::uint16_t port = lumbra::fuzz::LocalPort(udp);
      // `operator[]` inserts an empty list for a port nobody expects data on, so such a port must
      // receive nothing at all.
      const std::vector<Bytes>& want = expected[port];
      FUZZ_CHECK(got.size() == want.size(),
                 "port " + std::to_string(port) + " got " + std::to_string(got.size()) +
                     " datagrams, expected " + std::to_string(want.size()));
      for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i] == want[i], "datagram " + std::to_string(i) + " differs");
      }
    }
    context.console.Flush();
    clock_.Advance(lumbra::kPassPauseMs);
    ++passes_;
  }

  // Reads until `ReceiveFrom` returns a negative count, keeping at most 10000 datagrams; a
  // zero-length datagram is kept as an empty entry.
  static std::vector<Bytes> ReceiveAll(Socket& udp) {
    std::vector<Bytes> all;
    Bytes buffer(65536);
    for (int i = 0; i < 10000; ++i) {
      lumbra::platform::Ipv4Endpoint from;
      const long got = udp.ReceiveFrom(buffer.data(), buffer.size(), from);
      if (got < 0) break;
      all.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return all;
  }

  // Refreshes the count first, then compares it against clients minus those awaiting removal,
  // using signed 64-bit values so the difference cannot wrap.
  void CheckClientCount() {
    lumbra::ClientHandler& handler = Handler();
    handler.UpdateClientCount();
    const auto expected = static_cast<std::int64_t>(handler.clients.size()) -
                          static_cast<std::int64_t>(handler.removalList.size());
    FUZZ_CHECK(context_.settings.clientCount == expected,
               "client count " + std::to_string(context_.settings.clientCount) + ", expected " +
                   std::to_string(expected));
  }

  // A relay client is ours when its address still carries our TCP port.
  void LearnIds() {
    for (const auto& client : Handler().clients) {
      // Once registered, the address carries the UDP port, so matching it against a TCP port would
      // no longer mean anything.
      if (client->udpPort != 0) continue;
      for (auto& slot : clients_) {
        if (slot.id < 0 && slot.tcp.Valid() &&
            client->udpAddress.port == lumbra::fuzz::LocalPort(slot.tcp)) {
          slot.id = client->id;
        }
      }
    }
  }

  // Reads and discards whatever the relay sent over TCP, so that only stalled clients fill up.
  void DrainPeers() {
    for (auto& slot : clients_) {
      if (!slot.stalled) lumbra::fuzz::Discard(slot.tcp);
    }
    for (auto& feeder : feeders_) lumbra::fuzz::Discard(feeder);
  }

  void CheckInvariants() {
    lumbra::ClientHandler& handler = Handler();
    for (std::size_t i = 0; i < handler.removalList.size(); ++i) {
      ClientConnection* entry = handler.removalList[i];
      FUZZ_CHECK(std::count(handler.removalList.begin(), handler.removalList.end(), entry) == 1,
                 "a connection is on the removal list twice");
      FUZZ_CHECK(std::any_of(handler.clients.begin(), handler.clients.end(),
                             [entry](const auto& c) { return c.get() == entry; }),
                 "a connection on the removal list is not a client");
    }
    // Ids must rise strictly in list order; the first client is exempt from the comparison.
    std::int32_t previous = 0;
    for (std::size_t i = 0; i < handler.clients.size(); ++i) {
      const ClientConnection& client = *handler.clients[i];
      const std::string who = "client " + std::to_string(client.id) + ": ";
      FUZZ_CHECK(i == 0 || client.id > previous, who + "ids out of acceptance order");
      previous = client.id;
      FUZZ_CHECK(client.connected == client.socket.Valid(), who + "connected but no socket");
      FUZZ_CHECK(client.connectionState >= 0 && client.connectionState <= 3, who + "state");
      if (client.connectionState == ClientConnection::SendingInitStrings ||
          client.connectionState == ClientConnection::Streaming) {
        FUZZ_CHECK(client.connected, who + "logged in but closed");
      }
      if (client.connectionState == ClientConnection::Refused) {
        FUZZ_CHECK(std::count(handler.removalList.begin(), handler.removalList.end(), &client) ==
                       1,
                   who + "refused but not up for removal");
      }
      FUZZ_CHECK(client.initIndex >= 0 && client.initIndex <= 500, who + "init index");
      FUZZ_CHECK(client.udpPort >= 0 && client.udpPort <= 65535, who + "udp port");
      // A registered port must agree with the port stored in the client's address.
      if (client.udpPort != 0) FUZZ_CHECK(client.udpAddress.port == client.udpPort, who + "address");
    }
    const FeederConnection& feeder = relay_.Feeder();
    FUZZ_CHECK(feeder.connected == feeder.feederSocket.Valid(), "feeder connected but no socket");
    FUZZ_CHECK(feeder.connectionState == FeederConnection::AwaitingLogin ||
                   feeder.connectionState == FeederConnection::LoggedIn,
               "feeder state");
    // The status is 1 only when the feeder is both connected and logged in, and 0 in every other
    // case.
    FUZZ_CHECK(context_.settings.feederConnected ==
                   (feeder.connected && feeder.connectionState == FeederConnection::LoggedIn ? 1
                                                                                             : 0),
               "feeder status disagrees with its connection");
    const lumbra::DelayQueue& queue = context_.delayQueue;
    // Pending packages and queued frames are never present at the same time.
    FUZZ_CHECK(queue.PendingPackageCount() == 0 || queue.FrameCount() == 0,
               "packages wait while frames are queued");
    FUZZ_CHECK(queue.FrameCount() == queued_.size(), "queue and harness disagree");
  }

  void CheckConsole() {
    const std::string& all = console_.Text();
    FUZZ_CHECK(all.find("Impossible connectionState") == std::string::npos, "impossible state");
    FUZZ_CHECK(all.find("Caught exception") == std::string::npos, "exception while deleting");
    // A send on a closed socket would fail with "bad descriptor".
    for (std::size_t at = all.find("Error sending"); at != std::string::npos;
         at = all.find("Error sending", at + 1)) {
      // For the last line, `end` is `npos`, and `substr` then takes the rest of the text.
      const std::size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      // Takes the last space-separated word and compares it as text, so "19" matches neither
      // value.
      const std::string number = line.substr(line.rfind(' ') + 1);
      FUZZ_CHECK(number != "9" && number != "88", "sent to a closed connection: " + line);
    }
  }

  Process& process_;
  const Setup& setup_;
  // Declared before `context_` and `relay_`, which are built from it, since members are
  // constructed in declaration order.
  lumbra::platform::ManualClock clock_;
  lumbra::platform::CapturedConsole console_;
  lumbra::RelayContext context_{clock_, console_};
  lumbra::Relay relay_{context_};
  std::uint32_t startTime_ = 0;

  std::array<ClientSlot, kClientSlots> clients_;
  std::array<Socket, kFeederSlots> feeders_;
  // Per-input counters, each checked against its cap; a fresh `Harness` resets them for every
  // input.
  int clientConnects_ = 0;
  int feederConnects_ = 0;
  int frames_ = 0;
  int foreignDatagrams_ = 0;
  // Reset at the end of the UDP check in each pass.
  int foreignToFeeder_ = 0;
  std::uint32_t serial_ = 0;
  // These three counters only feed the diagnostic print in `Finish`.
  int passes_ = 0;
  int delivered_ = 0;
  int queuedTotal_ = 0;
  // Datagrams sent from 127.0.0.1 to the feeder port since the last pass.
  std::vector<Bytes> udpFromLoopback_;
  // The frames the relay holds, oldest first, as the harness saw them go in.
  std::deque<Bytes> queued_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& process = Process::TheProcess();
  // Empties datagrams left over from the previous input before the baseline is taken and the next
  // relay starts.
  for (auto& udp : process.clientUdp) lumbra::fuzz::Discard(udp);
  const int descriptors = lumbra::fuzz::OpenDescriptorCount();
  FuzzInput in(data, size);
  const std::size_t which = in.Byte() % kSetups.size();
  // Any start of the tick counter, wrap-around included.
  const std::uint32_t start = (in.Byte() & 1) != 0 ? 0xffffffffu - 3000u : 100000u;
  {
    // Heap-allocated and destroyed at the end of this block, so the relay's sockets are closed
    // before descriptors are counted again.
    auto harness = std::make_unique<Harness>(process, kSetups[which], start);
    FUZZ_CHECK(harness->Start(process.configs[which]), "the relay did not start");
    for (int step = 0; step < kMaxSteps && !in.Empty(); ++step) harness->Step(in);
    harness->Finish();
  }
  FUZZ_CHECK(lumbra::fuzz::OpenDescriptorCount() == descriptors,
             "descriptors left open after an input");
  return 0;
}
