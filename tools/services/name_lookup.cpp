/*
 * Resolves a host name on a detached thread and lets the caller poll for the result. Start creates
 * a shared answer, Look fills it in under its mutex, and Done copies it out once `done` is set.
 * The object and the thread each hold a share, so either may finish first.
 */
#include "services/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <system_error>
#include <thread>

// `mutex` guards the other fields once the thread runs.
struct NameLookup::Answer {
  std::mutex mutex;
  bool done = false;
  std::vector<std::string> addresses;
  std::string error;
};

bool NameLookup::IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

void NameLookup::Start(const std::string& host) {
  if (last_ != nullptr) {
    const std::lock_guard<std::mutex> lock(last_->mutex);
    if (!last_->done) {
      pending_ = last_;  // wait for the one that runs
      return;
    }
  }
  auto answer = std::make_shared<Answer>();
  pending_ = last_ = answer;
  // Detached: the thread owns its share of the answer and nothing else, so the run may end
  // while it still waits for the resolver.
  try {
    std::thread([answer, host] { Look(*answer, host); }).detach();
  } catch (const std::system_error& error) {
    // No lock is needed: the thread never started, so nobody else holds this answer. Done then
    // reports the error like a failed lookup.
    answer->done = true;
    answer->error = std::string("cannot start a lookup: ") + error.what();
  }
}

void NameLookup::Look(Answer& answer, const std::string& host) {
  {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out address families that this machine has no address of its own for.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* address =
          entry->ai_family == AF_INET6
              ? static_cast<const void*>(
                    &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
      if (::inet_ntop(entry->ai_family, address, text, sizeof text) != nullptr) {
        addresses.emplace_back(text);
      }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    // Locked only after the resolver has returned; holding it earlier would block Done for the
    // whole lookup.
    const std::lock_guard<std::mutex> lock(answer.mutex);
    answer.done = true;
    answer.addresses = std::move(addresses);
    if (result != 0) {
      answer.error = ::gai_strerror(result);
    } else if (answer.addresses.empty()) {
      answer.error = "no address";
    }
  }
}

bool NameLookup::Done(std::vector<std::string>& addresses, std::string& error) const {
  if (pending_ == nullptr) return false;
  const std::lock_guard<std::mutex> lock(pending_->mutex);
  if (!pending_->done) return false;
  addresses = pending_->addresses;
  error = pending_->error;
  return true;
}
