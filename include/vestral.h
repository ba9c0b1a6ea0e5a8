/* VESTRAL: driver library for the SK4410R serial-port adapter (RQ6204 chip) and the devices on
 * its Mivel bus. The header a caller compiles against.
 *
 * Every export uses the standard Windows calling convention (the callee removes its arguments)
 * and takes 32-bit arguments. Most results are signed 16-bit codes:
 *
 *     1     success (ZNTouchReset: presence; search: a device found)
 *     0     no: no presence, no further device, session not granted, port held elsewhere
 *     2, 3  ZNTouchReset: alarming presence, bus shorted; ZNSetup: bus shorted, no adapter
 *    -1     port not set up in this process
 *    -3     argument not supported, or programming voltage not available
 *    -7     ZNBlockIO: the reset found no device
 *    -8     block longer than 1024 bytes
 *   -12     communication failure with the adapter (it has been resynchronised)
 *   -13     unsolicited answer from the adapter
 *  -200     invalid session
 */
#ifndef VESTRAL_H
#define VESTRAL_H

#include <stdint.h>

#if defined(_WIN32)
#define VESTRAL_CALL __stdcall
#else
#define VESTRAL_CALL
#endif

#ifndef VESTRAL_EXPORT
#define VESTRAL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Serial-port family. Ports are 0 to 15; port n is the device "COMn". */
VESTRAL_EXPORT int16_t VESTRAL_CALL OpenCOM(int32_t port, int32_t baud);
VESTRAL_EXPORT int16_t VESTRAL_CALL SetupCOM(int32_t port, int32_t baud);
VESTRAL_EXPORT int16_t VESTRAL_CALL CloseCOM(int32_t port);
VESTRAL_EXPORT int16_t VESTRAL_CALL FreeCOM(int32_t port);
VESTRAL_EXPORT int16_t VESTRAL_CALL WriteCOM(int32_t port, int32_t timeout, int32_t length,
                                             unsigned char* data);
VESTRAL_EXPORT int16_t VESTRAL_CALL ReadCOM(int32_t port, int32_t timeout, int32_t length,
                                            unsigned char* buffer, uint32_t* waiting);
VESTRAL_EXPORT int16_t VESTRAL_CALL FlushCOM(int32_t port);
VESTRAL_EXPORT int16_t VESTRAL_CALL BreakCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT int16_t VESTRAL_CALL PowerCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT int16_t VESTRAL_CALL RTSCOM(int32_t port, int32_t ms);
VESTRAL_EXPORT int16_t VESTRAL_CALL DSRHigh(int32_t port);

/* Sessions. The session handle carries the port in bits 0-3; it is never 0 or -1. flags may
 * be null; bit 0: the session never expires; bit 1: ZNEndSession closes the serial port. */
VESTRAL_EXPORT int32_t VESTRAL_CALL ZNExtendedStartSession(int32_t port, int32_t type,
                                                           int32_t* flags);
VESTRAL_EXPORT int16_t VESTRAL_CALL ZNValidSession(int32_t session);
VESTRAL_EXPORT int16_t VESTRAL_CALL ZNEndSession(int32_t session);

/* Adapter set-up. */
VESTRAL_EXPORT int16_t VESTRAL_CALL ZNPortSetup(int32_t session);

/* Bus power. level: 0 normal, 1 strong pull-up, 3 programming voltage. readOnly not 0 only
 * reports the level; primeType 0 changes it now, 1 after the next ZNTouchBit, 2 after the next
 * ZNTouchByte of this process on the port. Result: the level, or a negative code. */
VESTRAL_EXPORT int16_t VESTRAL_CALL ZNMivelLevel(int32_t session, int32_t readOnly, int32_t level,
                                                 int32_t primeType);
/* One programming pulse of fixed length that ends by itself: 1 delivered. */
VESTRAL_EXPORT int16_t VESTRAL_CALL ZNProgramPulse(int32_t session);

#ifdef __cplusplus
}
#endif

#endif /* VESTRAL_H */
