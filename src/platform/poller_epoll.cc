#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/poller.h"

namespace lumbra::platform {

struct Poller::State {
  int fd = -1;
  std::vector<epoll_event> events;
};

Poller::Poller() : state_(std::make_unique<State>()) {
  state_->fd = ::epoll_create1(EPOLL_CLOEXEC);
}

Poller::~Poller() {
  if (state_->fd >= 0) ::close(state_->fd);
}

bool Poller::Valid() const { return state_->fd >= 0; }

bool Poller::Add(const Socket& socket, void* tag) {
  if (!Valid() || !socket.Valid()) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = tag;
  return ::epoll_ctl(state_->fd, EPOLL_CTL_ADD, static_cast<int>(socket.Handle()), &event) == 0;
}

void Poller::Remove(const Socket& socket) {
  if (!Valid() || !socket.Valid()) return;
  ::epoll_ctl(state_->fd, EPOLL_CTL_DEL, static_cast<int>(socket.Handle()), nullptr);
}

bool Poller::ReadyNow(std::vector<void*>& tags, std::size_t watched) {
  tags.clear();
  if (!Valid()) return false;
  // Room for every watched socket, so one call reports all that are ready.
  if (state_->events.size() < watched + 1) state_->events.resize(watched + 1);
  int ready = 0;
  do {
    ready = ::epoll_wait(state_->fd, state_->events.data(),
                         static_cast<int>(state_->events.size()), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return false;
  // epoll_event is packed on some targets, so its pointer may sit unaligned:
  // copy it out by value instead of binding a reference to it.
  for (int i = 0; i < ready; ++i) {
    void* tag = state_->events[static_cast<std::size_t>(i)].data.ptr;
    tags.push_back(tag);
  }
  return true;
}

}  // namespace lumbra::platform
