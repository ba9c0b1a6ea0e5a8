// The bus as the publisher and the metrics server read it: round after round, a session, the
// search, one conversion for the temperature sensors found and their readings, the switches'
// channels and the counters' counts, the session given back (so that other programs have the
// port between rounds), and what changed since the last round. The readings come from the
// device layer, VESDEV (device_library.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "device_library.h"
#include "vesdev.h"

struct Reading {
  Id id{};
  int kind = VESDEV_KIND_UNKNOWN;
  std::string model;   // the family's name, e.g. "temperature sensor, 9 to 12 bits"
  int status = -1;     // a sensor's, switch's or counter's VESDEV_ status; -1 for other devices
  double celsius = 0;  // with VESDEV_OK
  int busResult = 0;   // with VESDEV_BUS_ERROR
  VesdevSwitch channels{};           // a switch's, with VESDEV_OK
  std::uint32_t counts[2] = {0, 0};  // a counter's inputs A and B, with VESDEV_OK
  int resolution = 0;                // a sensor's bits, 0 while not known
  int power = VESDEV_POWER_UNKNOWN;
  bool sensor() const { return kind == VESDEV_KIND_TEMPERATURE; }
  bool switches() const { return kind == VESDEV_KIND_SWITCH; }
  bool counter() const { return kind == VESDEV_KIND_COUNTER; }
  bool valid() const { return status == VESDEV_OK; }
};

struct Round {
  Failure failure;               // the round as a whole failed: nothing below holds
  std::vector<Reading> devices;  // in the walk's order
  std::vector<Id> arrived;       // since the last round that did not fail
  std::vector<Id> departed;
};

// Counts since the start, for the metrics.
struct BusCounts {
  std::uint64_t rounds = 0;
  std::uint64_t failedRounds = 0;
  std::uint64_t busErrors = 0;  // failed bus calls and answers that failed their CRC
  std::uint64_t resyncs = 0;    // communication failures, after which the library resynchronised
};

class BusRounds {
 public:
  BusRounds(Library& library, DeviceLibrary& devices, const Options& options);
  BusRounds(const BusRounds&) = delete;
  BusRounds& operator=(const BusRounds&) = delete;

  // Loads VESDEV beside the VESTRAL in use.
  Failure Load();
  // One round. The first round's failure is what a caller should end with (no adapter, a
  // shorted bus); a later round's is for reporting, and the next round tries again.
  Round Next();
  // Switches a channel of a switch between rounds, in a session of its own: `reading` gets
  // the switch's status (VESDEV_OK when it took and read back as asked) and the state read
  // back. A failure is one of the session or of the call as a whole.
  Failure Switch(const Id& id, int channel, bool on, Reading& reading);
  bool firstRound() const { return counts_.rounds == 0; }
  const BusCounts& counts() const { return counts_; }

 private:
  void Count(int result);
  // The switches' and counters' readings: a negative code when the call as a whole failed.
  int ReadSwitchesAndCounters(std::vector<Reading>& devices, const char*& function);

  Library& library_;
  DeviceLibrary& devices_;
  const Options& options_;
  PortSession session_;
  bool setUp_ = false;
  std::vector<VesdevTemperature> sensors_;  // kept from round to round: power and resolution
  std::vector<Id> present_;
  BusCounts counts_;
};
