// Events of the host layer: per process, manual or automatic reset, optionally named (a name
// is unique within the process). Each is an eventfd that is readable while it is signalled.
#pragma once

#include <memory>
#include <string>

#include "host/handles.h"

namespace host {

class EventObject : public Object {
 public:
  EventObject(int eventFd, bool manualReset, std::string name);
  ~EventObject() override;

  void Set();
  void Reset();
  DWORD Wait(DWORD milliseconds) override;
  const std::string& name() const { return name_; }

 private:
  int eventFd_;
  bool manualReset_;
  std::string name_;
};

std::shared_ptr<EventObject> FindEvent(HANDLE handle);

}  // namespace host
