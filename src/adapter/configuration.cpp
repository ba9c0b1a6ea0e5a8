// What callers read and set of the adapter through their own records: the line parameters,
// the adapter's description, and the version text.
#include <cstddef>
#include <cstring>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

// With its terminator the name fills bytes 0 to 6 of the line record, right up to the direction
// byte at 7.
constexpr char kAdapterName[] = "RQ6204";
// The code below addresses both records by byte offset, so these checks tie the offsets to the
// declared structures. The 89 is the description's offset 64 plus the longer text, 24 characters
// and a terminator.
static_assert(sizeof(VestralLineRecord) == 32);
static_assert(offsetof(VestralLineRecord, blockChunk) == 28);
static_assert(sizeof(VestralAdapterRecord) >= 89);
static_assert(offsetof(VestralAdapterRecord, description) == 64);

// Offsets in the callers' line-parameter record.
constexpr int kDirectionOffset = 7;
// Three rows of six bytes take up 8 to 25, which puts the highest baud code at 26. Byte 27 is
// neither read nor written.
constexpr int kRowsOffset = 8;
constexpr int kMaxBaudOffset = 26;
constexpr int kBlockChunkOffset = 28;
constexpr int kReservedParameterOffset = 30;

// Offsets in the callers' adapter record.
constexpr int kProgramVoltageWordOffset = 4;
constexpr int kDescriptionOffset = 64;
constexpr char kDescriptionWithProgramVoltage[] = "SK4410R-M31, , com";
constexpr char kDescriptionWithout[] = "SK4410R-M47, PB2290, com";

constexpr char kVersionText[] = "SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL) RevX ProgX";
static_assert(sizeof kVersionText == 55);
// The adapter part is the last 11 of the text's 54 characters, so it starts at index 43, with the
// revision digit at 47 and the program digit at 53. A change to the end of the text must keep
// these three in step.
constexpr std::size_t kAdapterPartLength = sizeof " RevX ProgX" - 1;
constexpr std::size_t kRevisionDigitAt = sizeof kVersionText - 1 - 7;
constexpr std::size_t kProgramDigitAt = sizeof kVersionText - 2;

// The records' 16-bit values are little-endian whatever the machine.
void PutWord(unsigned char* at, std::uint16_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFF);
  at[1] = static_cast<unsigned char>(value >> 8);
}
std::uint16_t GetWord(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

void ReadLineParameters(unsigned char* record) {
  const LineParametersRecord& line = shared.LineParameters;
  for (int speed = 0; speed < 3; ++speed) {
    const LineParameterRow& row = line.row[speed];
    unsigned char* out = record + kRowsOffset + 6 * speed;
    out[0] = row.slew;
    out[1] = row.write1Low;
    out[2] = row.sampleOffset;
    out[3] = row.maxBaudSearch;
    out[4] = row.maxBaudBit;
    out[5] = row.maxBaudByte;
  }
  record[kMaxBaudOffset] = line.maxBaud;
  PutWord(record + kBlockChunkOffset, static_cast<std::uint16_t>(line.blockChunk));
  PutWord(record + kReservedParameterOffset, line.reservedParameter);
}

// Taken as they stand: the block transfer bounds the chunk size where it stages a chunk.
void WriteLineParameters(const unsigned char* record) {
  LineParametersRecord& line = shared.LineParameters;
  for (int speed = 0; speed < 3; ++speed) {
    LineParameterRow& row = line.row[speed];
    const unsigned char* in = record + kRowsOffset + 6 * speed;
    row.slew = in[0];
    row.write1Low = in[1];
    row.sampleOffset = in[2];
    row.maxBaudSearch = in[3];
    row.maxBaudBit = in[4];
    row.maxBaudByte = in[5];
  }
  line.maxBaud = record[kMaxBaudOffset];
  // The cast brings back a negative size: 0xFFFF becomes -1. A block transfer with a limit of zero
  // or less still advances, one buffer byte per chunk, because it stages a byte before it tests
  // the limit.
  line.blockChunk = static_cast<std::int16_t>(GetWord(record + kBlockChunkOffset));
  line.reservedParameter = GetWord(record + kReservedParameterOffset);
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNLine(std::int32_t session, VestralLineRecord* callerRecord) {
  auto* record = reinterpret_cast<unsigned char*>(callerRecord);
  // The name is tested before the session.
  if (record == nullptr) return VESTRAL_NOT_SUPPORTED;
  if (std::strcmp(reinterpret_cast<const char*>(record), kAdapterName) != 0) {
    return VESTRAL_NOT_SUPPORTED;
  }
  // Not a bus operation: its results are 1, -3, -1 and -200 alone, so an adapter left out of
  // step is not resynchronised here. A write resets and resynchronises the adapter anyway.
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  if (record[kDirectionOffset] != 0) {
    ReadLineParameters(record);
    return VESTRAL_SUCCESS;
  }
  WriteLineParameters(record);
  if (logLevel >= 2) DebugPrint("__VESLINK_%08X_ZNLine>> \n", static_cast<unsigned>(session));
  // The new timing codes reach this port's adapter at once; other ports take the new values
  // at their next timing string, baud choice or block chunk.
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  RQ6204POR(port, 1);
  RQ6204Sync(port);
  return VESTRAL_SUCCESS;
}

VESTRAL_RESULT VESTRAL_CALL ZNGetAdapterSpec(std::int32_t session,
                                             VestralAdapterRecord* callerRecord) {
  auto* record = reinterpret_cast<unsigned char*>(callerRecord);
  if (record == nullptr) return VESTRAL_NOT_SUPPORTED;
  if (ZNPortSetup(session) != VESTRAL_SUCCESS) return VESTRAL_PORT_NOT_SET_UP;
  const bool programVoltage = AdapterOf(static_cast<std::int16_t>(session & 0x0F)).programVoltage != 0;
  PutWord(record + 0, 1);
  PutWord(record + 2, 1);
  PutWord(record + kProgramVoltageWordOffset, programVoltage ? 1 : 0);
  PutWord(record + 6, 1);
  PutWord(record + 8, 0);
  if (programVoltage) {
    std::memcpy(record + kDescriptionOffset, kDescriptionWithProgramVoltage,
                sizeof kDescriptionWithProgramVoltage);
  } else {
    std::memcpy(record + kDescriptionOffset, kDescriptionWithout, sizeof kDescriptionWithout);
  }
  return VESTRAL_SUCCESS;
}

VESTRAL_RESULT VESTRAL_CALL ZNGetVersion(char* buffer) {
  if (buffer == nullptr) return VESTRAL_NOT_SUPPORTED;
  char text[sizeof kVersionText];
  std::memcpy(text, kVersionText, sizeof kVersionText);
  int seen = -1;
  for (int port = 0; port < kPortCount && seen < 0; ++port) {
    if (shared.AdapterState[port].revision != 0) seen = port;
  }
  if (seen < 0) {
    text[sizeof kVersionText - 1 - kAdapterPartLength] = '\0';
  } else {
    const AdapterStateRecord& adapter = shared.AdapterState[seen];
    text[kRevisionDigitAt] = static_cast<char>('0' + (adapter.revision >> 2));
    text[kProgramDigitAt] = static_cast<char>('0' + (adapter.programVoltage >> 5));
  }
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return VESTRAL_SUCCESS;
}
