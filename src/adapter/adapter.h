// The adapter link: the RQ6204's command and data modes, its baud rate, bus speed and timing
// parameters, resynchronisation with the recorded state, and the end of a pulse. The state the
// adapter is in lives in the shared AdapterState of its port, so that every process that takes
// the port over composes its strings from the same record.
#pragma once

#include <cstdint>

#include "shared/shared_state.h"

constexpr std::int16_t kCommandMode = 2;
constexpr std::int16_t kDataMode = 0;

// Time-out argument of every exchange: the port layer's default regime.
constexpr std::int32_t kDefaultTimeout = -1;

// Operation kinds for the baud choice.
constexpr std::int16_t kSearchOperation = 0;
constexpr std::int16_t kBitOperation = 1;
constexpr std::int16_t kByteOperation = 2;

// Places the mode switch for `wanted` at `out` when the recorded mode differs (after ending a
// pulse in force); returns the number of bytes placed, 0 or 1.
std::int16_t SetMode(std::int16_t port, unsigned char* out, std::int16_t wanted);
std::int16_t TerminatePulse(std::int16_t port);
std::int16_t SetTiming(std::int16_t port, std::int16_t speed);
void AdjustBaud(std::int16_t port, std::int16_t kind);
std::int16_t RQ6204ChangeBaud(std::int16_t port, std::uint8_t code);

std::int16_t RQ6204CheckSync(std::int16_t port);
std::int16_t RQ6204Sync(std::int16_t port);
// method 0: power drop; any other value: break.
std::int16_t RQ6204POR(std::int16_t port, std::int16_t method);
std::int16_t RQ6204TimingByte(std::int16_t port);

// The line rate of a baud code; codes outside the table run at 9600 baud.
std::int32_t BaudRateOfCode(std::uint8_t code);

// Data bytes that go out twice in data mode, the pair answered once.
inline bool IsEscaped(std::uint8_t byte, std::uint8_t revision) {
  return byte == 0xE3 || (revision == 4 && byte == 0xF3);
}

// One exchange: purge, one write of the assembled string and, when it went out, one read of
// exactly `answerCount` answers. `received` is what the read delivered (0 when it failed),
// `waiting` the bytes left in the input queue after it, and `writtenAt` when the write began
// (ExchangeClock). Nothing goes out once the call's session has lost the port.
struct ExchangeResult {
  bool written;
  std::int16_t received;
  std::uint32_t waiting;
  std::int64_t writtenAt;
};
ExchangeResult Exchange(std::int16_t port, unsigned char* string, std::int16_t length,
                        unsigned char* answers, std::int16_t answerCount);

// The bus time slots of the answer to a data byte, to a bit, and to a byte of the search
// accelerator (four bits of three slots each).
constexpr std::int16_t kSlotsOfByte = 8;
constexpr std::int16_t kSlotsOfBit = 1;
constexpr std::int16_t kSlotsOfSearchByte = 12;

// The performance counter, for ExchangeResult::writtenAt and NoFurtherAnswer (0 without one).
std::int64_t ExchangeClock();

// Whether the answers an exchange has read are its own, once the read returned with all it
// asked for: no further answer comes until the last one would surely have come, had a stray
// byte displaced it (answer_delivery.cpp says how late that is). The string was written at
// `writtenAt`; `answeredBytes` is its length up to and with the byte its last answer answers,
// each answer taking `slotsPerAnswer` bus time slots.
bool NoFurtherAnswer(std::int16_t port, std::int64_t writtenAt, std::int16_t answeredBytes,
                     std::int16_t slotsPerAnswer);

// The result of a call whose exchange failed, once the adapter has been resynchronised: -12;
// or -200 when the call's session was lost on the way (its resynchronisation then stopped and
// left the port to the session that has it now).
std::int16_t FailureResult(std::int16_t port);

inline AdapterStateRecord& AdapterOf(std::int16_t port) { return shared.AdapterState[port]; }

// The start of every bus operation: 0 when the session is valid and this process has set its
// port up; otherwise the operation's result, -200 or -1. A call that sends then brings the
// adapter in step (BringInStep).
std::int16_t CheckSessionAndSetup(std::int32_t session);

// For a port whose adapter is out of step (AdapterStateRecord::outOfStep): the
// resynchronisation that brings it back, before anything of the operation goes out. 0 when
// the adapter is in step; else -12, or -200 when the call's session was lost on the way.
std::int16_t BringInStep(std::int16_t port);
