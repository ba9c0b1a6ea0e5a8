/*
 * Renders trace entries as text and keeps them in the order they were added. Entries come in
 * through Add, which may discard the oldest ones to stay within the limit. The extracting methods
 * and Format scan only what is still held, so bytes discarded earlier are missing from their
 * results. FormatTraceEntry builds a line from the time, a part that depends on the kind, and the
 * note.
 */
#include "trace.h"

#include <cstdio>

namespace sim {

const char* ReceptionName(Reception reception) {
  switch (reception) {
    case Reception::kCommand:
      return "command";
    case Reception::kData:
      return "data";
    case Reception::kTiming:
      return "timing";
    case Reception::kGarbage:
      return "garbage";
    case Reception::kUnpowered:
      return "unpowered";
    case Reception::kAbsent:
      return "absent";
  }
  // A value outside the enumerators still gives a printable string, as FormatTraceEntry passes the
  // result to %s.
  return "?";
}

static std::string Millis(Micros micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

std::string FormatTraceEntry(const TraceEntry& e) {
  char head[32];
  // The fixed width lines up the entries: 1250 microseconds prints as 1.250 padded to twelve
  // columns.
  std::snprintf(head, sizeof head, "%12.3f ms  ", static_cast<double>(e.time) / 1000.0);
  std::string line = head;
  char text[96];
  switch (e.kind) {
    case TraceKind::kByte:
      std::snprintf(text, sizeof text, "rx 0x%02X %s", e.byte, ReceptionName(e.reception));
      line += text;
      break;
    case TraceKind::kAnswer:
      std::snprintf(text, sizeof text, "tx 0x%02X", e.byte);
      line += text;
      break;
    case TraceKind::kRate:
      line += "rate " + std::to_string(e.value);
      if (e.length > 0) line += " (previous rate for " + Millis(e.length) + ")";
      break;
    case TraceKind::kBreak:
      line += e.value ? "break on" : "break off (" + Millis(e.length) + ")";
      break;
    case TraceKind::kDtr:
    case TraceKind::kRts:
      line += e.kind == TraceKind::kDtr ? "dtr " : "rts ";
      line += e.value == 0 ? "off" : e.length > 0 ? "on (off for " + Millis(e.length) + ")" : "on";
      break;
    case TraceKind::kPulse:
      line += e.value == 0   ? "level normal"
              : e.value == 1 ? "level strong pull-up"
                             : "level programming voltage";
      break;
    case TraceKind::kPowerOn:
      line += "power-on state";
      break;
    case TraceKind::kNote:
      break;
  }
  // A kNote entry adds no text of its own, so its note directly follows the two spaces that end
  // the head.
  if (!e.note.empty()) line += (e.kind == TraceKind::kNote ? "" : "  ") + e.note;
  return line;
}

void Trace::Add(const TraceEntry& entry) {
  // With a limit of 1000, the 1001st entry finds 1000 held: 500 go, 500 stay, and the new one
  // makes 501.
  if (limit_ > 0 && entries_.size() >= limit_) {
    // Drop the older half at once, so that adding stays cheap.
    const std::size_t drop = entries_.size() - limit_ / 2;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
  }
  entries_.push_back(entry);
}

void Trace::Clear() {
  // Cleared entries count as dropped, so that dropped() + i goes on numbering entries from the
  // start.
  dropped_ += entries_.size();
  entries_.clear();
}

std::vector<std::uint8_t> Trace::Received() const {
  std::vector<std::uint8_t> bytes;
  for (const TraceEntry& e : entries_) {
    if (e.kind == TraceKind::kByte) bytes.push_back(e.byte);
  }
  return bytes;
}

std::vector<std::uint8_t> Trace::Received(Reception reception) const {
  std::vector<std::uint8_t> bytes;
  for (const TraceEntry& e : entries_) {
    if (e.kind == TraceKind::kByte && e.reception == reception) bytes.push_back(e.byte);
  }
  return bytes;
}

std::vector<std::uint8_t> Trace::Answers() const {
  std::vector<std::uint8_t> bytes;
  for (const TraceEntry& e : entries_) {
    if (e.kind == TraceKind::kAnswer) bytes.push_back(e.byte);
  }
  return bytes;
}

std::string Trace::Format() const {
  std::string text;
  for (const TraceEntry& e : entries_) text += FormatTraceEntry(e) + "\n";
  return text;
}

}  // namespace sim
