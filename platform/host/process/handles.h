// The host layer's handle table. Every handle is a file descriptor of the process (3 and up),
// so that the kernel can duplicate it into another process as Windows duplicates a handle; the
// table maps it to the object that gives it its Win32 behaviour.
#pragma once

#include <cstddef>
#include <memory>

#include "host/win32_host.h"

namespace host {

enum class ObjectKind { Serial, Event, Process, Mutex };

class Object {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectKind kind() const { return kind_; }
  // WaitForSingleObject on this object; objects that cannot be waited for fail.
  virtual DWORD Wait(DWORD milliseconds);
  // Called once when the handle is closed, before its descriptor is.
  virtual void OnClose() {}

 private:
  ObjectKind kind_;
};

// Takes ownership of fd (moved to 3 or above, close-on-exec) and returns it as the handle.
// Returns nullptr (and closes fd) when no descriptor could be had.
HANDLE RegisterHandle(int fd, std::shared_ptr<Object> object);
// A descriptor for an object that has none of its own, to serve as its handle value.
int ReserveDescriptor();
std::shared_ptr<Object> FindHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}
// Handles open in this process now (to tell that a caller has closed what it opened).
std::size_t OpenHandleCount();
int HandleDescriptor(HANDLE handle);
HANDLE DescriptorHandle(int fd);

// The pseudo-handles of GetCurrentProcess and GetCurrentThread.
bool IsCurrentProcessPseudoHandle(HANDLE handle);
bool IsCurrentThreadPseudoHandle(HANDLE handle);

}  // namespace host
