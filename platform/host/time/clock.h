// The host layer's clocks. The tick counter's offset: milliseconds added to GetTickCount for
// every process under the system root, kept in a word that each process maps (the root's
// clock_offset.shared, made from its text file clock_offset, a decimal number, when missing),
// so that a tick costs no system call.
//
// Virtual time (virtual_clock.cpp): a clock of this process alone that moves only when somebody
// waits. While it is on, the tick count, the performance counter, Sleep, the waits of events,
// mutexes and processes and the serial time-outs run on it: a wait moves it on at once by what
// it would have waited, instead of sleeping. It suits a process whose devices live in it too
// (serial_inprocess.h), whose answers fall due in the same time; a device behind a descriptor
// answers in real time, which virtual time does not wait for. The root's clock offset does not
// apply to it: it is moved with AdvanceVirtualClock or set with SetVirtualMicros.
#pragma once

#include <atomic>
#include <cstdint>

namespace host {

std::int64_t ClockOffset();
// Moves the tick counter of every process under the root (tests use it to pass long times).
void SetClockOffset(std::int64_t milliseconds);
// Milliseconds of the monotonic clock (or of virtual time while it is on), for the host
// layer's own waits and deadlines.
std::int64_t NowMs();
// The same in microseconds: the time source of an emulator driven in this process.
std::int64_t NowMicros();

// Whether virtual time is on: one flag for the process, read on every clock read and wait.
extern std::atomic<bool> virtualClockOn;
inline bool VirtualClockOn() { return virtualClockOn.load(std::memory_order_relaxed); }
// Turns virtual time on or off for the whole process (best before any thread waits); it goes on
// from where it stood when last turned off.
void SetVirtualClock(bool on);
std::int64_t VirtualMicros();
void SetVirtualMicros(std::int64_t micros);
void AdvanceVirtualClock(std::int64_t micros);
// How long Sleep(0), a yield, lasts in virtual time.
std::int64_t VirtualYieldMicros();

}  // namespace host
