/*
 * Carries out one administrator command line. It reads the sub-command, the target id and the
 * password by fixed character positions, and refuses with reply 0 8 0 unless a password is
 * configured and matches. Otherwise it answers the password check, mutes a client found by id, or
 * hands that client to the client handler for removal and sends out a new count.
 */
#include "relay/admin_commands.h"

#include "clients/client_connection.h"
#include "core/text.h"
#include "relay/client_handler.h"

namespace lumbra {

std::string AdminCommands::HandleAdminPackage(std::string_view package,
                                              std::int32_t callerId) {
  const std::int32_t subCommand = LeadingInt(FieldAt(package, 2));
  const std::int32_t target = LeadingInt(FieldAt(package, 4));
  // The password starts one character past the end of the target field, so a sub-command longer
  // than one character shifts the id into the password.
  const std::string_view given = FieldAt(package, FieldEnd(package, 4) + 1);

  platform::Console& console = context_.console;
  const std::string& expected = context_.settings.adminPassword;
  // An empty configured password refuses everything.
  if (expected.empty() || !SecretEquals(given, expected)) {
    console.Write(Concat("Received admin call with wrong password from client ", callerId, "\n"));
    return "0 8 0\r\n";
  }

  ClientHandler* handler = context_.settings.clientHandler;
  switch (subCommand) {
    case 1:
      console.Write(Concat("Correct admin password received from client ", callerId, "\n"));
      return "0 1 0\r\n";
    case 2: {
      ClientConnection* client = handler != nullptr ? handler->FindClient(target) : nullptr;
      if (client == nullptr) {
        console.Write(Concat("Client ", callerId, " sends mute request for unknown client ",
                             target, "\n"));
        return Concat("0 9 ", target, "\r\n");
      }
      client->muted = true;
      console.Write(Concat("Client ", callerId, " mutes client ", target, "\n"));
      return Concat("0 2 ", target, "\r\n");
    }
    case 3: {
      ClientConnection* client = handler != nullptr ? handler->FindClient(target) : nullptr;
      if (client == nullptr) {
        console.Write(Concat("Client ", callerId, " sends kick request for unknown client ",
                             target, "\n"));
        return Concat("0 9 ", target, "\r\n");
      }
      console.Write(Concat("Client ", callerId, " kicks client ", target, "\n"));
      // The connection is only marked here and stays findable until the next Update, but
      // UpdateClientCount already leaves it out of the count.
      handler->RemoveClient(client);
      handler->UpdateClientCount();
      return Concat("0 3", target, "\r\n");
    }
    default:
      // Sub-command 0, a non-numeric sub-command and any unlisted one get an empty reply and no
      // console line.
      return {};
  }
}

}  // namespace lumbra
