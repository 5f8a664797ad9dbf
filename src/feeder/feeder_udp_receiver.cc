#include "feeder/feeder_udp_receiver.h"

#include "core/text.h"

namespace lumbra {

FeederUdpReceiver::FeederUdpReceiver(RelayContext& context, std::int32_t port)
    : context_(context), socketLayer_(context.console) {
  platform::Console& console = context_.console;
  if (!socketLayer_.Ready()) return;
  udpSocket = platform::Socket::OpenUdp();
  if (!udpSocket.Valid()) {
    console.Write("Error initializing feeder udp socket.\n");
    return;
  }
  if (!udpSocket.Bind(static_cast<std::uint16_t>(port))) {
    udpSocket.Close();
    console.Write("Error binding feeder udp socket.\n");
    return;
  }
  udpSocket.SetNonBlocking();
  console.Write("Feeder udp connection started.\n");
}

FeederUdpReceiver::~FeederUdpReceiver() {
  udpSocket.Close();
}

int FeederUdpReceiver::Update() {
  for (;;) {
    platform::Ipv4Endpoint from;
    // Nothing pending, a datagram longer than a frame, any error, no socket:
    // what is left waits for the next pass.
    const long got = udpSocket.ReceiveFrom(frameBuffer_.data(), frameBuffer_.size(), from);
    if (got < 0) return 0;
    if (from.address != context_.settings.feederAddress) {
      context_.console.Write(Concat("Got an unknown packet on server udp port from ",
                                    platform::DottedAddress(from.address), "\n"));
      continue;
    }
    // A datagram too short for its time stamp is dropped inside AddFrame.
    context_.delayQueue.AddFrame(frameBuffer_.data(), static_cast<std::int32_t>(got));
  }
}

}  // namespace lumbra
