// Micro-benchmarks of the relay's hot paths: escaping a frame, splitting
// received bytes into package lines, the delay queue, and fanning a package
// and a frame out to many connected clients. Every socket is on loopback and
// every setup is bounded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clients/client_connection.h"
#include "clients/frame_escape.h"
#include "core/package_transport.h"
#include "core/relay_context.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/net.h"
#include "relay/client_handler.h"
#include "relay/delay_queue.h"

namespace lumbra {
namespace {

// Frame bytes like a game's: many small numbers and zeros, "!" now and then.
std::vector<unsigned char> SampleFrame(std::size_t size) {
  std::vector<unsigned char> frame(size);
  std::uint32_t state = 12345;
  for (auto& byte : frame) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t pick = (state >> 16) % 100;
    byte = pick < 10 ? 0x00 : pick < 11 ? 0x21 : static_cast<unsigned char>(state >> 24);
  }
  return frame;
}

const platform::Ipv4Endpoint kLoopbackAny{platform::MakeAddress(127, 0, 0, 1), 0};

// A connected loopback TCP pair, both ends non-blocking.
struct TcpPair {
  platform::Socket near;  // the peer's end
  platform::Socket far;   // the relay's end
};

class PairMaker {
 public:
  PairMaker() {
    listener_ = platform::Socket::OpenTcp();
    listener_.BindLoopback(0);
    listener_.Listen(64);
    listener_.LocalAddress(address_);
    address_.address = kLoopbackAny.address;
  }
  bool Make(TcpPair& pair) {
    pair.near = platform::Socket::OpenTcp();
    if (!pair.near.Valid() || !pair.near.Connect(address_)) return false;
    pair.far = listener_.Accept();
    if (!pair.far.Valid()) return false;
    pair.near.SetNonBlocking();
    pair.far.SetNonBlocking();
    return true;
  }

