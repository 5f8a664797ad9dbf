// Tells a pass which sockets have something to read, an error or a hang-up,
// so that idle connections cost nothing. It never changes what a pass does:
// a socket it does not report would only have said would-block. Level
// triggered: a socket stays reported while data (or an orderly close) waits.
//
// Owns its system handle; does not own the sockets it watches. A socket is
// forgotten by the poller when it is closed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/net.h"

namespace lumbra::platform {

class Poller {
 public:
  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // False when the system could not give us a poller; the caller then reads
  // every socket every pass, as if all were ready.
  bool Valid() const;

  // Starts watching `socket`; `tag` comes back from Wait when it is ready.
  // Returns false when the socket could not be watched.
  bool Add(const Socket& socket, void* tag);
  // Stops watching before the socket is closed (closing does it too).
  void Remove(const Socket& socket);

  // Collects the tags of every watched socket that is ready now, without
  // waiting. `watched` is at least the number of sockets being watched, so
  // that one call can report all of them. Returns false when the poller
  // failed; the caller then treats every socket as ready.
  bool ReadyNow(std::vector<void*>& tags, std::size_t watched);

 private:
  // The system's poller and its event buffer, per platform.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumbra::platform
