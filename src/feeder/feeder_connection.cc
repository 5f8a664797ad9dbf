/*
 * Runs the single feeder's TCP link. The constructor opens the listening socket. Each Update
 * accepts a waiting feeder, flushes queued output, receives lines, and then, depending on
 * connectionState, either checks the login line or dispatches packages. Login sets the delay
 * queue's delay, clears its frames and records the feeder's address in the shared settings. Type 2
 * to 4 packages go to the delay queue and type 0 packages to the admin commands. Failures close
 * the socket, reset the transport and refresh the client count through the client handler.
 */
#include "feeder/feeder_connection.h"

#include <limits>

#include "core/text.h"
#include "relay/admin_commands.h"
#include "relay/client_handler.h"

namespace lumbra {

namespace {

constexpr int kListenBacklog = 5;
// The first number of the login reply is this constant.
constexpr std::int32_t kLoginReplyConstant = 30;
// A remembered frame time above this is reported as 0 to the next feeder.
constexpr std::int32_t kHighestFrameTimeLimit = 2000000000;

// Seconds to milliseconds, clamped to what the queue's signed delay holds.
std::int32_t DelayMs(std::int32_t seconds) {
  // Using 64 bits keeps the product exact; for example, 3000000 seconds gives 3000000000 ms, which
  // clamps to 2147483647.
  const std::int64_t ms = std::int64_t{seconds} * 1000;
  if (ms > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (ms < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(ms);
}

}  // namespace

FeederConnection::FeederConnection(RelayContext& context, std::int32_t port,
                                   std::string passwordText)
    : password(std::move(passwordText)), context_(context), socketLayer_(context.console) {
  // This is registered before any early return, so the settings point here even when starting
  // fails; the destructor clears it only if it still points here.
  context_.settings.feederConnection = this;
  platform::Console& console = context_.console;
  // Without a ready socket layer, started stays false and Relay::Start gives up.
  if (!socketLayer_.Ready()) return;
  listenSocket = platform::Socket::OpenTcp();
  if (!listenSocket.Valid()) {
    console.Write("Error initializing server listening socket.\n");
    return;
  }
  if (!listenSocket.Bind(static_cast<std::uint16_t>(port))) {
    listenSocket.Close();
    console.Write("Error binding server listening socket.\n");
    return;
  }
  // The socket is non-blocking so that Accept returns at once in each pass when no feeder is
  // waiting.
  listenSocket.Listen(kListenBacklog);
  listenSocket.SetNonBlocking();
  started = true;
  console.Write("Waiting for feeder connection.\n");
}

FeederConnection::~FeederConnection() {
  if (connected) {
    SendText("6 Proxy closing down\r\n");
    feederSocket.Close();
    connected = false;
  }
  listenSocket.Close();
  if (context_.settings.feederConnection == this) {
    context_.settings.feederConnection = nullptr;
  }
}

int FeederConnection::Update() {
  AcceptFeeder();
  if (!connected) return 0;
  int error = 0;
  // Sends what earlier passes could not, before any new replies are queued behind it.
  if (transport.Flush(feederSocket, error) == PackageTransport::SendResult::kFailed) {
    // Noticed, if at all, by the next receive, as for any failed feeder send.
  }
  ReceiveLines();
  switch (connectionState) {
    case AwaitingLogin:
      HandleLogin();
      break;
    case LoggedIn:
      HandlePackages();
      break;
    default:
      context_.console.Write("Impossible connectionState.\n");
      break;
  }
  return 1;
}

int FeederConnection::AcceptFeeder() {
  platform::Socket peer = listenSocket.Accept();
  if (!peer.Valid()) {
    const int error = platform::LastError();
    if (!platform::IsWouldBlock(error)) {
      context_.console.Write(Concat("Error listening for servers.", error, "\n"));
    }
    return 0;
  }
  // The refusal is written straight to the new socket rather than through the transport, so the
  // connected feeder's buffers are left untouched.
  if (connected) {
    context_.console.Write("Feeder already connected - disconnecting the new one\n");
    static constexpr std::string_view kRefusal = "9 Feeder already connected\r\n";
    SendBytes(peer, kRefusal.data(), kRefusal.size());
    return 0;  // `peer` closes here
  }
  platform::Ipv4Endpoint address;
  if (!peer.PeerAddress(address)) {
    context_.console.Write(Concat("Error looking up server name.", platform::LastError(), "\n"));
    static constexpr std::string_view kRefusal = "9 Sorry couldnt look up your name\r\n";
    SendBytes(peer, kRefusal.data(), kRefusal.size());
    return 0;
  }
  // The transport may still hold lines or output from the previous feeder, so it is cleared for
  // the new one.
  feederSocket = std::move(peer);
  transport.Reset();
  peerAddress_ = address.address;
  feederSocket.SetNonBlocking();
  context_.console.Write(
      Concat("Feeder connection attempt from ", platform::DottedAddress(address.address), "\n"));
  connected = true;
  connectionState = AwaitingLogin;
  return 1;
}

int FeederConnection::ReceiveLines() {
  int error = 0;
  switch (transport.Receive(feederSocket, error)) {
    case PackageTransport::ReceiveResult::kOk:
      return 0;
    case PackageTransport::ReceiveResult::kFailed:
      CloseAfterFailure(Concat("Feeder connection closed due to wsa error ", error, "\n"));
      return -1;
    case PackageTransport::ReceiveResult::kInputTooLong:
      CloseAfterFailure("Feeder connection closed, input too long\n");
      return -1;
  }
  return 0;
}

void FeederConnection::CloseAfterFailure(const std::string& message) {
  context_.console.Write(message);
  feederSocket.Close();
  connected = false;
  connectionState = AwaitingLogin;
  context_.settings.feederConnected = 0;
  transport.Reset();
  UpdateClientCount();
}

void FeederConnection::CloseRefused() {
  // Unlike CloseAfterFailure, this leaves feederConnected and the client count as they are,
  // because no login was accepted on this link.
  feederSocket.Close();
  connected = false;
  connectionState = AwaitingLogin;
  transport.Reset();
}

void FeederConnection::UpdateClientCount() {
  if (context_.settings.clientHandler != nullptr) {
    context_.settings.clientHandler->UpdateClientCount();
  }
}

int FeederConnection::HandleLogin() {
  if (transport.lines.empty()) return 0;
  const std::string line = transport.lines.PopFront();
  platform::Console& console = context_.console;
  if (LeadingInt(line) != 1) {
    console.Write("Malformed packet on feeder login\n");
    SendText("9 Malformed login\r\n");
    CloseRefused();
    return -1;
  }
  const std::string_view view(line);
  // Fields are found by position, and the password starts at index 2, after the type digit and a
  // blank. For "1 secret x 30\r\n", the password "secret" ends at 8, the skipped word runs from 9
  // to 10, and LeadingInt of " 30\r\n" gives a delay of 30 s.
  const std::size_t passwordEnd = FieldEnd(view, 2);
  const std::string_view given = FieldAt(view, 2);
  // The word after the password is skipped; the delay follows it.
  const std::size_t thirdEnd = FieldEnd(view, passwordEnd + 1);
  const std::int32_t seconds =
      LeadingInt(thirdEnd < view.size() ? view.substr(thirdEnd) : std::string_view());

  // An empty configured password accepts any login.
  if (!password.empty() && !SecretEquals(given, password)) {
    console.Write("Wrong password given in feeder login\n");
    SendText("9 Wrong password\r\n");
    CloseRefused();
    return -1;
  }
  console.Write(Concat("Delay set to ", seconds, " s.\n"));
  context_.delayQueue.delay = DelayMs(seconds);

  ServerSettings& settings = context_.settings;
  // A value above the limit is reset before it is reported, so the reply's second number is then
  // 0.
  if (settings.highestFrameTime > kHighestFrameTimeLimit) settings.highestFrameTime = 0;
  SendText(NumberPackage(8, kLoginReplyConstant, settings.highestFrameTime));
  console.Write("Feeder password accepted.\n");
  // Frames queued for the previous feeder are dropped, and from now on frames come only from the
  // address stored next.
  context_.delayQueue.ClearFrames();
  settings.feederAddress = peerAddress_;
  settings.feederConnected = 1;
  UpdateClientCount();
  // A failed send of the replies above may already have closed the link.
  if (connected) connectionState = LoggedIn;
  return 1;
}

int FeederConnection::HandlePackages() {
  AdminCommands admin(context_);
  while (!transport.lines.empty()) {
    const std::string line = transport.lines.PopFront();
    const std::int32_t type = LeadingInt(line);
    switch (type) {
      case 0: {
        const std::string reply = admin.HandleAdminPackage(line, 0);
        if (!reply.empty()) SendText(reply);
        break;
      }
      case 2:
      case 3:
      case 4:
        context_.delayQueue.AttachPackage(line);
        break;
      case 6:
        context_.console.Write(Concat("Server exited. Reason ", line));
        feederSocket.Close();
        connected = false;
        connectionState = AwaitingLogin;
        context_.settings.feederConnected = 0;
        UpdateClientCount();
        // Lines already received are still handled in this pass; only the
        // unfinished one and anything unsent go with the connection.
        {
          // Reset also clears lines, so the queue is moved out and then back in, keeping the
          // remaining lines for this loop.
          LineQueue remaining = std::move(transport.lines);
          transport.Reset();
          transport.lines = std::move(remaining);
        }
        break;
      default:
        context_.console.Write(
            Concat("Unknown package type received from server ", type, "\n"));
        break;
    }
  }
  return 1;
}

// Reports as package type 5 whether a feeder is logged in, together with the number of client
// entries.
void FeederConnection::SendStatus() {
  if (!connected) return;
  const ClientHandler* handler = context_.settings.clientHandler;
  const auto entries =
      static_cast<std::int32_t>(handler != nullptr ? handler->clients.size() : 0);
  SendText(NumberPackage(5, context_.settings.feederConnected, entries));
}

long FeederConnection::SendText(std::string_view text) {
  if (!connected) return 0;
  int error = 0;
  switch (transport.Send(feederSocket, text.data(), text.size(), error)) {
    case PackageTransport::SendResult::kOk:
      // Bytes kept in the outgoing buffer count as sent, so the full length is returned even when
      // the socket took less.
      return static_cast<long>(text.size());
    // A failed send does not close the connection here.
    case PackageTransport::SendResult::kFailed:
      return -1;
    case PackageTransport::SendResult::kOverflow:
      CloseAfterFailure("Feeder connection closed, send buffer full\n");
      return -1;
  }
  return -1;
}

long FeederConnection::SendBytes(platform::Socket& socket, const char* bytes,
                                 std::size_t length) {
  // Used only for refusals sent to sockets that never get a transport; callers ignore a short or
  // failed write.
  return socket.Send(bytes, length);
}

}  // namespace lumbra
