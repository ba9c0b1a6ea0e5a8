// Every global record of the library.
//
// Shared records live in one object in section SHAREDAT, one copy for every process that has
// loaded the library; per-process records are ordinary globals. Nothing else is global but the
// debug log's own records (log/debug_log.h): each function finds its state here on each call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32.h"

constexpr int kPortCount = 16;
constexpr int kProcessRows = 100;

// ---- Shared records -------------------------------------------------------------------------

// The state the adapter on a port is in.
struct AdapterStateRecord {
  std::uint8_t revision;        // chip revision: reset answer AND 0x1C
  std::uint8_t programVoltage;  // reset answer AND 0x20
  std::uint8_t baud;            // baud code 0, 2, 4, 6 = 9600, 19200, 57600, 115200 baud
  std::int16_t speedBits;       // 4 or 8, ORed into command bytes
  std::int16_t speed;           // 0, 1 or 2; the row of LineParameters
  std::int16_t mode;            // 2 command mode, 0 data mode
  std::int16_t level;           // 0 normal, 1 strong pull-up, 3 programming voltage
  std::uint32_t resyncDue;      // tick count after which the next reset resynchronises
  // 1 when the adapter may not be where this record says: a holder left the port without
  // ending its session (killed, or taken over in a call), or a resynchronisation did not end.
  // The next operation resynchronises first.
  std::uint8_t outOfStep;
};

struct LineParameterRow {
  std::uint8_t slew;
  std::uint8_t write1Low;
  std::uint8_t sampleOffset;
  std::uint8_t maxBaudSearch;
  std::uint8_t maxBaudBit;
  std::uint8_t maxBaudByte;
};

struct LineParametersRecord {
  LineParameterRow row[3];  // indexed by AdapterStateRecord::speed
  std::int16_t blockChunk;
  std::uint16_t reservedParameter;
  std::uint8_t maxBaud;
};

struct SessionTableRecord {
  std::uint8_t contended[kPortCount];
  std::int32_t sessionHandle[kPortCount];    // -1: port free
  std::uint32_t sessionExpiry[kPortCount];   // 0: never expires
  std::uint32_t keepAlive[kPortCount];
  std::uint8_t maxSessionType;
  std::int32_t sessionCounter;
  std::int32_t sessionFlags[kPortCount];
};

struct ProcessEntry {
  std::uint8_t inUse;
  std::uint32_t processId;
  HANDLE portHandle[kPortCount];  // valid only inside the row's process; 0: none
  // Who holds the row, told apart from a later process that the system gives the same id: the
  // id in the high half, the process's creation time (milliseconds, low 32 bits) in the low
  // half; 0 while the row is being taken or given back (process_registry.cpp).
  alignas(8) std::uint64_t owner;
};

struct VESTRAL_SHARED_RECORD_ALIGNMENT SharedRecords {
  std::int16_t adapterFound[kPortCount];
  AdapterStateRecord AdapterState[kPortCount];
  LineParametersRecord LineParameters;
  SessionTableRecord SessionTable;
  std::int16_t processCount;
  ProcessEntry ProcessTable[kProcessRows];
};

extern SharedRecords shared;

// ---- Per-process records --------------------------------------------------------------------

// Its address crosses the library boundary (the sibling library's ZNSearchState), so its
// layout is fixed at 18 bytes.
struct PortRecordEntry {
  std::uint8_t romId[8];
  std::uint8_t lastDiscrepancy;  // 0xFF: no walk under way
  std::uint8_t lastFamilyDiscrepancy;
  std::uint8_t lastDevice;
  std::uint8_t unused11;
  std::int16_t primeType;   // 0 none, 1 after the next bit, 2 after the next byte
  std::int16_t primeLevel;  // 0, 1 or 3
  std::uint8_t setupDone;
  std::uint8_t unused17;
};
static_assert(sizeof(PortRecordEntry) == 18, "PortRecord keeps its 18-byte layout");
static_assert(offsetof(PortRecordEntry, lastDiscrepancy) == 8);
static_assert(offsetof(PortRecordEntry, primeType) == 12);
static_assert(offsetof(PortRecordEntry, primeLevel) == 14);
static_assert(offsetof(PortRecordEntry, setupDone) == 16);

struct PortEventsEntry {
  OVERLAPPED writeOverlapped;
  OVERLAPPED readOverlapped;
};

extern PortRecordEntry PortRecord[kPortCount];
extern PortEventsEntry PortEvents[kPortCount];

// Serial handles of a process that got no row in ProcessTable (the table was full when it
// attached). They stay in this process, where no other process looks for handles to take.
extern HANDLE unregisteredPortHandle[kPortCount];

// Delay timer.
extern std::uint64_t timerStart;
extern std::uint64_t countsPerMs;

// Session mutex.
extern HANDLE sessionMutex;
extern std::uint8_t sessionMutexCreated;

// The session this process last validated on each port, and whether a renewal found it gone
// since. A call validates its session once at its start; the exchanges that may outlast the
// keep-alive (a long block, a resynchronisation's break and power drop) renew it as they go,
// and once it is lost the call leaves the port to the session that has it now.
extern std::int32_t callSession[kPortCount];
extern std::uint8_t callSessionLost[kPortCount];

// Sibling-library binding.
extern std::int16_t searchStateBound;
extern FARPROC searchStateFn;
extern HMODULE searchStateLibrary;


// Reset extra check.
extern std::int16_t extraCheck;
extern std::int16_t extraCheckCount;
