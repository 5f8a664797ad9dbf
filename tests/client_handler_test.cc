// The client handler and the client side, pass by pass on a manual clock: the
// frame escaping, the removal step, the two counts of the status package,
// the init string store and replay, the registration datagrams, the UDP send
// retry and the bound on a slow client's send buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_connection.h"
#include "clients/client_listener.h"
#include "clients/frame_escape.h"
#include "feeder/feeder_connection.h"
#include "feeder/feeder_udp_receiver.h"
#include "relay/client_handler.h"
#include "relay/init_string_list.h"
#include "support/in_process_relay.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kAcknowledgement = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01};

// ---------------------------------------------------------------------------
// Escaping

struct EscapeCase {
  Bytes frame;
  Bytes escaped;
};

TEST(FrameEscape, SubstitutesZeroAndExclamationOnly) {
  const std::vector<EscapeCase> cases = {
      {{}, {}},
      {{0x00}, {0x21, 0x01}},
      {{0x21}, {0x21, 0x02}},
      {{0x01, 0x02}, {0x01, 0x02}},
      {{0x00, 0x21, 0x41}, {0x21, 0x01, 0x21, 0x02, 0x41}},
      // A frame byte 0x21 before 0x01 must not read back as a zero byte.
      {{0x21, 0x01, 0x21, 0x02}, {0x21, 0x02, 0x01, 0x21, 0x02, 0x02}},
      {{0x41, 0x7e, 0xff, 0x20}, {0x41, 0x7e, 0xff, 0x20}},
  };
  for (const EscapeCase& c : cases) {
    Bytes out(2 * c.frame.size() + 1, 0xee);
    const std::size_t length = EscapeFrame(c.frame.data(), c.frame.size(), out.data());
    out.resize(length);
    EXPECT_EQ(out, c.escaped);
    Bytes back;
    EXPECT_TRUE(UnescapeFrame(c.escaped.data(), c.escaped.size(), back));
    EXPECT_EQ(back, c.frame);
  }
}

TEST(FrameEscape, EveryByteValueRoundTripsWithoutZeroBytes) {
  Bytes frame;
  for (int value = 0; value < 256; ++value) frame.push_back(static_cast<unsigned char>(value));
  Bytes out(2 * frame.size());
  out.resize(EscapeFrame(frame.data(), frame.size(), out.data()));
  EXPECT_EQ(out.size(), frame.size() + 2);  // one extra byte each for 0x00 and 0x21
  for (unsigned char byte : out) EXPECT_NE(byte, 0x00);
  Bytes back;
  ASSERT_TRUE(UnescapeFrame(out.data(), out.size(), back));
  EXPECT_EQ(back, frame);
}

TEST(FrameEscape, UnescapeRejectsWhatNoFrameEscapesTo) {
  const std::vector<Bytes> invalid = {{0x21}, {0x41, 0x21}, {0x21, 0x03}, {0x21, 0x00},
                                      {0x00}, {0x41, 0x00, 0x41}};
  for (const Bytes& bytes : invalid) {
    Bytes back;
    EXPECT_FALSE(UnescapeFrame(bytes.data(), bytes.size(), back)) << bytes.size();
  }
}

// ---------------------------------------------------------------------------
// Init string slots

