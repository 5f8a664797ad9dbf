/*
 * Drives one spectator client through its life. The constructor takes an id and either refuses the
 * connection (too many clients, or no peer address) or leaves it waiting for login. Each pass,
 * Update flushes queued output, reads lines into the transport and acts by connectionState: one
 * login line, then one init string per pass, then streaming of packages (0 administrator command,
 * 6 exit, 7 rate-limited chat). Every close path hands the connection to handler.RemoveClient and
 * refreshes the client count. UDP frames go out through the handler's shared UDP socket, and only
 * once SetUdpPort has set a port and the client is Streaming.
 */
#include "clients/client_connection.h"

#include <vector>

#include "clients/frame_escape.h"
#include "core/relay_context.h"
#include "core/text.h"
#include "feeder/feeder_connection.h"
#include "relay/admin_commands.h"
#include "relay/client_handler.h"

namespace lumbra {

namespace {

// The second number of the login reply is this constant.
constexpr std::int32_t kLoginReplyConstant = 30;
// A full UDP send buffer is retried this often, with this pause before each.
constexpr int kSendRetries = 10;
constexpr std::uint32_t kSendRetryPauseMs = 20;

}  // namespace

// The id is taken before the limit check, so a refused connection still uses one up. On either
// refusal connectionState stays Refused, which later keeps every frame send from running.
ClientConnection::ClientConnection(platform::Socket acceptedSocket, ClientHandler& owner)
    : socket(std::move(acceptedSocket)), handler(owner) {
  ServerSettings& settings = context().settings;
  id = settings.nextClientId;
  // Ids are never reused; past the last one the counter wraps instead of
  // overflowing.
  settings.nextClientId =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.nextClientId) + 1u);

  // A maxClients of 0 means no limit. With maxClients 10 and clientCount 10, this connection is
  // refused. SendText still works here because connected is true until a close.
  if (settings.maxClients != 0 && settings.clientCount >= settings.maxClients) {
    context().console.Write("Too many client connections attempted.\n");
    SendText("9 Sorry too many clients\r\n");
    handler.RemoveClient(this);
    handler.UpdateClientCount();
    return;
  }
  if (!socket.PeerAddress(udpAddress)) {
    // Resets the endpoint to its default so that no partly filled address is kept.
    udpAddress = platform::Ipv4Endpoint{};
    SendText("9 Sorry couldnt look up your name\r\n");
    handler.RemoveClient(this);
    handler.UpdateClientCount();
    return;
  }
  context().console.Write(Concat("Client ", id, " connection attempted from ",
                                 platform::DottedAddress(udpAddress.address), "\n"));
  connectionState = AwaitingLogin;
}

RelayContext& ClientConnection::context() { return handler.context(); }

// Returns 0 once the connection is closed, else 1. Output that earlier sends could not finish is
// flushed before any new input is handled.
int ClientConnection::Update() {
  if (!connected) return 0;
  int error = 0;
  // A failed flush is only reported; the connection stays open.
  if (transport.Flush(socket, error) == PackageTransport::SendResult::kFailed) {
    context().console.Write(Concat("Error sending string to client ", id, " ", error, "\n"));
  }
  // A socket the poller did not report would only have said would-block.
  if (!watched || readable) {
    // Cleared so that a watched socket is read again only after the poller marks it readable.
    readable = false;
    ReceiveLines();
    // A failed or overlong receive has already closed and removed the client.
    if (!connected) return 0;
  }
  switch (connectionState) {
    case AwaitingLogin:
      HandleLogin();
      break;
    case SendingInitStrings:
      // The client's packages are handled while the init strings are still being replayed, one
      // string per pass.
      SendNextInitString();
      HandlePackages();
      break;
    case Streaming:
      HandlePackages();
      break;
    default:
      break;
  }
  return 1;
}

// Returns -1 after closing the connection, else 0. A result of kOk only means nothing fatal
// happened, and lines may or may not have arrived.
int ClientConnection::ReceiveLines() {
  int error = 0;
  switch (transport.Receive(socket, error)) {
    case PackageTransport::ReceiveResult::kOk:
      return 0;
    case PackageTransport::ReceiveResult::kFailed:
      CloseAfterFailure(Concat("Client ", id, " connection closed due to wsa error ", error, "\n"));
      return -1;
    case PackageTransport::ReceiveResult::kInputTooLong:
      CloseAfterFailure(Concat("Client ", id, " connection closed, input too long\n"));
      return -1;
  }
  return 0;
}

