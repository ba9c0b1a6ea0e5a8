/** @file vesdev.h
 * VESDEV: the device layer of VESTRAL. Temperature sensors, memories, switches and counters on a
 * Mivel bus, read and written through the bus exports of VESTRAL (vestral.h), so that a caller does
 * not have to speak the devices' protocols itself. The header a caller compiles against.
 *
 * The library is VESDEV.DLL beside VESTRAL.DLL on Windows, libvesdev.so beside libvestral.so
 * on Linux. It uses the VESTRAL that the process has already loaded, else the one in its own
 * folder; it never looks for VESTRAL anywhere else (not in the current directory, not on a
 * search path). Load VESTRAL from that same folder for the sessions you hand to it.
 *
 * Every export uses the calling convention of vestral.h (the standard Windows convention on
 * Windows) and plain C types. Buffers belong to the caller and come with their lengths; the
 * library keeps no pointer after a call returns. Calls on different sessions may run on
 * different threads at once.
 *
 * A call takes a session handle of VESTRAL (ZNExtendedStartSession) on a port that the caller
 * has set up (ZNSetup). It uses that session for its whole run and neither ends it nor closes
 * the port. Identities are the 8 bytes of the bus: family code first, CRC last, as the search
 * state of vestral.h holds them.
 *
 * Results. A negative result is a failure of the call as a whole: a result code of VESTRAL's
 * bus exports (VESTRAL_RESULTS: -1 port not set up, -12 communication failure, ...) from
 * the bus call that failed, or one of the VESDEV_ codes below. Otherwise the call went through
 * and each device has a status of its own (VESDEV_OK, VESDEV_CRC_ERROR, ...).
 */
#ifndef VESDEV_H
#define VESDEV_H

#include <stddef.h>
#include <stdint.h>

#include "vestral.h"

/** The calling convention of every export: VESTRAL's (vestral.h). */
#define VESDEV_CALL VESTRAL_CALL

#ifndef VESDEV_EXPORT
/** What the library's own build puts before each export (its symbol visibility); nothing for a
 * caller. */