TEST(InitStringList, SlotIsTheLeadingNumberAfterTheType) {
  struct Case {
    std::string text;
    int slot;  // -1: names no slot
  };
  const std::vector<Case> cases = {
      {"2 7 seven\r\n", 7},      {"2 \r\n", 0},          {"2 x\r\n", 0},
      {"2  +12 twelve\r\n", 12}, {"2 499 last\r\n", 499}, {"2 500 past\r\n", -1},
      {"2 -1 below\r\n", -1},    {"2 99999999999\r\n", -1}, {"2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InitStringList list;
    list.Store(c.text);
    for (int i = 0; i < InitStringList::kSlots; ++i) {
      ASSERT_EQ(list.Slot(i), i == c.slot ? c.text : "") << "slot " << i;
    }
  }
}

TEST(InitStringList, SevenAndZeroSevenNameTheSameSlot) {
  InitStringList list;
  list.Store("2 07 x\r\n");
  list.Store("2 7 y\r\n");
  EXPECT_EQ(list.Slot(7), "2 7 y\r\n");
  list.Clear();
  for (int i = 0; i < InitStringList::kSlots; ++i) EXPECT_EQ(list.Slot(i), "");
}

// ---------------------------------------------------------------------------
// A relay in this process with a feeder and clients on loopback.

struct Spectator {
  explicit Spectator(std::uint16_t port) : tcp(port) {}
  TcpPeer tcp;
  UdpPeer udp;
  std::int32_t id = 0;
};

class Bench {
 public:
  explicit Bench(RelayConfig config = {}) : relay(config) {}

  ClientHandler& Handler() { return relay.relay.Clients(); }
  ClientConnection& Connection(const Spectator& s) {
    ClientConnection* connection = Handler().FindClient(s.id);
    EXPECT_NE(connection, nullptr) << "client " << s.id;
    return *connection;
  }

  // Waits (bounded) until every socket has something to read, then runs one
  // pass: the bytes a peer sent are then certain to be seen by that pass.
  void PassAfter(std::initializer_list<platform::Socket*> sockets) {
    for (platform::Socket* socket : sockets) {
      EXPECT_TRUE(platform::WaitReadable(*socket, kWaitMs));
    }
    relay.Pass();
  }

  void LogInFeeder(int delaySeconds) {
    feeder = std::make_unique<TcpPeer>(relay.FeederPort());
    ASSERT_TRUE(feeder->Connected());
    relay.Pass();
    ASSERT_TRUE(feeder->Send("1 feedpass x " + std::to_string(delaySeconds) + "\r\n"));
    PassAfter({&relay.relay.Feeder().feederSocket});
    ASSERT_EQ(feeder->ReadLine(), "8 30 0\r\n");
    ASSERT_TRUE(feeder->ReadLine().has_value());  // its status package
  }

  // Connects a client and runs the pass that accepts it.
  Spectator& Connect() {
    spectators.push_back(std::make_unique<Spectator>(relay.ClientPort()));
    Spectator& s = *spectators.back();
    EXPECT_TRUE(s.tcp.Connected());
    relay.Pass();
    s.id = Handler().clients.back()->id;
    return s;
  }

  // Logs in (one pass); the status package after the reply is left unread.
  void LogIn(Spectator& s) {
    ASSERT_TRUE(s.tcp.Send("1 watchpass\r\n"));
    PassAfter({&Connection(s).socket});
    ASSERT_EQ(s.tcp.ReadLine(), "8 " + std::to_string(s.id) + " 30\r\n");
  }

  void Register(Spectator& s) {
    ASSERT_TRUE(s.udp.SendTo(RelayUdpPort(), Registration(s.id)));
    PassAfter({&Handler().listener->udpSocket});
    EXPECT_EQ(Connection(s).udpPort, s.udp.Port());
  }

  // Connected, logged in, streaming (no init strings stored), registered.
  Spectator& Join() {
    Spectator& s = Connect();
    LogIn(s);
    relay.Pass();
    EXPECT_EQ(Connection(s).connectionState, ClientConnection::Streaming);
    Register(s);
    EXPECT_EQ(s.udp.Receive(), kAcknowledgement);
    return s;
  }

  // A frame stamped so that it falls due on the pass after the one that
  // queues it, given delay 0: its time stamp, measured from the queue's
  // anchor, is the pass's own time. The first frame sets the anchor.
  Bytes StampedFrame(const std::string& payload) {
    const std::uint32_t base = relay.context.delayQueue.TimeBase();
    const std::uint32_t stamp = base == 0 ? 0 : relay.clock.NowMs() - base;
    return Frame(static_cast<std::int32_t>(stamp), payload);
  }

  void SendFrame(const Bytes& frame) {
    ASSERT_TRUE(feederUdp.SendTo(static_cast<std::uint16_t>(relay.FeederPort() + 1), frame));
  }

  // Sends `packages` and then a frame, and runs the pass that queues them; the
  // frame is due on the next pass. Returns the frame.
  Bytes Queue(const std::string& payload, const std::vector<std::string>& packages) {
    std::string text;
    for (const std::string& package : packages) text += package;
    if (!text.empty()) {
      EXPECT_TRUE(feeder->Send(text));
    }
    const Bytes frame = StampedFrame(payload);
    SendFrame(frame);
    if (text.empty()) {
      PassAfter({&relay.relay.FeederUdp().udpSocket});
    } else {
      PassAfter({&relay.relay.Feeder().feederSocket, &relay.relay.FeederUdp().udpSocket});
    }
    EXPECT_EQ(relay.context.delayQueue.FrameCount(), 1u);
    return frame;
  }

  // Sends a long text on the feeder's connection without blocking: whenever
  // the connection is full, a pass lets the relay read.
  void FeedLarge(const std::string& text) {
    platform::Socket& socket = feeder->Socket();
    socket.SetNonBlocking();
    std::size_t done = 0;
    for (int attempt = 0; attempt < 10000 && done < text.size(); ++attempt) {
      const long sent = socket.Send(text.data() + done, text.size() - done);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else {
        relay.Pass();
      }
    }
    ASSERT_EQ(done, text.size());
  }

  std::uint16_t RelayUdpPort() { return static_cast<std::uint16_t>(relay.ClientPort() + 1); }

  InProcessRelay relay;
  std::unique_ptr<TcpPeer> feeder;
  UdpPeer feederUdp;
  std::vector<std::unique_ptr<Spectator>> spectators;
};

// Reads lines until one does not start with "5 " (a status package).
std::optional<std::string> NextNonStatus(TcpPeer& peer) {
  for (int i = 0; i < 20; ++i) {
    auto line = peer.ReadLine();
    if (!line || line->rfind("5 ", 0) != 0) return line;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Removal step

// A kick from the feeder is carried out by the removal step of the same pass,
// which comes after the feeder's turn; a client's kick leaves the target in
// place for the rest of the pass.
TEST(ClientHandler, ClientKickedByAClientGetsTheRestOfThePassThenGoes) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  Spectator& admin = bench.Join();
  Spectator& kicked = bench.Join();
  ASSERT_EQ(admin.tcp.ReadLine(), "5 1 1\r\n");
  ASSERT_EQ(admin.tcp.ReadLine(), "5 1 2\r\n");
  ASSERT_EQ(kicked.tcp.ReadLine(), "5 1 2\r\n");

  const Bytes frame = bench.Queue("due in the kick's pass", {"4 late\r\n"});
  ASSERT_TRUE(admin.tcp.Send("0 3 43 adminpass\r\n"));
  bench.PassAfter({&bench.Connection(admin).socket});

  EXPECT_NE(bench.relay.console.Text().find("Client 42 kicks client 43\n"), std::string::npos);
  // The status at the kick no longer counts it, yet it still gets the frame
  // and the package that fall due later in that pass.
  EXPECT_EQ(kicked.tcp.ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(kicked.tcp.ReadLine(), "4 late\r\n");
  EXPECT_EQ(kicked.udp.Receive(), Escaped(frame));
  EXPECT_EQ(admin.tcp.ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(admin.tcp.ReadLine(), "0 343\r\n");
  EXPECT_EQ(admin.tcp.ReadLine(), "4 late\r\n");
  EXPECT_EQ(admin.udp.Receive(), Escaped(frame));

  bench.relay.Pass();
  EXPECT_EQ(bench.Handler().FindClient(43), nullptr);
  EXPECT_TRUE(bench.Handler().removalList.empty());
  EXPECT_TRUE(kicked.tcp.WaitClosed());
  EXPECT_EQ(kicked.tcp.ReadLine(0), std::nullopt);
  EXPECT_EQ(admin.tcp.ReadLine(), "5 1 1\r\n");
}

TEST(ClientHandler, RefusedClientGetsBroadcastsOfItsPassThenGoes) {
  RelayConfig config;
  config.maxClients = 1;
  Bench bench(config);
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  bench.Join();
  bench.Queue("x", {"4 x\r\n"});

  // Accepted (and refused) in the pass in which the frame falls due.
  Spectator& refused = bench.Connect();
  EXPECT_EQ(refused.id, 43);
  EXPECT_EQ(bench.Connection(refused).connectionState, ClientConnection::Refused);
  EXPECT_NE(bench.relay.console.Text().find("Too many client connections attempted.\n"),
            std::string::npos);
  EXPECT_EQ(refused.tcp.ReadLine(), "9 Sorry too many clients\r\n");
  EXPECT_EQ(refused.tcp.ReadLine(), "4 x\r\n");

  bench.relay.Pass();
  EXPECT_EQ(bench.Handler().FindClient(43), nullptr);
  EXPECT_TRUE(refused.tcp.WaitClosed());
  EXPECT_EQ(refused.tcp.ReadLine(0), std::nullopt);
}

TEST(ClientHandler, ClientKickedAndExitingInOnePassIsDestroyedOnce) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  Spectator& admin = bench.Join();
  Spectator& s = bench.Join();
  ClientConnection& connection = bench.Connection(s);

  // The admin comes first in the walk: the kick, then the target's own exit.
  ASSERT_TRUE(s.tcp.Send("6 bye\r\n"));
  ASSERT_TRUE(admin.tcp.Send("0 3 43 adminpass\r\n"));
  bench.PassAfter({&bench.Connection(admin).socket, &connection.socket});
  const std::string& console = bench.relay.console.Text();
  EXPECT_NE(console.find("Client 42 kicks client 43\n"), std::string::npos);
  EXPECT_NE(console.find("Client 43 exited. Reason 6 bye\r\n"), std::string::npos);
  ASSERT_EQ(bench.Handler().removalList.size(), 1u);
  EXPECT_EQ(bench.Handler().removalList.front(), &connection);
  bench.Handler().RemoveClient(&connection);
  EXPECT_EQ(bench.Handler().removalList.size(), 1u);

  bench.relay.Pass();
  ASSERT_EQ(bench.Handler().clients.size(), 1u);
  EXPECT_EQ(bench.Handler().clients.front()->id, 42);
  EXPECT_TRUE(bench.Handler().removalList.empty());
  bench.relay.Pass();  // an entry left behind would be destroyed again here
  EXPECT_EQ(bench.relay.context.settings.clientCount, 1);
}

TEST(ClientHandler, FeederCountsClientsAwaitingRemovalClientsDoNot) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  Spectator& stays = bench.Join();
  Spectator& leaves = bench.Join();
  EXPECT_EQ(bench.feeder->ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(bench.feeder->ReadLine(), "5 1 2\r\n");
  EXPECT_EQ(stays.tcp.ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(stays.tcp.ReadLine(), "5 1 2\r\n");

  ASSERT_TRUE(leaves.tcp.Send("6 bye\r\n"));
  bench.PassAfter({&bench.Connection(leaves).socket});
  EXPECT_EQ(stays.tcp.ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(bench.feeder->ReadLine(), "5 1 2\r\n");

  // Once it is deleted both agree.
  bench.relay.Pass();
  EXPECT_EQ(stays.tcp.ReadLine(), "5 1 1\r\n");
  EXPECT_EQ(bench.feeder->ReadLine(), "5 1 1\r\n");
}

// ---------------------------------------------------------------------------
// Init strings through the handler

TEST(ClientHandler, ClearThenTwoInitStringsLeavesExactlyThoseAndRestartsReplays) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  Spectator& live = bench.Join();
  bench.Queue("a", {"2 5 five\r\n", "2 9 nine\r\n"});
  bench.relay.Pass();
  EXPECT_EQ(NextNonStatus(live.tcp), "2 5 five\r\n");
  EXPECT_EQ(live.tcp.ReadLine(), "2 9 nine\r\n");

  // The late client logs in in the pass that queues the clearing frame; in
  // the next pass it is sent slot 5, then the frame falls due.
  Spectator& late = bench.Connect();
  ASSERT_TRUE(late.tcp.Send("1 watchpass\r\n"));
  ASSERT_TRUE(bench.feeder->Send("3\r\n2 0 zero\r\n2 1 one\r\n"));
  bench.SendFrame(bench.StampedFrame("b"));
  bench.PassAfter({&bench.Connection(late).socket, &bench.relay.relay.Feeder().feederSocket,
                   &bench.relay.relay.FeederUdp().udpSocket});
  EXPECT_EQ(late.tcp.ReadLine(), "8 43 30\r\n");
  bench.relay.console.TakeNew();
  bench.relay.Pass();

  EXPECT_EQ(bench.relay.console.TakeNew(), "Clearing init strings\n");
  const InitStringList& list = bench.relay.context.initStrings;
  for (int i = 0; i < InitStringList::kSlots; ++i) {
    const std::string expected = i == 0 ? "2 0 zero\r\n" : i == 1 ? "2 1 one\r\n" : "";
    ASSERT_EQ(list.Slot(i), expected) << "slot " << i;
  }
  EXPECT_EQ(bench.Connection(late).initIndex, 0);
  EXPECT_EQ(bench.Connection(live).initIndex, 0);
  for (const char* line : {"3\r\n", "2 0 zero\r\n", "2 1 one\r\n"}) {
    EXPECT_EQ(NextNonStatus(live.tcp), line);
  }

  // The late client got slot 5, then the broadcast, and starts over at 0.
  bench.relay.Passes(3);
  EXPECT_EQ(bench.Connection(late).connectionState, ClientConnection::Streaming);
  for (const char* line :
       {"2 5 five\r\n", "3\r\n", "2 0 zero\r\n", "2 1 one\r\n", "2 0 zero\r\n", "2 1 one\r\n"}) {
    EXPECT_EQ(NextNonStatus(late.tcp), line);
  }
  EXPECT_EQ(late.tcp.ReadLine(50), std::nullopt);
}

TEST(ClientHandler, InitStringsReplayOnePerPassAndFramesWaitForStreaming) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  // With no client connected the frame still leaves the queue.
  bench.Queue("nobody", {"2 4 four\r\n", "2 2 two\r\n", "2 8 eight\r\n"});
  bench.relay.Pass();
  EXPECT_EQ(bench.relay.context.delayQueue.FrameCount(), 0u);

  Spectator& s = bench.Connect();
  // Registered before login: the port is kept, no acknowledgement is sent.
  ASSERT_TRUE(s.udp.SendTo(bench.RelayUdpPort(), Registration(s.id)));
  bench.PassAfter({&bench.Handler().listener->udpSocket});
  EXPECT_NE(bench.relay.console.Text().find("Client 42 using udp port " +
                                            std::to_string(s.udp.Port()) + "\n"),
            std::string::npos);

  // A frame queued in the login's pass falls due while the client replays.
  ASSERT_TRUE(s.tcp.Send("1 watchpass\r\n"));
  bench.SendFrame(bench.StampedFrame("during replay"));
  bench.PassAfter({&bench.Connection(s).socket, &bench.relay.relay.FeederUdp().udpSocket});
  EXPECT_EQ(s.tcp.ReadLine(), "8 42 30\r\n");
  EXPECT_EQ(s.tcp.ReadLine(), "5 1 1\r\n");

  for (const char* line : {"2 2 two\r\n", "2 4 four\r\n", "2 8 eight\r\n"}) {
    bench.relay.Pass();
    EXPECT_EQ(bench.Connection(s).connectionState, ClientConnection::SendingInitStrings);
    EXPECT_EQ(s.tcp.ReadLine(), line);
    EXPECT_EQ(s.tcp.ReadLine(0), std::nullopt);
  }
  bench.relay.Pass();
  EXPECT_EQ(bench.Connection(s).connectionState, ClientConnection::Streaming);
  EXPECT_EQ(bench.relay.context.delayQueue.FrameCount(), 0u);

  // The first datagram is the next frame: no acknowledgement, no frame from
  // the replay.
  const Bytes frame = bench.Queue("streaming", {});
  bench.relay.Pass();
  EXPECT_EQ(s.udp.Receive(), Escaped(frame));
}

TEST(ClientHandler, SlotOutsideTheTableIsBroadcastButNotStored) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  Spectator& live = bench.Join();
  const std::vector<std::string> packages = {"2 500 past\r\n", "2 -1 below\r\n",
                                             "2 499 last\r\n"};
  bench.Queue("a", packages);
  bench.relay.Pass();
  for (const std::string& package : packages) EXPECT_EQ(NextNonStatus(live.tcp), package);

  Spectator& late = bench.Connect();
  bench.LogIn(late);
  bench.relay.Passes(2);
  EXPECT_EQ(late.tcp.ReadLine(), "5 1 2\r\n");
  EXPECT_EQ(late.tcp.ReadLine(), "2 499 last\r\n");
  EXPECT_EQ(bench.Connection(late).connectionState, ClientConnection::Streaming);
  EXPECT_EQ(late.tcp.ReadLine(50), std::nullopt);
}

// ---------------------------------------------------------------------------
// Listener

TEST(ClientListener, AcceptsOneConnectionPerPass) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  TcpPeer first(bench.relay.ClientPort());
  TcpPeer second(bench.relay.ClientPort());
  ASSERT_TRUE(first.Connected() && second.Connected());
  bench.relay.Pass();
  EXPECT_EQ(bench.Handler().clients.size(), 1u);
  bench.relay.Pass();
  EXPECT_EQ(bench.Handler().clients.size(), 2u);
  EXPECT_EQ(bench.relay.console.Text().find("Error"), std::string::npos);
}

TEST(ClientListener, RegistrationDatagramLengths) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  Spectator& s = bench.Connect();
  ClientConnection& connection = bench.Connection(s);
  bench.relay.console.TakeNew();

  auto sendAndPass = [&](UdpPeer& from, const Bytes& datagram) {
    ASSERT_TRUE(from.SendTo(bench.RelayUdpPort(), datagram));
    bench.PassAfter({&bench.Handler().listener->udpSocket});
  };
  // Padded to `length` bytes, with the id at bytes 4 to 7 if there is room.
  auto registration = [&](std::size_t length) {
    Bytes datagram = Registration(s.id);
    datagram.resize(length, 0x5a);
    return datagram;
  };

  UdpPeer shortPeer;
  UdpPeer longPeer;
  UdpPeer fitting;
  // Seven bytes hold all but the last byte of the id 42; the zero byte
  // the buffer holds after them must not complete it.
  sendAndPass(shortPeer, registration(7));
  sendAndPass(shortPeer, {});
  EXPECT_EQ(connection.udpPort, 0);
  // Longer than the buffer: not taken, not even cut. The buffer now holds
  // its first bytes, id included; a following short datagram still fails.
  sendAndPass(longPeer, registration(kRegistrationBufferBytes + 1));
  EXPECT_EQ(connection.udpPort, 0);
  sendAndPass(shortPeer, registration(7));
  EXPECT_EQ(connection.udpPort, 0);
  EXPECT_EQ(bench.relay.console.TakeNew(), "");

  // Exactly the buffer's size is read whole and applied.
  sendAndPass(fitting, registration(kRegistrationBufferBytes));
  EXPECT_EQ(connection.udpPort, fitting.Port());
  EXPECT_EQ(bench.relay.console.TakeNew(),
            "Client 42 using udp port " + std::to_string(fitting.Port()) + "\n");
}

