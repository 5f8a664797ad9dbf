// No readiness poller on Windows yet: the relay then reads every client
// socket on every pass, which is what the poller's absence means anyway.
// A WSAPoll version would have to forget each socket before it is closed,
// since the socket layer reuses handles at once.
#include "platform/poller.h"

namespace lumbra::platform {

struct Poller::State {};

Poller::Poller() : state_(std::make_unique<State>()) {}
Poller::~Poller() = default;
bool Poller::Valid() const { return false; }
bool Poller::Add(const Socket&, void*) { return false; }
void Poller::Remove(const Socket&) {}

bool Poller::ReadyNow(std::vector<void*>& tags, std::size_t) {
  tags.clear();
  return false;
}

}  // namespace lumbra::platform
