// The device search's pieces that are worth naming on their own.
#pragma once

#include <cstdint>

// With operation not 0, returns bit `index` of `bits` (least significant bit of byte 0 first);
// with operation 0, sets that bit when value is not 0, clears it otherwise, and returns 1.
std::int16_t BitAccess(std::int16_t operation, std::int16_t value, std::int16_t index,
                       std::uint8_t* bits);

// One table step of the identity CRC (x^8 + x^5 + x^4 + 1, least significant bit first).
std::uint8_t CRC8Update(std::uint8_t crc, std::uint8_t byte);

// The exchange of the search position with the caller's state buffer through the sibling
// library; 0 when it is not there.
std::int32_t LoadSearchState(std::int32_t session, void* state);
std::int32_t SaveSearchState(std::int32_t session, void* state);
std::int16_t BindSearchState();
