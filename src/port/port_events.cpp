// The overlapped events of a port, one pair per process: their names carry the port and the
// process id, so no two processes ever share one.
#include <cstdio>

#include "port/port.h"
#include "shared/shared_state.h"

namespace {

void CloseEvent(HANDLE& event) {
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

enum class Direction { Read, Write };

HANDLE CreateNamedEvent(Direction direction, std::int16_t port) {
  char name[96];
  const int pid = static_cast<int>(CallerProcessId());
  if (direction == Direction::Read) {
    std::snprintf(name, sizeof name, "ZARN_COMM_READ_OVERLAPPED_EVENT_FOR_COM%d_Proccess%d", port,
                  pid);
  } else {
    std::snprintf(name, sizeof name, "ZARN_COMM_WRITE_OVERLAPPED_EVENT_FOR_COM%d_Proccess%d",
                  port, pid);
  }
  return CreateEventA(nullptr, TRUE, FALSE, name);
}

}  // namespace

void CreatePortEvents(std::int16_t port) {
  PortEventsEntry& events = PortEvents[port];
  // A pair left behind (the slot was cleared from outside) would otherwise leak.
  ClosePortEvents(port);
  events.readOverlapped.hEvent = CreateNamedEvent(Direction::Read, port);
  events.writeOverlapped.hEvent = CreateNamedEvent(Direction::Write, port);
}

void ClosePortEvents(std::int16_t port) {
  CloseEvent(PortEvents[port].readOverlapped.hEvent);
  CloseEvent(PortEvents[port].writeOverlapped.hEvent);
}