// Resets the state to AwaitingLogin, unlike CloseAndRemove, which keeps the state it had.
void ClientConnection::CloseAfterFailure(const std::string& message) {
  context().console.Write(message);
  socket.Close();
  connected = false;
  connectionState = AwaitingLogin;
  handler.RemoveClient(this);
  handler.UpdateClientCount();
}

void ClientConnection::CloseAndRemove() {
  socket.Close();
  connected = false;
  handler.RemoveClient(this);
  handler.UpdateClientCount();
}

// Takes at most one line per pass and returns 0 until one has arrived. Lines after it wait for
// later passes.
int ClientConnection::HandleLogin() {
  if (transport.lines.empty()) return 0;
  const std::string line = transport.lines.PopFront();
  platform::Console& console = context().console;
  if (LeadingInt(line) != 1) {
    console.Write("Malformed packet on client login\n");
    SendText("9 Malformed login\r\n");
    CloseAndRemove();
    return -1;
  }
  // The second character is skipped whatever it is.
  const std::string_view given = FieldAt(line, 2);
  // An empty client password lets any given text through.
  if (!handler.clientPassword.empty() && !SecretEquals(given, handler.clientPassword)) {
    console.Write("Wrong password given in client login\n");
    SendText("9 Wrong password\r\n");
    CloseAndRemove();
    return -1;
  }
  // The reply carries the client's id and the constant 30; for id 5 it is NumberPackage(8, 5, 30).
  SendText(NumberPackage(8, id, kLoginReplyConstant));
  console.Write(Concat("Client ", id, " password correct.\n"));
  // The reply may have overflowed the send buffer and closed the connection.
  if (!connected) return -1;
  connectionState = SendingInitStrings;
  handler.UpdateClientCount();
  return 1;
}

// Skips empty slots, and a negative initIndex counts as 0. Example: only slots 0 and 2 filled.
// Pass 1 sends slot 0 and sets initIndex to 1. Pass 2 skips slot 1, sends slot 2 and sets
// initIndex to 3. Pass 3 finds no slot left and switches to Streaming.
int ClientConnection::SendNextInitString() {
  const InitStringList& list = context().initStrings;
  int index = initIndex < 0 ? 0 : initIndex;
  while (index < InitStringList::kSlots && list.Slot(index).empty()) ++index;
  if (index >= InitStringList::kSlots) {
    connectionState = Streaming;
    return 1;
  }
  SendText(list.Slot(index));
  initIndex = index + 1;
  return 1;
}

// Drains every queued line in one pass, unless a send or an exit package closes the connection
// first.
int ClientConnection::HandlePackages() {
  RelayContext& ctx = context();
  AdminCommands admin(ctx);
  while (!transport.lines.empty()) {
    const std::string line = transport.lines.PopFront();
    const std::int32_t type = LeadingInt(line);
    switch (type) {
      case 0: {
        const std::string reply = admin.HandleAdminPackage(line, id);
        if (!reply.empty()) SendText(reply);
        break;
      }
      case 6:
        ctx.console.Write(Concat("Client ", id, " exited. Reason ", line));
        socket.Close();
        connected = false;
        connectionState = AwaitingLogin;
        handler.RemoveClient(this);
        handler.UpdateClientCount();
        return -1;
      case 7: {
        if (muted) {
          ctx.console.Write(Concat("Muted client ", id, " tried to send ", line));
          break;
        }
        // Unsigned on purpose: the sum wraps with the tick counter, and no
        // value of maxMsgRate can overflow a signed number here.
        const std::uint32_t now = ctx.clock.NowMs();
        const std::uint32_t earliest =
            lastMessageTime + 1000u * static_cast<std::uint32_t>(ctx.settings.maxMsgRate);
        // The comparison is strict. With maxMsgRate 2 and lastMessageTime 10000, earliest is
        // 12000: a message at 12000 ms is prevented and one at 12001 ms goes through.
        if (earliest < now) {
          ctx.console.Write(Concat("Client ", id, " sends string ", line));
          handler.Broadcast(line);
          if (ctx.settings.feederConnection != nullptr) {
            ctx.settings.feederConnection->SendText(line);
          }
          // The clock is read again because the broadcast and the feeder send run between the two
          // reads.
          lastMessageTime = ctx.clock.NowMs();
        } else {
          ctx.console.Write(Concat("Prevented client ", id, " from sending ", line));
        }
        break;
      }
      default:
        ctx.console.Write(Concat("Unknown package type received from client ", id, " ", type, "\n"));
        break;
    }
    // A send that overflowed this client's buffer has closed it; what it
    // sent after that is not handled. (A kick leaves it connected.)
    if (!connected) return -1;
  }
  return 1;
}

