/*
 * Converts text between UTF-8 and UTF-16 and turns event records to and from little-endian bytes
 * in the classic layout. EncodeRecord builds the header, the names, the message and a trailing
 * copy of the length. Parse checks one record's length and text bounds and returns views into it
 * for EventLog's reader.
 */
#include "eventlog/record.h"

#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "eventlog/eventlog.h"

namespace mirlot::eventlog {
namespace {

uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void AppendUtf16z(std::vector<uint8_t>& b, std::u16string_view s) {
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}
void PadTo4(std::vector<uint8_t>& b) { b.resize((b.size() + 3) / 4 * 4); }

// The zero-terminated UTF-16 text at `at`, which must end inside `bytes`.
std::optional<std::u16string_view> TextAt(std::span<const uint8_t> bytes, std::size_t at) {
  static_assert(alignof(char16_t) <= 2);
  // A char16_t view needs an even offset; the scan then steps 2 bytes at a time to a zero unit,
  // and text with no terminator inside bytes gives none.
  if (at % 2 != 0) return std::nullopt;
  for (std::size_t i = at; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      return std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data() + at), (i - at) / 2);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace record {

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the number of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three; any other lead gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    // ok is false when the sequence would run past the end of s.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below kMin[1]), values past 0x10FFFF, and
    // surrogates. !ok is tested first, so kMin is never indexed with -1. Only the lead byte is
    // replaced and skipped, so the bytes after it are looked at again: a cut E2 82 at the end
    // gives two U+FFFD.
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate joins a following low one; either half on its own becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::optional<View> Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < platform::eventlog::kRecordHeaderSize) return std::nullopt;
  const uint8_t* h = bytes.data();
  const uint32_t length = Get32(h + kLength);
  // The length must cover the header and lie within bytes; texts are then looked up only within
  // the first length bytes.
  if (length < platform::eventlog::kRecordHeaderSize || length > bytes.size()) return std::nullopt;
  const auto rec = bytes.first(length);
  const auto source = TextAt(rec, platform::eventlog::kRecordHeaderSize);
  if (!source) return std::nullopt;
  View v{length, Get32(h + kTimeGenerated), Get16(h + kEventType), *source, std::nullopt};
  // A string offset that is odd or has no terminator in the record leaves first_string empty
  // rather than failing the record.
  if (Get16(h + kNumStrings) > 0) v.first_string = TextAt(rec, Get32(h + kStringOffset));
  return v;
}

}  // namespace record

std::vector<uint8_t> EncodeRecord(const NewEvent& event, std::string_view computer) {
  using namespace record;
  const std::u16string source = ToUtf16(event.source);
  const std::u16string host = ToUtf16(computer);
  std::u16string message = ToUtf16(event.message);

  // The header starts zeroed, so the record number, category, SID length and data length stay 0.
  std::vector<uint8_t> b(platform::eventlog::kRecordHeaderSize);
  AppendUtf16z(b, source);
  AppendUtf16z(b, host);
  PadTo4(b);
  const std::size_t strings = b.size();
  // Header, names, the message's terminator, padding and the trailing length
  // stay below the reader's buffer; the message is cut to fit.
  const std::size_t room = (kReadBufferSize - strings - 2 - 3 - 4 - 4) / 2;
  if (message.size() > room) {
    std::size_t cut = room;
    if (cut > 0 && message[cut - 1] >= 0xD800 && message[cut - 1] <= 0xDBFF) --cut;  // keep pairs whole
    message.resize(cut);
  }
  AppendUtf16z(b, message);
  // The data offset points just past the message's terminator; the data length stays 0.
  const std::size_t data = b.size();
  PadTo4(b);
  // Space for the record's length, repeated at its end.
  b.resize(b.size() + 4);
  const auto length = static_cast<uint32_t>(b.size());

  const auto secs = [](std::chrono::system_clock::time_point t) {
    // Seconds since the epoch, cut to 32 bits.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  Put32(b, kLength, length);
  Put32(b, kSignature, platform::eventlog::kRecordSignature);
  Put32(b, kTimeGenerated, secs(event.time));
  Put32(b, kTimeWritten, secs(std::chrono::system_clock::now()));
  Put32(b, kEventId, 1);
  Put16(b, kEventType, event.type);
  Put16(b, kNumStrings, 1);
  Put32(b, kStringOffset, static_cast<uint32_t>(strings));
  // The SID offset points at the strings while the SID length stays 0, so the record carries no
  // SID.
  Put32(b, kUserSidOffset, static_cast<uint32_t>(strings));
  Put32(b, kDataOffset, static_cast<uint32_t>(data));
  Put32(b, length - 4, length);
  return b;
}

}  // namespace mirlot::eventlog