#define VESDEV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The status of one device, one row each: ROW(name, value, key, words). The key is the status
 * as JSON and metrics name it ("crc_error"), the words as a line for a person says it ("crc
 * error"); the vestral tool uses both as they stand, the Python package the words. The comment
 * above a row says what it means. The table is also an enumeration of its names, VesdevStatus. */
#define VESDEV_STATUSES(ROW)                                                                  \
  /* read (or written) and checked */                                                         \
  ROW(VESDEV_OK, 0, "ok", "ok")                                                               \
  /* the answer failed its check (CRC, complement), also when read again */                   \
  ROW(VESDEV_CRC_ERROR, 1, "crc_error", "crc error")                                          \
  /* a temperature sensor holds no reading: its power-on value (85.0 degrees) when no         \
     conversion was seen to complete, or a conversion that did not end in time; celsius is    \
     what it holds */                                                                         \
  ROW(VESDEV_NOT_CONVERTED, 2, "not_converted", "not converted")                              \
  /* the device did not answer */                                                             \
  ROW(VESDEV_ABSENT, 3, "absent", "absent")                                                   \
  /* a bus call failed; busResult holds its result */                                         \
  ROW(VESDEV_BUS_ERROR, 4, "bus_error", "bus error")                                          \
  /* what was written did not read back as written, or two reads of a memory did not agree */ \
  ROW(VESDEV_VERIFY_FAILED, 5, "verify_failed", "verify failed")                              \
  /* the device's family has no such function */                                              \
  ROW(VESDEV_NOT_SUPPORTED, 6, "not_supported", "not supported")                              \
  /* the bus is shorted: nothing on it can answer */                                          \
  ROW(VESDEV_SHORTED, 7, "shorted", "shorted")

/** The results of a call beside VESTRAL's codes, one row each: ROW(name, value, words), the words
 * being those in which the vestral tool and the Python package report the result. The table is
 * also an enumeration of its names, VesdevResult. */
#define VESDEV_RESULTS(ROW)                                                                \
  /* a null buffer, a length or address out of range, an identity whose CRC does not hold, \
     ... */                                                                                \
  ROW(VESDEV_BAD_ARGUMENT, -300, "bad argument")                                           \
  /* VESTRAL could not be loaded from beside this library */                               \
  ROW(VESDEV_NO_LIBRARY, -301, "VESTRAL cannot be loaded from beside the device library")  \
  /* the bus is shorted (a reset found it so) */                                           \
  ROW(VESDEV_BUS_SHORTED, -302, "the bus is shorted")

/** @cond */
#define VESDEV_STATUS_ENUMERATOR(name, value, key, words) name = (value),
/** @endcond */
/** The statuses of VESDEV_STATUSES by their names: VESDEV_OK, VESDEV_CRC_ERROR, ... */
enum VesdevStatus { VESDEV_STATUSES(VESDEV_STATUS_ENUMERATOR) };
#undef VESDEV_STATUS_ENUMERATOR
/** @cond */
#define VESDEV_RESULT_ENUMERATOR(name, value, words) name = (value),
/** @endcond */
/** The results of VESDEV_RESULTS by their names: VESDEV_BAD_ARGUMENT, ... */
enum VesdevResult { VESDEV_RESULTS(VESDEV_RESULT_ENUMERATOR) };
#undef VESDEV_RESULT_ENUMERATOR

/* --- The families: what a device is, from its family code. --- */

/** A family this library does not know. */
#define VESDEV_KIND_UNKNOWN 0
/** A temperature sensor: VesdevReadTemperatures. */
#define VESDEV_KIND_TEMPERATURE 1
/** A memory: VesdevReadMemory, VesdevWriteMemory. */
#define VESDEV_KIND_MEMORY 2
/** An addressable switch: VesdevReadSwitch, VesdevSetSwitch, VesdevSampleSwitch. */
#define VESDEV_KIND_SWITCH 3
/** A memory with pulse counters: VesdevReadCounter. */
#define VESDEV_KIND_COUNTER 4

/** What the library knows of a family (64 bytes). */
typedef struct VesdevFamilyInfo {
  int32_t family;      /**< the family code, 0 to 255 */
  int32_t kind;        /**< VESDEV_KIND_ */
  int32_t memoryBytes; /**< a memory's size in bytes; 0 for other kinds */
  int32_t pageBytes;   /**< a memory's page size in bytes; 0 for other kinds */
  char name[48];       /**< e.g. "temperature sensor, 9 to 12 bits"; NUL-terminated, ASCII;
                            empty for a family this library does not know */
} VesdevFamilyInfo;

/** Fills `info` for a family code (0 to 255). 1: a family this library knows; 0: one it does
 * not (kind VESDEV_KIND_UNKNOWN, empty name); VESDEV_BAD_ARGUMENT for a null `info` or a code
 * out of range. Needs no session and no bus. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevFamily(int32_t family, VesdevFamilyInfo* info);
/** The table of known families, in order of their codes: fills `info` with entry `index` (from
 * 0) and gives 1, or 0 past the last entry. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevFamilyAt(int32_t index, VesdevFamilyInfo* info);

/* --- Temperature sensors: families 0x10, 0x22 and 0x28. --- */

/** A sensor's power is not known: the library asks the sensor. */
#define VESDEV_POWER_UNKNOWN 0
/** A sensor powered from the bus itself. */
#define VESDEV_POWER_BUS 1
/** A sensor powered by a supply of its own. */
#define VESDEV_POWER_SUPPLY 2

/** A flag of VesdevReadTemperatures: start no conversion, read what the sensors hold (a
 * power-on value is then VESDEV_NOT_CONVERTED). */
#define VESDEV_NO_CONVERSION 1

/** One sensor's record (48 bytes). Fill id, and set resolution and power to 0 the first time; keep
 * the record for the next call, so that what the library has learnt (power, resolution) saves it
 * asking again. */
typedef struct VesdevTemperature {
  uint8_t id[8];         /**< in: the sensor's identity */
  double celsius;        /**< out: degrees Celsius, with VESDEV_OK (and VESDEV_NOT_CONVERTED) */
  int32_t status;        /**< out: VESDEV_OK, ... */
  int32_t busResult;     /**< out: with VESDEV_BUS_ERROR, VESTRAL's result of the call that
                              failed; else 0 */
  int32_t resolution;    /**< in/out: the resolution in bits, 9 to 12 (family 0x10: 9, with its
                              finer value from the count bytes); 0: not known */
  int32_t power;         /**< in/out: VESDEV_POWER_ */
  uint8_t scratchpad[9]; /**< out: the 9 bytes read last, CRC last; zeros when none were read */
  uint8_t reserved[7];   /**< set to 0 */
} VesdevTemperature;

/** Reads `count` sensors with one conversion for all of them: the sensor alone when there is
 * one (0x55 and its identity), else every device on the bus (0xCC). When any device that
 * converts is powered from the bus (the library asks the bus, 0xB4), the bus is held at strong
 * pull-up from the end of the conversion command for the longest conversion time of the
 * sensors (93.75, 187.5, 375, 750 ms at 9 to 12 bits, 750 ms when not known); when all have a
 * supply, the library polls until the conversion is done (at most 1.5 times the longest
 * time). Then each sensor's scratchpad is read by its identity and checked by its CRC, read
 * once more after a CRC failure.
 *
 * A sensor that shows its power-on value (85.0 degrees) after a conversion that completed is
 * converted once more on its own (its power asked again, in case it lost its supply) and read
 * again: the value stands when it shows it again. A record whose family is not a temperature
 * sensor's gets VESDEV_NOT_SUPPORTED and costs no bus traffic.
 *
 * Result: the number of records with VESDEV_OK; or a negative code when the call as a whole
 * failed (a bad argument, or a bus failure before any sensor could be read, e.g. -12 during
 * the conversion); then every record's status is VESDEV_BUS_ERROR, with busResult, unless the
 * argument was bad (records untouched). A shorted bus fails the call with VESDEV_BUS_SHORTED,
 * and each record not read by then is VESDEV_SHORTED. A count of 0 does nothing and gives 0. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevReadTemperatures(int32_t session,
                                                         VesdevTemperature* sensors, int32_t count,
                                                         int32_t flags);

/** Sets a sensor's resolution (9 to 12 bits, families 0x22 and 0x28): reads its scratchpad,
 * writes the configuration byte with its alarm bytes unchanged (0x4E), reads it back, and
 * copies it to the sensor's EEPROM (0x48) with the strong pull-up for 10 ms. Result: the
 * sensor's status (VESDEV_OK; VESDEV_NOT_SUPPORTED for family 0x10 and other families;
 * VESDEV_VERIFY_FAILED when it did not read back; ...), or a negative code. The resolution
 * itself is read with VesdevReadTemperatures. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevSetResolution(int32_t session, const uint8_t* id,
                                                      int32_t bits);

/* --- Memories: families 0x2D (128 bytes, 4 pages of 32) and 0x23 (512 bytes, 16 pages). --- */

/** Reads `length` bytes from `address` into `buffer`. The device's presence is checked first (a
 * search for its identity alone), and the memory is read twice: the two reads must agree (a
 * third read settles a difference). Result: the device's status (VESDEV_OK, VESDEV_ABSENT,
 * VESDEV_VERIFY_FAILED, VESDEV_NOT_SUPPORTED for a device that is not a memory), or a negative
 * code. address + length must lie within the memory; a length of 0 reads nothing. The buffer
 * is written only with VESDEV_OK. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevReadMemory(int32_t session, const uint8_t* id,
                                                   int32_t address, uint8_t* buffer,
                                                   int32_t length);

/** Writes `length` bytes from `data` at `address`, through the device's scratchpad as the
 * device takes it: family 0x2D copies only whole 8-byte rows (a row the range does not cover
 * whole is read first, its other bytes kept, and written whole from its start), family 0x23
 * up to a 32-byte page at a time. Each part is written (0x0F), read back and compared (0xAA;
 * written once more when it differs), copied to the memory (0x55) with the strong pull-up for
 * 10 ms, and the copy's confirmation read. The write stops at the first part whose scratchpad
 * does not read back as written or whose copy is not confirmed; last, all the rows written
 * are read back and compared. Result: the device's status (VESDEV_OK, VESDEV_ABSENT,
 * VESDEV_VERIFY_FAILED, VESDEV_NOT_SUPPORTED), or a negative code (VESDEV_BUS_SHORTED, ...).
 * After a failure the rows before the failed one may have been written:
 * VesdevWriteMemoryReport tells which. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevWriteMemory(int32_t session, const uint8_t* id,
                                                    int32_t address, const uint8_t* data,
                                                    int32_t length);

/* Where a write stopped (VesdevWriteReport.stopped). */
/** It went through, or failed before any part was written (VESDEV_VERIFY_FAILED: the reads of
 * a row that the write keeps did not agree). */
#define VESDEV_STOPPED_NOWHERE 0
/** A part did not read back from the scratchpad as written, twice: it was not copied. */
#define VESDEV_STOPPED_SCRATCHPAD 1
/** The memory did not confirm a copy: it refused it, or lacked the power for it. */
#define VESDEV_STOPPED_COPY 2
/** Every copy was confirmed, and the memory did not read back as written (write-protected, or
 * worn out). */
#define VESDEV_STOPPED_MEMORY 3

/** What a write did, for a message that says it (48 bytes). */
typedef struct VesdevWriteReport {
  int32_t stopped;      /**< VESDEV_STOPPED_ */
  int32_t verified;     /**< the bytes from `address` on, in order, that read back as written:
                             `length` with VESDEV_OK */
  int32_t at;           /**< with VESDEV_VERIFY_FAILED, the address of the first byte that did
                             not read back as it should (a byte of a row that the write kept
                             may come before `address`); else -1 */
  int32_t count;        /**< the bytes of expected and found, from `at` on: 0 to 16 */
  uint8_t expected[16]; /**< what the memory should hold there */
  uint8_t found[16];    /**< what it read back */
} VesdevWriteReport;

/** VesdevWriteMemory, and what it did in `report` (which may be null). */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevWriteMemoryReport(int32_t session, const uint8_t* id,
                                                          int32_t address, const uint8_t* data,
                                                          int32_t length,
                                                          VesdevWriteReport* report);

/* --- Switches: families 0x3A (two channels) and 0x29 (eight channels). --- */

/** A switch's state (16 bytes). A channel is on when its output conducts: its output latch is
 * 0 and it pulls its pin low. A channel that is off leaves its pin to what is wired to it (a
 * load may hold it low). */
typedef struct VesdevSwitch {
  int32_t channels;       /**< 2 (family 0x3A) or 8 (0x29) */
  uint8_t pins;           /**< bit n: the level of channel n's pin, 1 high */
  uint8_t latches;        /**< bit n: channel n's output latch, 0 conducting (on), 1 off */
  uint8_t on;             /**< bit n: channel n is on (its latch bit is 0) */
  uint8_t activity;       /**< 0x29: bit n: channel n's pin changed its level since the activity
                               latches were last reset; 0x3A: 0 */
  uint8_t searchMask;     /**< 0x29: the conditional search's channel mask; 0x3A: 0 */
  uint8_t searchPolarity; /**< 0x29: the conditional search's polarities; 0x3A: 0 */
  uint8_t status;         /**< 0x29: the control and status register; 0x3A: 0 */
  uint8_t reserved[5];    /**< 0 */
} VesdevSwitch;

/** Reads a switch's state into `state`: 0x3A by a PIO access read (0xF5: a byte whose high
 * nibble is the complement of the low one, the pin and latch of channel 0 in bits 0 and 1, of
 * channel 1 in bits 2 and 3); 0x29 by its registers from 0x88 (0xF0: pins, output latches,
 * activity latches, conditional search mask and polarity, status; CRC16 last). An answer that
 * fails its check is read once more. Result: the device's status (VESDEV_OK, VESDEV_ABSENT,
 * VESDEV_CRC_ERROR, VESDEV_NOT_SUPPORTED for a device that is not a switch), or a negative code.
 * `state` is written only with VESDEV_OK. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevReadSwitch(int32_t session, const uint8_t* id,
                                                   VesdevSwitch* state);

/** Turns channel `channel` (from 0) of a switch on (`on` 1: its output conducts) or off (0),
 * the other channels as they are: reads the latches, writes them by a PIO access write (0x5A,
 * the byte and its complement), which the switch confirms with 0xAA and its new pins, then
 * reads the state back. The write took when the latches read back as written and a channel
 * turned on pulls its pin low; otherwise VESDEV_VERIFY_FAILED. Result: the device's status, or
 * a negative code; `state` (may be null) gets the state read back with VESDEV_OK and
 * VESDEV_VERIFY_FAILED. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevSetSwitch(int32_t session, const uint8_t* id,
                                                  int32_t channel, int32_t on, VesdevSwitch* state);

/** Samples a switch's pins `count` times (1 to 1024), one byte each into `pins` (bit n:
 * channel n's pin): 0x3A by PIO access reads, each byte checked by its complement; 0x29 by a
 * channel-access read (0xF5), a byte a sample and a CRC16 after every 32, which is checked
 * (the samples past `count` in the last 32 are read and dropped). A run that fails its check
 * is read once more. Result: the device's status, or a negative code; `pins` is written only
 * with VESDEV_OK. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevSampleSwitch(int32_t session, const uint8_t* id,
                                                     uint8_t* pins, int32_t count);

/** Resets the activity latches of a switch of family 0x29 (0xC3, confirmed by 0xAA). Result:
 * the device's status (VESDEV_VERIFY_FAILED when it did not confirm; VESDEV_NOT_SUPPORTED for
 * other families), or a negative code. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevResetActivity(int32_t session, const uint8_t* id);

/* --- Counters: family 0x1D, 512 bytes of RAM in 16 pages of 32, a counter a page. --- */

/** The page whose counter counts the pulses on the device's input A. */
#define VESDEV_COUNTER_PAGE_A 14
/** The page whose counter counts the pulses on the device's input B. */
#define VESDEV_COUNTER_PAGE_B 15

/** Reads the 32-bit counter of page `page` (0 to 15; 14 and 15 count the pulses on the inputs)
 * by a read memory with counter (0xA5 from the page's last byte: that byte, the counter, four
 * zero bytes and a CRC16 over the command and all it answered). The answer is checked by its
 * CRC16 and its zero bytes, and read once more when it fails. Result: the device's status
 * (VESDEV_OK, VESDEV_ABSENT, VESDEV_CRC_ERROR, VESDEV_NOT_SUPPORTED), or a negative code;
 * `count` is written only with VESDEV_OK. */
VESDEV_EXPORT int32_t VESDEV_CALL VesdevReadCounter(int32_t session, const uint8_t* id,
                                                    int32_t page, uint32_t* count);

/** Every export of this library, one X(name) each, in the order of their ordinals (VESDEV.def):
 * for a caller that loads the library at run time and looks each export up by its name. */
#define VESDEV_EXPORTS(X)    \
  X(VesdevFamily)            \
  X(VesdevFamilyAt)          \
  X(VesdevReadMemory)        \
  X(VesdevReadTemperatures)  \
  X(VesdevSetResolution)     \
  X(VesdevWriteMemory)       \
  X(VesdevWriteMemoryReport) \
  X(VesdevReadCounter)       \
  X(VesdevReadSwitch)        \
  X(VesdevResetActivity)     \
  X(VesdevSampleSwitch)      \
  X(VesdevSetSwitch)

/** The CRC of the bus's identities and of the devices' data: x^8 + x^5 + x^4 + 1, least
 * significant bit first, from 0. Over a whole identity (or a scratchpad with its CRC) it is 0. */
static inline uint8_t VesdevCrc8(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  size_t i;
  int bit;
  for (i = 0; i < length; ++i) {
    crc ^= data[i];
    for (bit = 0; bit < 8; ++bit) {
      crc = (uint8_t)((crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
  }
  return crc;
}

/** The CRC16 of the switches' and counters' answers: x^16 + x^15 + x^2 + 1, least significant
 * bit first, from `crc` (0 at the start of a run). The devices send its complement, least
 * significant byte first. */
static inline uint16_t VesdevCrc16(const uint8_t* data, size_t length, uint16_t crc) {
  size_t i;
  int bit;
  for (i = 0; i < length; ++i) {
    crc ^= data[i];
    for (bit = 0; bit < 8; ++bit) {
      crc = (uint16_t)((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
  }
  return crc;
}

#ifdef __cplusplus
}
#endif

#endif /* VESDEV_H */
