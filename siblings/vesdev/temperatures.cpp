// Temperature sensors: one conversion for all the sensors of a call, then each scratchpad read
// by its identity; and their resolution.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "device_bus.h"
#include "device_clock.h"
#include "device_exports.h"

namespace {

constexpr std::uint8_t kSkipSelection = 0xCC;
constexpr std::uint8_t kConvert = 0x44;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kCopyScratchpad = 0x48;
constexpr std::uint8_t kReadSupply = 0xB4;
// Conversion times at 9 to 12 bits, rounded up, and the longest (also family 0x10's).
constexpr std::uint32_t kConversionMs[4] = {94, 188, 375, 750};
constexpr std::uint32_t kLongestConversionMs = 750;
// The poll gives up at 1.5 times the longest conversion, and pauses between its slots.
constexpr std::uint64_t kPollLimitMs = kLongestConversionMs * 3 / 2;
constexpr std::uint32_t kPollPauseMs = 5;
// A copy to EEPROM takes up to 10 ms; the pull-up stays a little longer.
constexpr std::uint32_t kCopyMs = 11;
// The power-on value, 85.0 degrees: 0x0550 in sixteenths, 0x00AA in family 0x10's halves.
constexpr std::int16_t kPowerOnSixteenths = 0x0550;
constexpr std::int16_t kPowerOnHalves = 0x00AA;
// Not a status that leaves the library: the record still waits for its reading.
constexpr std::int32_t kPending = -1;

bool IsSensor(std::uint8_t family) {
  VesdevFamilyInfo info;
  return FamilyOf(family, info) != nullptr && info.kind == VESDEV_KIND_TEMPERATURE;
}

bool HasResolution(std::uint8_t family) { return family == 0x22 || family == 0x28; }

std::uint32_t ConversionMs(const VesdevTemperature& sensor) {
  if (!HasResolution(sensor.id[0]) || sensor.resolution < 9 || sensor.resolution > 12) {
    return kLongestConversionMs;
  }
  return kConversionMs[sensor.resolution - 9];
}

void Fail(VesdevTemperature& sensor, std::int32_t status, int busResult = 0) {
  sensor.status = status;
  sensor.busResult = status == VESDEV_BUS_ERROR ? busResult : 0;
  // What was learnt of it may no longer hold: asked again next time.
  sensor.power = VESDEV_POWER_UNKNOWN;
  sensor.resolution = 0;
}

// One scratchpad read: 1 read and CRC-correct, 0 CRC failure, kNoDevice for a sensor that did
// not answer (nothing answered the reset, or all ones), or a bus failure's negative code.
int ReadScratchpadOnce(const DeviceBus& bus, Identity id, std::uint8_t* scratchpad) {
  Bytes bytes = DeviceBus::Select(id);
  bytes.push_back(kReadScratchpad);
  bytes.resize(bytes.size() + 9, 0xFF);
  const int result = bus.Block(bytes);
  if (result < 0) return result;
  std::memcpy(scratchpad, bytes.data() + 10, 9);
  const bool ones =
      std::all_of(scratchpad, scratchpad + 9, [](std::uint8_t b) { return b == 0xFF; });
  if (ones) return kNoDevice;
  // All zeros has a CRC of 0 as well: a bus held low, not a reading.
  const bool zeros = std::all_of(scratchpad, scratchpad + 9, [](std::uint8_t b) { return b == 0; });
  return !zeros && VesdevCrc8(scratchpad, 9) == 0 ? 1 : 0;
}

// The scratchpad read, once more after a failed CRC (or a sensor that did not answer).
int ReadScratchpad(const DeviceBus& bus, Identity id, std::uint8_t* scratchpad) {
  int result = ReadScratchpadOnce(bus, id, scratchpad);
  if (result == 0 || result == kNoDevice) result = ReadScratchpadOnce(bus, id, scratchpad);
  return result;
}

// Degrees from the scratchpad; `powerOn` tells the power-on value.
double Celsius(std::uint8_t family, const std::uint8_t* scratchpad, int resolution, bool& powerOn) {
  const auto raw = static_cast<std::int16_t>(scratchpad[0] | scratchpad[1] << 8);
  if (family == 0x10) {
    powerOn = raw == kPowerOnHalves;
    const int remain = scratchpad[6];
    const int perDegree = scratchpad[7];
    if (perDegree == 0 || remain > perDegree) return raw / 2.0;
    // The read value without its half degree, less a quarter, plus what the counts add.
    return std::floor(raw / 2.0) - 0.25 + static_cast<double>(perDegree - remain) / perDegree;
  }
  // Bits below the resolution are undefined.
  const int undefined = (1 << (12 - resolution)) - 1;
  const auto value = static_cast<std::int16_t>(raw & ~undefined);
  powerOn = value == kPowerOnSixteenths;
  return value / 16.0;
}

int ResolutionOf(std::uint8_t family, const std::uint8_t* scratchpad) {
  return HasResolution(family) ? ((scratchpad[4] >> 5) & 3) + 9 : 9;
}

// The supply of one sensor (0x55 and its identity) or of every device on the bus (0xCC, where
// one powered by the bus answers 0): VESDEV_POWER_BUS or _SUPPLY, or a negative code.
int ReadSupply(const DeviceBus& bus, Identity id) {
  Bytes bytes = id != nullptr ? DeviceBus::Select(id) : Bytes{kSkipSelection};
  bytes.push_back(kReadSupply);
  int result = bus.Block(bytes);
  if (result < 0) return result;
  result = bus.ReadBit();
  if (result < 0) return result;
  return result == 0 ? VESDEV_POWER_BUS : VESDEV_POWER_SUPPLY;
}

// Read slots until the conversion is done: 1 done, 0 not within the limit, or a negative code.
int Poll(const DeviceBus& bus, std::uint64_t began) {
  for (;;) {
    const int bit = bus.ReadBit();
    if (bit != 0) return bit;
    if (NowMilliseconds() - began > kPollLimitMs) return 0;
    SleepMilliseconds(kPollPauseMs);
  }
}

// One conversion for the sensors of `which`. Their power is asked where it is not known; a
// sensor whose asking fails gets its status. Result: 1 converted and seen done, 0 converted
// but not seen done, kNoDevice, or a bus failure's negative code.
int Convert(const DeviceBus& bus, VesdevTemperature* sensors, std::vector<std::size_t>& which) {
  for (std::size_t i : which) {
    VesdevTemperature& sensor = sensors[i];
    if (sensor.power == VESDEV_POWER_BUS || sensor.power == VESDEV_POWER_SUPPLY) continue;
    const int power = ReadSupply(bus, sensor.id);
    if (power == kNoDevice || Fatal(power)) return power;
    if (power < 0) {
      Fail(sensor, VESDEV_BUS_ERROR, power);
      continue;
    }
    sensor.power = power;
  }
  std::erase_if(which, [&](std::size_t i) { return sensors[i].status != kPending; });
  if (which.empty()) return 1;

  const bool alone = which.size() == 1;
  bool pullUp = false;
  bool poll = false;
  std::uint32_t longest = 0;
  for (std::size_t i : which) {
    pullUp = pullUp || sensors[i].power == VESDEV_POWER_BUS;
    poll = poll || sensors[i].power == VESDEV_POWER_SUPPLY;
    longest = std::max(longest, ConversionMs(sensors[i]));
  }
  // Every device on the bus converts: one powered by the bus that is not among the sensors
  // needs the pull-up all the same.
  if (!pullUp && !alone) {
    const int power = ReadSupply(bus, nullptr);
    if (power < 0) return power;
    pullUp = power == VESDEV_POWER_BUS;
  }
  Bytes bytes = alone ? DeviceBus::Select(sensors[which[0]].id) : Bytes{kSkipSelection};
  const std::uint64_t began = NowMilliseconds();
  if (!pullUp) bytes.push_back(kConvert);
  int result = bus.Block(bytes);
  if (result < 0) return result;
  if (pullUp) {
    result = bus.PoweredByte(kConvert, longest + 1);
    if (result < 0) return result;
    if (!poll) return 1;
  }
  return Poll(bus, began);
}

// Reads the sensors of `which` after a conversion (`converted`: made, and `done`: seen to
// complete). Sensors that show their power-on value after a completed conversion go to
// `again` with their status still pending. A fatal failure's code is returned.
int ReadAll(const DeviceBus& bus, VesdevTemperature* sensors, const std::vector<std::size_t>& which,
            bool converted, bool done, std::vector<std::size_t>* again) {
  for (std::size_t i : which) {
    VesdevTemperature& sensor = sensors[i];
    const int result = ReadScratchpad(bus, sensor.id, sensor.scratchpad);
    if (Fatal(result)) return result;
    if (result == kNoDevice) {
      Fail(sensor, VESDEV_ABSENT);
      continue;
    }
    if (result < 0) {
      Fail(sensor, VESDEV_BUS_ERROR, result);
      continue;
    }
    if (result == 0) {
      Fail(sensor, VESDEV_CRC_ERROR);
      continue;
    }
    sensor.resolution = ResolutionOf(sensor.id[0], sensor.scratchpad);
    bool powerOn = false;
    sensor.celsius = Celsius(sensor.id[0], sensor.scratchpad, sensor.resolution, powerOn);
    if (converted && !done) {
      sensor.status = VESDEV_NOT_CONVERTED;
    } else if (powerOn && (!converted || again == nullptr)) {
      // Without a conversion it is no reading; after a second one it is.
      sensor.status = converted ? VESDEV_OK : VESDEV_NOT_CONVERTED;
    } else if (powerOn) {
      again->push_back(i);
    } else {
      sensor.status = VESDEV_OK;
    }
  }
  return 0;
}

std::int32_t FailAll(VesdevTemperature* sensors, std::int32_t count, int result) {
  const std::int32_t status = result == VESDEV_BUS_SHORTED ? VESDEV_SHORTED : VESDEV_BUS_ERROR;
  for (std::int32_t i = 0; i < count; ++i) {
    if (sensors[i].status == kPending) Fail(sensors[i], status, result);
  }
  return result;
}

}  // namespace

