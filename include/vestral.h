/** @file vestral.h
 * VESTRAL: driver library for the SK4410R serial-port adapter (RQ6204 chip) and the devices on
 * its Mivel bus. The header a caller compiles against.
 *
 * Every export uses the standard Windows calling convention (the callee removes its arguments)
 * and takes 32-bit arguments. Most results are signed 16-bit codes (VESTRAL_RESULT, sign-extended
 * in the 32-bit return register): VESTRAL_RESULTS below names them, and data results (a bit, a
 * byte, a length, a level) take their place where a call returns data.
 */
#ifndef VESTRAL_H
#define VESTRAL_H

#include <stdint.h>

/** The calling convention of every export: the standard Windows one (the callee removes its
 * arguments) on Windows, the platform's own elsewhere. */
#if defined(_WIN32)
#define VESTRAL_CALL __stdcall
#else
#define VESTRAL_CALL
#endif

#ifndef VESTRAL_EXPORT
/** What the library's own build puts before each export (its symbol visibility); nothing for a
 * caller. */
#define VESTRAL_EXPORT
#endif

/** The type of every result but a session handle: a signed 16-bit value. The library returns it
 * sign-extended through the whole 32-bit return register, so that a caller that declares it a
 * 32-bit integer reads the same value (-200 as -200, not 65336). */
#ifndef VESTRAL_RESULT
#define VESTRAL_RESULT int16_t
#endif

/** The result codes, one row each: ROW(name, value, words), the words being those in which the
 * vestral tool reports the code; the comment above a row says what it means. Each table is
 * also an enumeration of its names. */
#define VESTRAL_RESULTS(ROW)                                                                    \
  /* success (ZNTouchReset: presence; search: a device found) */                              \
  ROW(VESTRAL_SUCCESS, 1, "success")                                                            \
  /* no: no presence, no further device, session not granted, port held elsewhere */          \
  ROW(VESTRAL_NO, 0, "no device")                                                               \
  /* port not set up in this process */                                                       \
  ROW(VESTRAL_PORT_NOT_SET_UP, -1, "port not set up")                                           \
  /* argument not supported, or programming voltage not available */                          \
  ROW(VESTRAL_NOT_SUPPORTED, -3, "not supported")                                               \
  /* ZNBlockIO: the reset found no device */                                                  \
  ROW(VESTRAL_NO_DEVICE_AT_RESET, -7, "no device answered the reset")                           \
  /* block longer than 1024 bytes */                                                          \
  ROW(VESTRAL_BLOCK_TOO_LONG, -8, "block longer than 1024 bytes")                               \
  /* communication failure with the adapter (it has been resynchronised) */                   \
  ROW(VESTRAL_COMMUNICATION_FAILURE, -12, "communication failure with the adapter")             \
  /* unsolicited answer from the adapter */                                                   \
  ROW(VESTRAL_UNSOLICITED_ANSWER, -13, "unsolicited answer from the adapter")                   \
  /* invalid session: the session is not, or no longer, the port's. One that ends during a    \
   * call (it expired and another caller was refused the port) makes the call stop at its     \
   * next exchange or resynchronisation with -200, even after some of it went out: a touch's  \
   * or a reset's exchange, some chunks of a block (see ZNBlockIO). */                        \
  ROW(VESTRAL_INVALID_SESSION, -200, "invalid session")

/** The results of ZNTouchReset that are not codes of every call: the bus state it found. */
#define VESTRAL_RESET_RESULTS(ROW)                                                              \
  ROW(VESTRAL_NO_PRESENCE, 0, "no presence")                                                    \
  ROW(VESTRAL_PRESENCE, 1, "presence")                                                          \
  ROW(VESTRAL_ALARMING_PRESENCE, 2, "alarming presence")                                        \
  ROW(VESTRAL_BUS_SHORTED, 3, "bus shorted")

/** The results of ZNSetup: what it found on the port. */
#define VESTRAL_SETUP_RESULTS(ROW)                                                              \
  ROW(VESTRAL_ADAPTER_FOUND, 1, "adapter found")                                                \
  ROW(VESTRAL_ADAPTER_FOUND_BUS_SHORTED, 2, "adapter found, bus shorted")                       \
  ROW(VESTRAL_NO_ADAPTER, 3, "port not opened or no adapter")

