// The classic record layout, field by field, and the UTF-16 texts in it.
// Internal to the event log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirlot::eventlog::record {

// Byte offsets inside the 56-byte header.
inline constexpr std::size_t kLength = 0;
inline constexpr std::size_t kSignature = 4;
inline constexpr std::size_t kRecordNumber = 8;
inline constexpr std::size_t kTimeGenerated = 12;
inline constexpr std::size_t kTimeWritten = 16;
inline constexpr std::size_t kEventId = 20;
inline constexpr std::size_t kEventType = 24;
inline constexpr std::size_t kNumStrings = 26;
inline constexpr std::size_t kEventCategory = 28;
inline constexpr std::size_t kStringOffset = 36;
inline constexpr std::size_t kUserSidLength = 40;
inline constexpr std::size_t kUserSidOffset = 44;
inline constexpr std::size_t kDataLength = 48;
inline constexpr std::size_t kDataOffset = 52;

/// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string ToUtf16(std::string_view text);
/// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string ToUtf8(std::u16string_view text);

/// The parts of one whole record the reader needs.
struct View {
  uint32_t length;
  uint32_t time_generated;
  uint16_t event_type;
  std::u16string_view source;   // points into the record
  std::optional<std::u16string_view> first_string;
};

/// Reads the record at the start of `bytes` (at least its length long, as the
/// store hands out whole records); none when its fields point outside it.
std::optional<View> Parse(std::span<const uint8_t> bytes);

}  // namespace mirlot::eventlog::record