// Returns 1 whenever the client was connected on entry, even if the send failed or closed it.
int ClientConnection::SendText(std::string_view text) {
  if (!connected) return 0;
  int error = 0;
  switch (transport.Send(socket, text.data(), text.size(), error)) {
    case PackageTransport::SendResult::kOk:
      break;
    case PackageTransport::SendResult::kFailed:
      context().console.Write(Concat("Error sending string to client ", id, " ", error, "\n"));
      break;
    case PackageTransport::SendResult::kOverflow:
      CloseAfterFailure(Concat("Client ", id, " connection closed, send buffer full\n"));
      break;
  }
  return 1;
}

// Keeps the TCP peer's address and replaces only its port. The four-byte acknowledgement goes
// through SendFrame, so it is sent only if the port is nonzero and the client is already
// Streaming.
void ClientConnection::SetUdpPort(int port) {
  udpPort = port;
  udpAddress.port = static_cast<std::uint16_t>(port);
  context().console.Write(Concat("Client ", id, " using udp port ", port, "\n"));
  static constexpr unsigned char kAcknowledgement[4] = {0, 0, 0, 0};
  SendFrame(kAcknowledgement, 4);
}

int ClientConnection::SendFrame(const unsigned char* data, std::int32_t length) {
  if (udpPort == 0 || connectionState < Streaming) return 0;
  // A negative length is sent as an empty frame.
  if (length < 0) length = 0;
  // Sized at two bytes per input byte, the most EscapeFrame is given room to write.
  std::vector<unsigned char> escaped(2 * static_cast<std::size_t>(length));
  const std::size_t size = EscapeFrame(data, static_cast<std::size_t>(length), escaped.data());
  return SendEscapedFrame(escaped.data(), size);
}

int ClientConnection::SendEscapedFrame(const unsigned char* escaped, std::size_t length) {
  if (udpPort == 0 || connectionState < Streaming) return 0;
  // Without the listener's UDP socket the send fails like any other.
  platform::Socket none;
  platform::Socket& out = handler.udpSocket != nullptr ? *handler.udpSocket : none;
  if (out.SendTo(escaped, length, udpAddress) >= 0) return 1;
  return HandleFrameSendFailure(escaped, length, platform::LastError());
}

// Only a would-block error is retried: up to 10 more sends with a 20 ms pause before each, so one
// frame can block the pass for about 200 ms. Every failure returns -1.
int ClientConnection::HandleFrameSendFailure(const unsigned char* escaped, std::size_t length,
                                             int error) {
  platform::Socket none;
  platform::Socket& out = handler.udpSocket != nullptr ? *handler.udpSocket : none;
  RelayContext& ctx = context();
  if (!platform::IsWouldBlock(error)) {
    ctx.console.Write(Concat("Error sending data to client ", id, " ", error, "\n"));
    return -1;
  }
  for (int attempt = 0; attempt < kSendRetries; ++attempt) {
    ctx.clock.SleepMs(kSendRetryPauseMs);
    if (out.SendTo(escaped, length, udpAddress) >= 0) return 1;
    error = platform::LastError();
    if (!platform::IsWouldBlock(error)) {
      ctx.console.Write(
          Concat("Error sending data to client during retry ", id, " ", error, "\n"));
      return -1;
    }
  }
  ctx.console.Write(Concat("Error retrying sending data to client ", id, " ", error, "\n"));
  return -1;
}

}  // namespace lumbra