 private:
  platform::Socket listener_;
  platform::Ipv4Endpoint address_;
};

void BM_EscapeFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<unsigned char> frame = SampleFrame(size);
  std::vector<unsigned char> out(2 * size);
  for (auto _ : state) {
    std::size_t escaped = EscapeFrame(frame.data(), frame.size(), out.data());
    benchmark::DoNotOptimize(escaped);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EscapeFrame)->Arg(1000)->Arg(10000);

// A burst of 64 typical package lines arrives on a connection and is split
// into lines; the argument is the transport's chunk size (client, feeder).
void BM_ReceiveLines(benchmark::State& state) {
  platform::RaiseOpenFileLimit();
  PairMaker maker;
  TcpPair pair;
  if (!maker.Make(pair)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::string burst;
  for (int i = 0; i < 64; ++i) {
    burst += i % 4 == 0 ? "7 a spectator says something about the match\r\n"
                        : "4 delayed package " + std::to_string(100000 + i) + " of the feeder\r\n";
  }
  PackageTransport transport(static_cast<std::size_t>(state.range(0)));
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pair.near.Send(burst.data(), burst.size());
    state.ResumeTiming();
    int error = 0;
    transport.Receive(pair.far, error);
    lines += transport.lines.size();
    transport.lines.clear();
  }
  if (lines != 64 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("lines went missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_ReceiveLines)->Arg(static_cast<std::int64_t>(kClientChunkSize))
    ->Arg(static_cast<std::int64_t>(kFeederChunkSize));

// Steady streaming: one frame and one package in, the clock moves one frame
// interval, every due frame out. About 30 frames wait in the queue.
void BM_DelayQueueAddAndTakeDue(benchmark::State& state) {
  platform::ManualClock clock;
  ServerSettings settings;
  DelayQueue queue(clock, settings);
  queue.delay = 1000;
  std::vector<unsigned char> frame = SampleFrame(1000);
  const std::string package = "4 delayed package of the feeder\r\n";
  std::uint32_t frameTime = 0;
  std::size_t taken = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<unsigned char>(frameTime >> (8 * i));
    queue.AddFrame(frame.data(), static_cast<std::int32_t>(frame.size()));
    queue.AttachPackage(package);
    clock.Advance(33);
    frameTime += 33;
    while (const DelayedFrame* due = queue.PeekDue()) {
      benchmark::DoNotOptimize(due);
      queue.PopFront();
      ++taken;
    }
  }
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DelayQueueAddAndTakeDue);

// The check every pass makes while nothing is due.
void BM_DelayQueuePeekNotDue(benchmark::State& state) {
  platform::ManualClock clock;
  ServerSettings settings;
  DelayQueue queue(clock, settings);
  queue.delay = 1000;
  std::vector<unsigned char> frame = SampleFrame(1000);
  for (int i = 0; i < 30; ++i) queue.AddFrame(frame.data(), static_cast<std::int32_t>(frame.size()));
  for (auto _ : state) benchmark::DoNotOptimize(queue.PeekDue());
}
BENCHMARK(BM_DelayQueuePeekNotDue);

// A client handler with N streaming clients on real loopback sockets: TCP
// pairs for packages, UDP receivers for frames. Built once per size.
class Audience {
 public:
  explicit Audience(int clients) {
    platform::RaiseOpenFileLimit();
    context_.settings.clientPort = FreeClientPort();
    handler_ = std::make_unique<ClientHandler>(context_, "");
    PairMaker maker;
    for (int i = 0; i < clients; ++i) {
      TcpPair pair;
      if (!maker.Make(pair)) break;
      auto connection = std::make_unique<ClientConnection>(std::move(pair.far), *handler_);
      platform::Socket receiver = platform::Socket::OpenUdp();
      platform::Ipv4Endpoint local;
      if (!receiver.BindLoopback(0) || !receiver.LocalAddress(local)) break;
      receiver.SetNonBlocking();
      // As after a login and a registration.
      connection->connectionState = ClientConnection::Streaming;
      connection->udpPort = local.port;
      connection->udpAddress = platform::Ipv4Endpoint{kLoopbackAny.address, local.port};
      handler_->AddClient(std::move(connection));
      peers_.push_back(std::move(pair.near));
      receivers_.push_back(std::move(receiver));
    }
  }

  bool Ready(int clients) const {
    return handler_->udpSocket != nullptr && static_cast<int>(peers_.size()) == clients;
  }
  ClientHandler& Handler() { return *handler_; }

  // Empties the peers' receive queues, so that nothing backs up.
  void Drain() {
    char sink[65536];
    for (auto& peer : peers_) {
      while (peer.Receive(sink, sizeof(sink)) > 0) {
      }
    }
    platform::Ipv4Endpoint from;
    for (auto& receiver : receivers_) {
      while (receiver.ReceiveFrom(sink, sizeof(sink), from) >= 0) {
      }
    }
  }

 private:
  // A port P for the handler's listener whose P + 1 is free for UDP.
  static std::int32_t FreeClientPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      platform::Socket tcp = platform::Socket::OpenTcp();
      platform::Ipv4Endpoint local;
      if (!tcp.Bind(0) || !tcp.LocalAddress(local) || local.port >= 65534) continue;
      platform::Socket udp = platform::Socket::OpenUdp();
      if (udp.Bind(static_cast<std::uint16_t>(local.port + 1))) return local.port;
    }
    return 0;
  }

  platform::ManualClock clock_;
  platform::CapturedConsole console_;
  RelayContext context_{clock_, console_};
  std::unique_ptr<ClientHandler> handler_;
  std::vector<platform::Socket> peers_;
  std::vector<platform::Socket> receivers_;
};

Audience& AudienceOf(int clients) {
  static std::unique_ptr<Audience> audience;
  static int size = 0;
  if (!audience || size != clients) {
    audience.reset();
    audience = std::make_unique<Audience>(clients);
    size = clients;
  }
  return *audience;
}

// A status package to every client over TCP.
void BM_BroadcastPackage(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Audience& audience = AudienceOf(clients);
  if (!audience.Ready(clients)) {
    state.SkipWithError("could not connect every client");
    return;
  }
  const std::string status = "5 1 1000\r\n";
  std::int64_t round = 0;
  for (auto _ : state) {
    audience.Handler().Broadcast(status);
    if (++round % 16 == 0) {
      state.PauseTiming();
      audience.Drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clients);
}
BENCHMARK(BM_BroadcastPackage)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One due frame of 1000 bytes to every streaming client over UDP.
void BM_SendFrameToAll(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Audience& audience = AudienceOf(clients);
  if (!audience.Ready(clients)) {
    state.SkipWithError("could not connect every client");
    return;
  }
  const std::vector<unsigned char> frame = SampleFrame(1000);
  std::int64_t round = 0;
  for (auto _ : state) {
    audience.Handler().SendFrameToAll(frame.data(), static_cast<std::int32_t>(frame.size()));
    if (++round % 16 == 0) {
      state.PauseTiming();
      audience.Drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clients);
}
BENCHMARK(BM_SendFrameToAll)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumbra
