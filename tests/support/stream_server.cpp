/*
 * Accepts connections and passes their bytes to the device's handlers, from a thread of its own or
 * from a test that calls Settle. Both ways take lock_ for the accepting, reading and handling, so
 * the handlers never run at the same time. Run polls a copy of the descriptor list without the
 * lock and checks it again afterwards. Serve starts the thread; Stop must follow it before the
 * device goes.
 */
#include "stream_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testing_support {

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the port has gone; nothing to tell it any more
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void StreamServer::Serve(int listenFd) {
  listenFd_ = listenFd;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

void StreamServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  // Wakes the poll in Run, which then sees stopping_. Descriptors are closed only after the join,
  // while nobody polls them.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : connections_) ::close(fd);
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void StreamServer::AcceptWaiting() {
  for (;;) {
    // The loop ends when nothing waits, which needs a non-blocking listenFd_; a blocking one would
    // hang here with lock_ held.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connections_.push_back(fd);
    Accepted(fd);
  }
}

void StreamServer::Settle() {
  std::lock_guard<std::mutex> guard(lock_);
  AcceptWaiting();
  // The index moves on only at EAGAIN, so each connection is read until empty: 10000 bytes take at
  // least three reads. After an erase the same index is already the next connection.
  for (std::size_t i = 0; i < connections_.size();) {
    const int fd = connections_[i];
    std::uint8_t chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      Arrived(fd, chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == EAGAIN) {
      ++i;
    } else {
      Closed(fd);
      ::close(fd);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Does not call Closed, so a device has to clear its own state for these connections.
void StreamServer::DropAll() {
  for (int fd : connections_) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  connections_.clear();
}

void StreamServer::Run() {
  for (;;) {
    std::vector<pollfd> watched = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      for (int fd : connections_) watched.push_back({fd, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 1000) <= 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    if ((watched[1].revents & POLLIN) != 0) AcceptWaiting();
    for (std::size_t i = 2; i < watched.size(); ++i) {
      const int fd = watched[i].fd;
      // A connection dropped meanwhile is no longer this descriptor's.
      if (watched[i].revents == 0 ||
          std::find(connections_.begin(), connections_.end(), fd) == connections_.end()) {
        continue;
      }
      std::uint8_t chunk[4096];
      // Settle may have emptied the socket since the poll, so this read must not block.
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        Arrived(fd, chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        Closed(fd);
        ::close(fd);
        std::erase(connections_, fd);
      }
    }
  }
}

}  // namespace testing_support