// ---------------------------------------------------------------------------
// Sending to clients

// A TCP connection whose send buffer is full and stays full: the peer never
// reads. Sending on it fails with would-block every time.
struct StuffedSocket {
  StuffedSocket() {
    listener = platform::Socket::OpenTcp();
    listener.SetReceiveBufferSize(4096);
    if (!listener.BindLoopback(0) || !listener.Listen(1)) return;
    platform::Ipv4Endpoint at;
    if (!listener.LocalAddress(at)) return;
    at.address = platform::MakeAddress(127, 0, 0, 1);
    sender = platform::Socket::OpenTcp();
    sender.SetSendBufferSize(4096);
    if (!sender.Connect(at)) return;
    receiver = listener.Accept();
    sender.SetNonBlocking();
    // Fill until nothing more is taken, also after in-flight data settled.
    const std::vector<char> chunk(65536, 'x');
    for (int round = 0; round < 20; ++round) {
      long taken = 0;
      for (int i = 0; i < 10000; ++i) {
        const long sent = sender.Send(chunk.data(), chunk.size());
        if (sent < 0) break;
        taken += sent;
      }
      if (taken == 0 && round > 0) {
        full = platform::IsWouldBlock(platform::LastError());
        return;
      }
      // A short pause for data still in flight to land and free space.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  platform::Socket listener;
  platform::Socket sender;
  platform::Socket receiver;
  bool full = false;
};

TEST(ClientHandler, FrameSendFailures) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  Spectator& s = bench.Join();
  ClientHandler& handler = bench.Handler();
  platform::Socket* const udp = handler.udpSocket;
  ASSERT_NE(udp, nullptr);
  const Bytes frame = Frame(7, "retry me");
  bench.relay.console.TakeNew();

  // A send buffer that stays full: ten retries, 20 ms apart, then the report
  // with would-block's number.
  StuffedSocket stuffed;
  ASSERT_TRUE(stuffed.full);
  handler.udpSocket = &stuffed.sender;
  std::uint64_t slept = bench.relay.clock.SleptMs();
  handler.SendFrameToAll(frame.data(), static_cast<std::int32_t>(frame.size()));
  EXPECT_EQ(bench.relay.clock.SleptMs() - slept, 200u);
  EXPECT_EQ(bench.relay.console.TakeNew(),
            "Error retrying sending data to client 42 " + std::to_string(WouldBlockError()) + "\n");

  // Any other failure is reported at once, without retries.
  handler.udpSocket = nullptr;
  slept = bench.relay.clock.SleptMs();
  handler.SendFrameToAll(frame.data(), static_cast<std::int32_t>(frame.size()));
  EXPECT_EQ(bench.relay.clock.SleptMs(), slept);
  EXPECT_EQ(bench.relay.console.TakeNew(),
            "Error sending data to client 42 " + std::to_string(NotASocketError()) + "\n");

  // The client is not dropped: the next frame goes out normally.
  handler.udpSocket = udp;
  handler.SendFrameToAll(frame.data(), static_cast<std::int32_t>(frame.size()));
  EXPECT_EQ(s.udp.Receive(), Escaped(frame));
  EXPECT_EQ(bench.relay.console.TakeNew(), "");
}

TEST(ClientHandler, SlowClientIsClosedWhileOthersGetEveryPackageWhole) {
  Bench bench;
  ASSERT_TRUE(bench.relay.Started());
  bench.LogInFeeder(0);
  Spectator& slow = bench.Join();
  Spectator& reader = bench.Join();
  bench.Connection(slow).socket.SetSendBufferSize(4096);
  slow.tcp.Socket().SetReceiveBufferSize(4096);

  // Rounds of four 20000-byte packages; the slow client never reads, so its
  // queue passes the 1 MiB bound after some dozen rounds.
  const std::string closed = "Client 42 connection closed, send buffer full\n";
  std::vector<std::string> sent;
  std::string received;
  for (int round = 0; round < 30; ++round) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
      sent.push_back("4 " + std::to_string(round) + " " + std::to_string(i) + " " +
                     std::string(20000, static_cast<char>('a' + i)) + "\r\n");
      text += sent.back();
    }
    bench.FeedLarge(text);
    for (int pass = 0; pass < 50 && bench.relay.context.delayQueue.PendingPackageCount() < 4;
         ++pass) {
      bench.PassAfter({&bench.relay.relay.Feeder().feederSocket});
    }
    ASSERT_EQ(bench.relay.context.delayQueue.PendingPackageCount(), 4u);
    bench.Queue("f", {});
    bench.relay.Pass();
    received += reader.tcp.ReadFor(30);
    if (bench.relay.console.Text().find(closed) != std::string::npos) break;
  }
  EXPECT_NE(bench.relay.console.Text().find(closed), std::string::npos);
  bench.relay.Pass();
  EXPECT_EQ(bench.Handler().FindClient(42), nullptr);

  // The reader's backlog drains over the next passes, every line whole.
  std::vector<std::string> lines;
  for (int pass = 0; pass < 200; ++pass) {
    bench.relay.Pass();
    received += reader.tcp.ReadFor(10);
    lines.clear();
    std::size_t start = 0;
    for (std::size_t feed; (feed = received.find('\n', start)) != std::string::npos;
         start = feed + 1) {
      std::string line = received.substr(start, feed + 1 - start);
      if (line.rfind("5 ", 0) != 0) lines.push_back(line);
    }
    if (lines.size() >= sent.size()) break;
  }
  ASSERT_EQ(lines.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(lines[i], sent[i]) << "package " << i;
}

}  // namespace
}  // namespace lumbra::testing
