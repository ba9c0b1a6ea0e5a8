// The device search: one identity per call, by a walk of the tree of identity bits from bit 0
// upwards that the adapter's search accelerator resolves in one exchange. The position lives in
// this process's PortRecord of the port and goes to and from the caller's state buffer.
#include "bus/search.h"

#include <array>
#include <cstring>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

constexpr std::uint8_t kNoWalk = 0xFF;
constexpr std::uint8_t kRejectingDiscrepancy = 63;
constexpr int kSearchDataBytes = 16;
constexpr std::int16_t kAnswerBytes = 1 + kSearchDataBytes;  // the command's echo, then data

// Each entry is its index after eight CRC shifts. 0x8C is the polynomial with its bits reversed,
// to suit shifting towards the low bit. Entry 1 runs 8C, 46, 23, 9D, C2, 61, BC, 5E and so holds
// 0x5E.
constexpr std::array<std::uint8_t, 256> MakeCrcTable() {
  std::array<std::uint8_t, 256> table{};
  for (int value = 0; value < 256; ++value) {
    auto crc = static_cast<std::uint8_t>(value);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint8_t>((crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
    table[value] = crc;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kCrcTable = MakeCrcTable();

void SearchLine(std::int32_t session, std::int16_t doReset, std::int16_t command,
                const PortRecordEntry& record, std::int16_t result) {
  DebugPrint("__VESLINK_%04X_Search>> reset %d, cmd %02X, ld %d, lf %d, last %d\n",
             static_cast<unsigned>(session), doReset,
             static_cast<unsigned>(std::int32_t{command}), record.lastDiscrepancy,
             record.lastFamilyDiscrepancy, record.lastDevice);
  // Without a find in this search, romId still holds an earlier identity, so it is not printed.
  if (result != 1) return;
  DebugPrint("  found device: ");
  for (const std::uint8_t byte : record.romId) DebugPrint("%02X ", byte);
  DebugPrint("\n");
}

std::int16_t Search(std::int32_t session, void* state, std::int16_t first, std::int16_t doReset,
                    std::int16_t command) {
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  PortRecordEntry& record = PortRecord[port];

  LoadSearchState(session, state);
  const bool walkEnded = record.lastDevice != 0;
  if (first == 1 || walkEnded) {
    record.lastDiscrepancy = kNoWalk;
    record.lastFamilyDiscrepancy = 0;
    record.lastDevice = 0;
    SaveSearchState(session, state);
  }
  // The end of a walk sends nothing: an adapter left out of step is resynchronised only before
  // a search goes out.
  if (walkEnded && first == 0) return VESTRAL_NO;
  if (const std::int16_t failed = BringInStep(port)) return failed;

  AdjustBaud(port, kSearchOperation);
  if (doReset != 0) {
    const auto reset = static_cast<std::int16_t>(ZNTouchReset(session));
    if (reset == VESTRAL_NO_PRESENCE || reset == VESTRAL_BUS_SHORTED) return VESTRAL_NO;
    if (reset < 0) return reset;
  }

  // [to data] command [to command] accelerator on [to data] search data [to command]
  // accelerator off. Sent without the escape doubling.
  unsigned char string[kSearchDataBytes + 7];
  std::int16_t length = SetMode(port, string, kDataMode);
  const std::int16_t commandAt = length;
  string[length++] = static_cast<unsigned char>(command & 0xFF);
  length += SetMode(port, string + length, kCommandMode);
  string[length++] = static_cast<unsigned char>(adapter.speedBits | 0xB1);
  length += SetMode(port, string + length, kDataMode);
  record.lastFamilyDiscrepancy = 0;
  std::uint8_t discrepancy = kNoWalk;
  const std::uint8_t previous = record.lastDiscrepancy;

  std::uint8_t* searchData = string + length;
  std::memset(searchData, 0, kSearchDataBytes);
  if (previous != kNoWalk) {
    // Branch bits: the identity found last below the last discrepancy, the 1 branch at it.
    for (int n = 0; n < 64; ++n) {
      std::int16_t branch = 0;
      if (n + 1 < previous) branch = BitAccess(1, 0, static_cast<std::int16_t>(n), record.romId);
      if (n + 1 == previous) branch = 1;
      BitAccess(0, branch, static_cast<std::int16_t>(2 * n + 1), searchData);
    }
  }
  length += kSearchDataBytes;
  // The last search byte is the last one answered: the two after it are not.
  const std::int16_t answeredBytes = length;
  length += SetMode(port, string + length, kCommandMode);
  string[length++] = static_cast<unsigned char>(adapter.speedBits | 0xA1);

  unsigned char answers[kAnswerBytes] = {};
  const ExchangeResult exchange = Exchange(port, string, length, answers, kAnswerBytes);
  // A first answer that is not the command's echo, or a byte still coming after the answers,
  // means they are not the ones they seem to be: a stray byte before them has moved them all
  // by one.
  if (exchange.written && exchange.received == kAnswerBytes && exchange.waiting == 0 &&
      answers[0] == string[commandAt] &&
      NoFurtherAnswer(port, exchange.writtenAt, answeredBytes, kSlotsOfSearchByte)) {
    std::uint8_t* returned = answers + 1;
    std::uint8_t identity[8] = {};
    for (int n = 0; n < 64; ++n) {
      const std::int16_t bit = BitAccess(1, 0, static_cast<std::int16_t>(2 * n + 1), returned);
      BitAccess(0, bit, static_cast<std::int16_t>(n), identity);
      if (BitAccess(1, 0, static_cast<std::int16_t>(2 * n), returned) == 1 && bit == 0) {
        discrepancy = static_cast<std::uint8_t>(n + 1);
        if (n < 8) record.lastFamilyDiscrepancy = static_cast<std::uint8_t>(n + 1);
      }
    }
    // The running CRC belongs to this search alone, so that searches on other ports of the
    // process, on other threads, cannot disturb it.
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : identity) crc = CRC8Update(crc, byte);

    if (crc == 0 && previous != kRejectingDiscrepancy && identity[0] != 0) {
      if (discrepancy == previous || discrepancy == kNoWalk) record.lastDevice = 1;
      std::memcpy(record.romId, identity, sizeof identity);
      record.lastDiscrepancy = discrepancy;
      result = VESTRAL_SUCCESS;
    } else {
      record.lastDiscrepancy = 0;
      record.lastDevice = 0;
      record.lastFamilyDiscrepancy = 0;
      result = VESTRAL_NO;
    }
  } else {
    if (logLevel >= 1) {
      DebugPrint("**VESLINK_%04X_Search>> Problem communicating with adapter\n",
                 static_cast<unsigned>(session));
    }
    RQ6204Sync(port);
    result = FailureResult(port);
  }

  SaveSearchState(session, state);
  if (logLevel >= 2) SearchLine(session, doReset, command, record, result);
  return result;
}

}  // namespace

std::int16_t BitAccess(std::int16_t operation, std::int16_t value, std::int16_t index,
                       std::uint8_t* bits) {
  std::uint8_t& byte = bits[index / 8];
  const auto mask = static_cast<std::uint8_t>(1u << (index % 8));
  if (operation != 0) return (byte & mask) != 0 ? 1 : 0;
  byte = static_cast<std::uint8_t>(value != 0 ? byte | mask : byte & ~mask);
  return 1;
}

std::uint8_t CRC8Update(std::uint8_t crc, std::uint8_t byte) { return kCrcTable[crc ^ byte]; }

VESTRAL_RESULT VESTRAL_CALL ZNFirst(std::int32_t session, void* state) {
  return Search(session, state, 1, 1, 0xF0);
}
VESTRAL_RESULT VESTRAL_CALL ZNNext(std::int32_t session, void* state) {
  return Search(session, state, 0, 1, 0xF0);
}
VESTRAL_RESULT VESTRAL_CALL ZNFirstAlarm(std::int32_t session, void* state) {
  return Search(session, state, 1, 1, 0xEC);
}
VESTRAL_RESULT VESTRAL_CALL ZNNextAlarm(std::int32_t session, void* state) {
  return Search(session, state, 0, 1, 0xEC);
}
VESTRAL_RESULT VESTRAL_CALL ZNSearch(std::int32_t session, void* state, std::int32_t first,
                                     std::int32_t doReset, std::int32_t command) {
  return Search(session, state, static_cast<std::int16_t>(first),
                static_cast<std::int16_t>(doReset), static_cast<std::int16_t>(command));
}