/** @cond */
#define VESTRAL_RESULT_ENUMERATOR(name, value, words) name = (value),
/** @endcond */
/** The codes of VESTRAL_RESULTS by their names: VESTRAL_SUCCESS, ... */
enum VestralResult { VESTRAL_RESULTS(VESTRAL_RESULT_ENUMERATOR) };
/** The results of VESTRAL_RESET_RESULTS by their names: VESTRAL_PRESENCE, ... */
enum VestralResetResult { VESTRAL_RESET_RESULTS(VESTRAL_RESULT_ENUMERATOR) };
/** The results of VESTRAL_SETUP_RESULTS by their names: VESTRAL_ADAPTER_FOUND, ... */
enum VestralSetupResult { VESTRAL_SETUP_RESULTS(VESTRAL_RESULT_ENUMERATOR) };
#undef VESTRAL_RESULT_ENUMERATOR

/** The baud codes of the adapter and of the line record, one row each: ROW(code, rate), the
 * rate in bits per second. */
#define VESTRAL_BAUD_CODES(ROW)                                                                 \
  ROW(0, 9600)                                                                                  \
  ROW(2, 19200)                                                                                 \
  ROW(4, 57600)                                                                                 \
  ROW(6, 115200)

#ifdef __cplusplus
extern "C" {
#endif

/** @{ */
/** Serial-port family. Ports are 0 to 15; port n is the device "COMn". */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL OpenCOM(int32_t port, int32_t baud);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL SetupCOM(int32_t port, int32_t baud);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL CloseCOM(int32_t port);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL FreeCOM(int32_t port);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL WriteCOM(int32_t port, int32_t timeout, int32_t length,
                                                    unsigned char* data);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ReadCOM(int32_t port, int32_t timeout, int32_t length,
                                                   unsigned char* buffer, uint32_t* waiting);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL FlushCOM(int32_t port);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL BreakCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL PowerCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL RTSCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL DSRHigh(int32_t port);
/** @} */

/** @{ */
/** Sessions. The session handle carries the port in bits 0-3; it is never 0 or -1. flags may
 * be null; bit 0: the session never expires; bit 1: ZNEndSession closes the serial port. */
VESTRAL_EXPORT int32_t VESTRAL_CALL ZNExtendedStartSession(int32_t port, int32_t type,
                                                           int32_t* flags);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNValidSession(int32_t session);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNEndSession(int32_t session);
/** @} */

/** The record of ZNLine: the line parameters shared by every port and process (32 bytes; the
 * 16-bit values are little-endian). Speed rows: timing codes sent to the adapter, then the
 * highest baud code (0, 2, 4, 6 = 9600, 19200, 57600, 115200 baud) for a search, a bit touch,
 * and a byte touch or block at that speed (VESTRAL_BAUD_CODES). */
typedef struct VestralLineRecord {
  char adapterName[7]; /**< "RQ6204" with its NUL */
  uint8_t direction;   /**< not 0: read the library's values into the record; 0: write them */
  struct {
    uint8_t slew, write1Low, sampleOffset, maxBaudSearch, maxBaudBit, maxBaudByte;
  } row[3];            /**< bus speeds 0, 1, 2 */
  uint8_t maxBaud;     /**< cap on every baud code chosen */
  uint8_t unused27;    /**< not used */
  int16_t blockChunk;  /**< adapter bytes per chunk of a block transfer */
  uint16_t reservedParameter; /**< the reserved parameter of the line parameters */
} VestralLineRecord;

/** The record of ZNGetAdapterSpec: a caller's buffer of at least 89 bytes will do; nothing past
 * offset 88 is written. */
typedef struct VestralAdapterRecord {
  int16_t capability0;    /**< 1 */
  int16_t capability2;    /**< 1 */
  int16_t programVoltage; /**< 1 when the adapter supplies programming voltage */
  int16_t capability6;    /**< 1 */
  int16_t capability8;    /**< 0 */
  uint8_t unused10[54];   /**< not written */
  char description[25];   /**< NUL-terminated */
} VestralAdapterRecord;

/** The version text and its NUL fit in this many bytes. */
#define VESTRAL_VERSION_LENGTH 55

/** @{ */
/** Adapter set-up and configuration. ZNSetup: 1 adapter found, 2 found but the bus is shorted,
 * 3 no port or no adapter. ZNMivelCom: operation 1 reads the bus speed, 0 sets it (0 normal,
 * 1 overdrive, 2 normal with the third timing row). Null records give -3. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNSetup(int32_t session);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNClose(int32_t session);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNPortSetup(int32_t session);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNMivelCom(int32_t session, int32_t operation,
                                                      int32_t speed);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNLine(int32_t session, VestralLineRecord* record);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNGetAdapterSpec(int32_t session,
                                                            VestralAdapterRecord* record);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNGetVersion(char* buffer);
/** @} */

/** @{ */
/** Reset and touch. ZNTouchReset: 0 no device, 1 presence, 2 alarming presence, 3 bus shorted.
 * ZNTouchBit: the bit seen on the bus (any non-zero send writes a 1). ZNTouchByte: the byte
 * seen on the bus, 0 to 255. A -12 or -200 may come after the touch went out on the bus. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNTouchReset(int32_t session);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNTouchBit(int32_t session, int32_t send);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNTouchByte(int32_t session, int32_t send);
/** @} */

/** Bus power. level: 0 normal, 1 strong pull-up, 3 programming voltage. readOnly not 0 only
 * reports the level; primeType 0 changes it now, 1 after the next ZNTouchBit, 2 after the next
 * ZNTouchByte of this process on the port. Result: the level, or a negative code. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNMivelLevel(int32_t session, int32_t readOnly,
                                                        int32_t level, int32_t primeType);
/** One programming pulse of fixed length that ends by itself: 1 delivered. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNProgramPulse(int32_t session);

/** @{ */
/** Block transfer: every byte of the buffer goes out in a byte time slot and is replaced by the
 * byte seen on the bus. ZNBlockIO resets the bus first (-7 when nothing answered the reset);
 * ZNBlockStream does not. Result: the length, at most 1024 (-8 above), or a negative code; -3
 * for a null buffer with a length above 0. After -12 or -200 the chunks already exchanged have
 * their answers in the buffer and the last one's bytes may be partly overwritten; the rest of
 * the buffer is untouched. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNBlockIO(int32_t session, unsigned char* buffer,
                                                     int32_t length);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNBlockStream(int32_t session, unsigned char* buffer,
                                                         int32_t length);
/** @} */

/** The search-state buffer of the search exports. The library hands it to its sibling
 * VESFIL.DLL, which keeps in it the search position of the walk between calls (and leaves a
 * null pointer alone). A caller reads the identity found last from it. Zero it before its first
 * use: a buffer that VESFIL.DLL has never saved into is not taken as a position. Without
 * VESFIL.DLL the position is kept per process and port, and the buffer is not touched. */
typedef struct VestralSearchState {
  uint8_t romId[8];              /**< identity found last: family code first, CRC last */
  uint8_t lastDiscrepancy;       /**< 0xFF: no walk under way; else the bit number (from 1) of
                                    the last branch taken at 0 */
  uint8_t lastFamilyDiscrepancy; /**< the same within the family code, 0 for none */
  uint8_t lastDevice;            /**< 1: the walk has found its last device */
  uint8_t check;                 /**< written by VESFIL.DLL with the mark */
  uint8_t mark[4];               /**< "VSS1" once saved into */
} VestralSearchState;

/** @{ */
/** Device search, one identity per call in the walk's order. ZNFirst and ZNNext: every device;
 * ZNFirstAlarm and ZNNextAlarm: alarming devices. ZNSearch: first (1 starts a new walk),
 * doReset (not 0 resets the bus first) and the command byte as given. Result: 1 a device found,
 * 0 no further device (the next call starts again), or a negative code. */
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNFirst(int32_t session, void* state);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNNext(int32_t session, void* state);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNFirstAlarm(int32_t session, void* state);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNNextAlarm(int32_t session, void* state);
VESTRAL_EXPORT VESTRAL_RESULT VESTRAL_CALL ZNSearch(int32_t session, void* state, int32_t first,
                                                    int32_t doReset, int32_t command);
/** @} */

/** Every export, one X(name) each, in the order of their ordinals (src/exports/VESTRAL.def): for
 * a caller that loads the library at run time and looks each export up by its name. */
#define VESTRAL_EXPORTS(X)  \
  X(BreakCOM)               \
  X(CloseCOM)               \
  X(DSRHigh)                \
  X(FlushCOM)               \
  X(FreeCOM)                \
  X(OpenCOM)                \
  X(PowerCOM)               \
  X(RTSCOM)                 \
  X(ReadCOM)                \
  X(SetupCOM)               \
  X(WriteCOM)               \
  X(ZNBlockIO)              \
  X(ZNBlockStream)          \
  X(ZNClose)                \
  X(ZNEndSession)           \
  X(ZNExtendedStartSession) \
  X(ZNFirst)                \
  X(ZNFirstAlarm)           \
  X(ZNGetAdapterSpec)       \
  X(ZNGetVersion)           \
  X(ZNLine)                 \
  X(ZNMivelCom)             \
  X(ZNMivelLevel)           \
  X(ZNNext)                 \
  X(ZNNextAlarm)            \
  X(ZNPortSetup)            \
  X(ZNProgramPulse)         \
  X(ZNSearch)               \
  X(ZNSetup)                \
  X(ZNTouchBit)             \
  X(ZNTouchByte)            \
  X(ZNTouchReset)           \
  X(ZNValidSession)

#ifdef __cplusplus
}
#endif

#endif /* VESTRAL_H */
