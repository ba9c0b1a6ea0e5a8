// The limit of each bus operation: the time that the bytes the library must exchange with the
// adapter take on the serial line, plus the bus time of what the adapter does with them, plus
// the pauses the protocol requires. Nothing of the library's or the host's own cost is in it.
//
// The line is full duplex: answers come back while later bytes of the same string still go
// out, so an exchange lasts until its last answer has arrived (or, with no answer, its last
// byte has gone). Each byte takes 10 bit times at the line rate in each direction; the adapter
// starts a byte's bus work when the byte has arrived and the previous work is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What the library has left the adapter in, as far as the strings depend on it.
struct LineState {
  int speed = 0;              // bus speed 0 (normal) or 1 (overdrive)
  std::uint32_t rate = 9600;  // the line rate both ends run at
  bool dataMode = false;      // the adapter's mode: command mode unless data
};

// One adapter byte as the wire sees it: its bus time and whether the adapter answers it.
struct WireByte {
  std::uint8_t value = 0;
  double busMicros = 0;
  bool answered = false;
};

// One string written and its answers read, at one rate. An exchange whose answers are trusted
// only once no further answer comes (a touch, a block's last chunk, a search) keeps listening
// after its last answer, as the library does on a port that delivers on time: for
// `quietMicros` (one answer time, the longer of a byte on the line and the answer's bus time
// slots) after the answer came, and until the answer's nominal time, which counts an answer
// time for each byte up to the answered one, then its bus work and its byte on the line. 0: it
// does not listen.
struct WireExchange {
  std::uint32_t rate = 9600;
  std::vector<WireByte> sent;
  double quietMicros = 0;
  int Answers() const;
};

// The two limits of a figure: the pure wire (the bytes, the bus work and the pauses, and no
// listening), and the verified one, with the listening after the answers that proves them the
// exchange's own.
enum class Limit { kWire, kVerified };

// An operation as it goes over the wire: its exchanges in order and its pauses.
struct WirePlan {
  std::vector<WireExchange> exchanges;
  double pauseMicros = 0;
  // Appends another plan (an operation made of several, such as a walk of the search).
  void Append(const WirePlan& other);
  int BytesSent() const;
  int BytesReceived() const;
};

// The time of one exchange on a full-duplex line, in microseconds.
double ExchangeMicros(const WireExchange& exchange, Limit limit);
// The limit of a plan: its exchanges one after the other, and its pauses.
double LimitMicros(const WirePlan& plan, Limit limit);

// The strings of each operation from the state the line is in; each moves the state on as the
// operation does. The line parameters are the defaults: speed 0 runs everything at 9600 baud,
// speed 1 a search at 57600 and bit, byte and block at 115200; the reset keeps the rate.
WirePlan PlanReset(LineState& line);
WirePlan PlanTouchBit(LineState& line);
WirePlan PlanTouchByte(LineState& line, std::uint8_t send);
// ZNBlockIO: the reset, then the block in chunks of at most `chunk` adapter bytes.
WirePlan PlanBlock(LineState& line, const std::vector<std::uint8_t>& block, int chunk);
// One ZNFirst or ZNNext that finds a device: its reset, then the accelerated search.
WirePlan PlanSearch(LineState& line);
// The walk that finds `devices` devices: a search for each; the call after the last one ends
// the walk without any traffic.
WirePlan PlanFullSearch(LineState& line, int devices);

// The plan of the operation in its steady state: the plan of its second run from `line`, so
// that mode switches and baud changes that only the first run needs are left out.
template <class Planner>
WirePlan SteadyPlan(LineState line, Planner plan) {
  plan(line);
  return plan(line);
}

}  // namespace bench
