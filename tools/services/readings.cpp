/*
 * Reads the bus in rounds: open a session, walk the bus for devices, convert and read the
 * temperature sensors together, read switches and counters one by one, then end the session. Each
 * stage runs only while the round has not failed, and the session is ended on either outcome.
 * Three things outlive a round: the sensor records, the list of devices last present and the flag
 * that set-up has been done, which rounds and switching share. Both go through the same session
 * object, so one has to finish before the other starts.
 */
#include "services/readings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool Contains(const std::vector<Id>& ids, const Id& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

BusRounds::BusRounds(Library& library, DeviceLibrary& devices, const Options& options)
    : library_(library), devices_(devices), options_(options), session_(library, options.port) {}

Failure BusRounds::Load() {
  std::string error;
  if (!devices_.Load(error)) return Fail(kUnusable, error);
  return Success();
}

// Expects the result of a call that failed; a communication failure raises both counters, any
// other result only the bus errors.
void BusRounds::Count(int result) {
  ++counts_.busErrors;
  if (result == VESTRAL_COMMUNICATION_FAILURE) ++counts_.resyncs;
}

Round BusRounds::Next() {
  Round round;
  ++counts_.rounds;
  round.failure = session_.Start(options_.waitSeconds);
  // The flag is set only once set-up succeeds, so a failed set-up is tried again in the next
  // session, whether a round or a switching opens it.
  if (!round.failure.failed() && !setUp_) {
    round.failure = session_.SetUp();
    setUp_ = !round.failure.failed();
  }
  std::vector<Id> found;
  if (!round.failure.failed()) {
    round.failure = Walk(library_, session_.handle(), options_.port, false, found);
  }
  if (!round.failure.failed()) {
    // The records of the sensors found, with what the last rounds learnt of them.
    std::vector<VesdevTemperature> sensors;
    for (const Id& id : found) {
      Reading reading;
      reading.id = id;
      const VesdevFamilyInfo info = devices_.Family(id[0]);
      reading.kind = info.kind;
      reading.model = info.name;
      round.devices.push_back(reading);
      if (!reading.sensor()) continue;
      const auto known = std::find_if(sensors_.begin(), sensors_.end(), [&](const auto& s) {
        return std::memcmp(s.id, id.data(), id.size()) == 0;
      });
      // A sensor new to the bus starts from a zeroed record with only its id; a known one takes
      // its old record along, so what was learnt is not lost.
      VesdevTemperature record{};
      if (known != sensors_.end()) {
        record = *known;
      } else {
        std::memcpy(record.id, id.data(), id.size());
      }
      sensors.push_back(record);
    }
    const int result = sensors.empty() ? 0
                                       : devices_.VesdevReadTemperatures(
                                             session_.handle(), sensors.data(),
                                             static_cast<std::int32_t>(sensors.size()), 0);
    if (result < 0) {
      // The call as a whole failed (the adapter went silent, say): no record holds a reading.
      round.failure = OperationFailed("reading the temperatures", options_.port,
                                      "VesdevReadTemperatures", result);
    } else {
      // The records were added in device order, skipping other kinds, so one index keeps both
      // lists in step: with a switch, a sensor and a sensor, records 0 and 1 belong to devices 1
      // and 2.
      std::size_t next = 0;
      for (Reading& reading : round.devices) {
        if (!reading.sensor()) continue;
        const VesdevTemperature& record = sensors[next++];
        reading.status = record.status;
        reading.celsius = record.celsius;
        reading.busResult = record.busResult;
        reading.resolution = record.resolution;
        reading.power = record.power;
        if (record.status == VESDEV_BUS_ERROR) Count(record.busResult);
        if (record.status == VESDEV_CRC_ERROR) ++counts_.busErrors;
      }
      // Only sensors found this round are kept, so one that drops out of a successful round starts
      // afresh when it returns.
      sensors_ = std::move(sensors);
      const char* function = nullptr;
      if (const int failed = ReadSwitchesAndCounters(round.devices, function); failed < 0) {
        round.failure =
            OperationFailed("reading the switches and counters", options_.port, function, failed);
      }
    }
  }
  session_.End();
  if (round.failure.failed()) {
    ++counts_.failedRounds;
    if (round.failure.function != nullptr && round.failure.result < 0) {
      Count(round.failure.result);
    }
    round.devices.clear();  // nothing is known of a round that failed
    return round;
  }
  // The comparison is with the last successful round: if A and B were present and B and C are
  // found, C arrived and A departed. On the first success every device counts as arrived.
  for (const Id& id : found) {
    if (!Contains(present_, id)) round.arrived.push_back(id);
  }
  for (const Id& id : present_) {
    if (!Contains(found, id)) round.departed.push_back(id);
  }
  present_ = found;
  return round;
}

int BusRounds::ReadSwitchesAndCounters(std::vector<Reading>& devices, const char*& function) {
  for (Reading& reading : devices) {
    int status = -1;
    // Set before the call so that the caller can name the one that failed; it is read only after a
    // negative return.
    function = reading.switches() ? "VesdevReadSwitch" : "VesdevReadCounter";
    if (reading.switches()) {
      status = devices_.VesdevReadSwitch(session_.handle(), reading.id.data(), &reading.channels);
    } else if (reading.counter()) {
      const int pages[] = {VESDEV_COUNTER_PAGE_A, VESDEV_COUNTER_PAGE_B};
      // Input B is read only after A succeeded, and the status kept is that of the last read, so
      // VESDEV_OK means both counts hold.
      for (int input = 0; input < 2 && (input == 0 || status == VESDEV_OK); ++input) {
        status = devices_.VesdevReadCounter(session_.handle(), reading.id.data(), pages[input],
                                            &reading.counts[input]);
      }
    } else {
      continue;
    }
    if (status < 0) return status;
    reading.status = status;
    if (status == VESDEV_CRC_ERROR) ++counts_.busErrors;
  }
  return 0;
}

Failure BusRounds::Switch(const Id& id, int channel, bool on, Reading& reading) {
  reading = Reading{};
  reading.id = id;
  const VesdevFamilyInfo info = devices_.Family(id[0]);
  reading.kind = info.kind;
  reading.model = info.name;
  Failure failure = session_.Start(options_.waitSeconds);
  if (!failure.failed() && !setUp_) {
    failure = session_.SetUp();
    setUp_ = !failure.failed();
  }
  if (!failure.failed()) {
    const int result = devices_.VesdevSetSwitch(session_.handle(), id.data(), channel, on ? 1 : 0,
                                                &reading.channels);
    if (result < 0) {
      failure = OperationFailed(
          "switching channel " + std::to_string(channel) + " of " + FormatIdentity(id.data()),
          options_.port, "VesdevSetSwitch", result);
      // Counted here because the failure goes straight to the caller and never passes through the
      // counting in Next.
      Count(result);
    } else {
      reading.status = result;
    }
  }
  session_.End();
  return failure;
}
