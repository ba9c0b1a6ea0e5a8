/*
 * Gives the library's global state its storage and starting values. The shared object is
 * constant-initialised, so no constructor runs at load that could reset what other processes have
 * stored in it. The per-process records start afresh in each process. A port number from 0 to 15
 * indexes the per-port arrays of both kinds.
 */
#include "shared/shared_state.h"

namespace {

// Every entry of a shared array carries its value explicitly: a shared variable without an
// initial value would silently become per-process data.
constexpr AdapterStateRecord kAdapterStateInitial = {
    .revision = 0,
    .programVoltage = 0,
    .baud = 0,
    .speedBits = 0,
    .speed = 0,
    .mode = 2,
    .level = 0,
    .resyncDue = 0,
    .outOfStep = 0,
};

}  // namespace

// sessionHandle has to start at -1: with 0 there, ZNValidSession(0) would match port 0, find no
// expiry and return 1. processCount 0 makes the registry's scans, which run from row 1 up to it,
// visit nothing until the first row is claimed.
VESTRAL_SHARED_SECTION constinit SharedRecords shared = {
    .adapterFound = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    .AdapterState = {kAdapterStateInitial, kAdapterStateInitial, kAdapterStateInitial,
                     kAdapterStateInitial, kAdapterStateInitial, kAdapterStateInitial,
                     kAdapterStateInitial, kAdapterStateInitial, kAdapterStateInitial,
                     kAdapterStateInitial, kAdapterStateInitial, kAdapterStateInitial,
                     kAdapterStateInitial, kAdapterStateInitial, kAdapterStateInitial,
                     kAdapterStateInitial},
    .LineParameters =
        {
            .row = {{0x06, 0x04, 0x0A, 0x00, 0x00, 0x00},
                    {0x00, 0x00, 0x00, 0x04, 0x06, 0x06},
                    {0x0A, 0x08, 0x0E, 0x00, 0x00, 0x00}},
            .blockChunk = 16,
            .reservedParameter = 2,
            .maxBaud = 6,
        },
    .SessionTable =
        {
            .contended = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            .sessionHandle = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
            .sessionExpiry = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            .keepAlive = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            .maxSessionType = 15,
            .sessionCounter = 1,
            .sessionFlags = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        },
    .processCount = 0,
    .ProcessTable = {},
};

namespace {

// Zero-filling would not do here, since lastDiscrepancy needs 0xFF to say that no walk is under
// way.
constexpr PortRecordEntry kPortRecordInitial = {
    .romId = {0, 0, 0, 0, 0, 0, 0, 0},
    .lastDiscrepancy = 0xFF,
    .lastFamilyDiscrepancy = 0,
    .lastDevice = 0,
    .unused11 = 0,
    .primeType = 0,
    .primeLevel = 0,
    .setupDone = 0,
    .unused17 = 0,
};

}  // namespace

PortRecordEntry PortRecord[kPortCount] = {
    kPortRecordInitial, kPortRecordInitial, kPortRecordInitial, kPortRecordInitial,
    kPortRecordInitial, kPortRecordInitial, kPortRecordInitial, kPortRecordInitial,
    kPortRecordInitial, kPortRecordInitial, kPortRecordInitial, kPortRecordInitial,
    kPortRecordInitial, kPortRecordInitial, kPortRecordInitial, kPortRecordInitial};
PortEventsEntry PortEvents[kPortCount] = {};
// PortHandleSlot refers callers here for a row outside 1 to 99.
HANDLE unregisteredPortHandle[kPortCount] = {};

std::uint64_t timerStart = 0;
std::uint64_t countsPerMs = 0;

HANDLE sessionMutex = nullptr;
std::uint8_t sessionMutexCreated = 0;

// 0 means that no session has been validated on the port yet; RenewCallSession then returns true
// without checking anything.
std::int32_t callSession[kPortCount] = {};
// Set when a renewal fails and cleared by the next successful validation on the port; callSession
// keeps the lost handle meanwhile.
std::uint8_t callSessionLost[kPortCount] = {};

std::int16_t searchStateBound = 0;
FARPROC searchStateFn = nullptr;
HMODULE searchStateLibrary = nullptr;


std::int16_t extraCheck = 0;
std::int16_t extraCheckCount = 0;