static_assert(sizeof(VesdevTemperature) == 48);

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevReadTemperatures(std::int32_t session,
                                                                         VesdevTemperature* sensors,
                                                                         std::int32_t count,
                                                                         std::int32_t flags) {
  if (count < 0 || (count > 0 && sensors == nullptr)) return VESDEV_BAD_ARGUMENT;
  for (std::int32_t i = 0; i < count; ++i) {
    if (!IdentityValid(sensors[i].id)) return VESDEV_BAD_ARGUMENT;
  }
  if (count == 0) return 0;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};

  std::vector<std::size_t> which;
  for (std::int32_t i = 0; i < count; ++i) {
    VesdevTemperature& sensor = sensors[i];
    sensor.celsius = 0;
    sensor.busResult = 0;
    std::memset(sensor.scratchpad, 0, sizeof sensor.scratchpad);
    sensor.status = IsSensor(sensor.id[0]) ? kPending : VESDEV_NOT_SUPPORTED;
    if (sensor.status == kPending) which.push_back(static_cast<std::size_t>(i));
  }
  const bool convert = (flags & VESDEV_NO_CONVERSION) == 0;
  int done = 0;
  if (convert && !which.empty()) {
    done = Convert(bus, sensors, which);
    if (done == kNoDevice) {
      for (std::size_t i : which) Fail(sensors[i], VESDEV_ABSENT);
      which.clear();
    } else if (done < 0) {
      return FailAll(sensors, count, done);
    }
  }
  std::vector<std::size_t> again;
  int result = ReadAll(bus, sensors, which, convert, done == 1, &again);
  if (result < 0) return FailAll(sensors, count, result);
  if (!again.empty()) {
    // A power-on value after a conversion: the sensor may have come since, or lost its power
    // during the conversion (a supply of its own no longer there). Once more, alone, asked.
    for (std::size_t i : again) sensors[i].power = VESDEV_POWER_UNKNOWN;
    done = Convert(bus, sensors, again);
    if (done == kNoDevice) {
      for (std::size_t i : again) Fail(sensors[i], VESDEV_ABSENT);
      again.clear();
    } else if (done < 0) {
      return FailAll(sensors, count, done);
    }
    result = ReadAll(bus, sensors, again, true, done == 1, nullptr);
    if (result < 0) return FailAll(sensors, count, result);
  }
  std::int32_t read = 0;
  for (std::int32_t i = 0; i < count; ++i) read += sensors[i].status == VESDEV_OK ? 1 : 0;
  return read;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevSetResolution(std::int32_t session,
                                                                      const std::uint8_t* id,
                                                                      std::int32_t bits) {
  if (!IdentityValid(id) || bits < 9 || bits > 12) return VESDEV_BAD_ARGUMENT;
  if (!HasResolution(id[0])) return VESDEV_NOT_SUPPORTED;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};

  std::uint8_t scratchpad[9];
  const auto status = [](int result) {
    return result == kNoDevice ? VESDEV_ABSENT : result == 0 ? VESDEV_CRC_ERROR : result;
  };
  int result = ReadScratchpad(bus, id, scratchpad);
  if (result != 1) return status(result);
  const auto configuration = static_cast<std::uint8_t>((bits - 9) << 5 | 0x1F);
  Bytes bytes = DeviceBus::Select(id);
  bytes.insert(bytes.end(), {kWriteScratchpad, scratchpad[2], scratchpad[3], configuration});
  result = bus.Block(bytes);
  if (result < 0) return status(result);
  std::uint8_t written[9];
  result = ReadScratchpad(bus, id, written);
  if (result != 1) return status(result);
  if (written[2] != scratchpad[2] || written[3] != scratchpad[3] ||
      (written[4] & 0x60) != (configuration & 0x60)) {
    return VESDEV_VERIFY_FAILED;
  }
  bytes = DeviceBus::Select(id);
  result = bus.Block(bytes);
  if (result < 0) return status(result);
  result = bus.PoweredByte(kCopyScratchpad, kCopyMs);
  return result < 0 ? result : VESDEV_OK;
}
