#include "chip.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kPowerOnParameters[8] = {0, 0, 4, 0, 0, 0, 0, 0};
constexpr Micros kPullUpMicros[7] = {16000, 64000, 128000, 256000, 512000, 1024000, 2048000};
constexpr Micros kProgramMicros[7] = {32, 64, 128, 256, 512, 1024, 2048};
constexpr Micros kResetMicros = 1000;
constexpr Micros kOverdriveResetMicros = 130;

// Ten bit times in microseconds, rounded down: 1041 at 9600 and 86 at 115200. The floor of 50
// keeps a rate of zero from dividing by zero.
Micros ByteTime(std::uint32_t rate) { return 10'000'000 / std::max<std::uint32_t>(rate, 50); }

}  // namespace

std::uint32_t RateOfBaudValue(std::uint8_t value) {
  switch (value) {
    case 1:
      return 19200;
    case 2:
      return 57600;
    case 3:
      return 115200;
    default:
      return 9600;
  }
}

Chip::Chip(const ChipConfig& config, Bus* bus, Trace* trace)
    : config_(config), bus_(bus), trace_(trace) {
  config_.revision &= 7;
  std::copy(std::begin(kPowerOnParameters), std::end(kPowerOnParameters), parameters_.begin());
}

void Chip::Note(TraceKind kind, Micros at, std::uint32_t value, Micros length, const char* note) {
  TraceEntry entry;
  entry.kind = kind;
  entry.time = at;
  entry.value = value;
  entry.length = length;
  if (note != nullptr) entry.note = note;
  trace_->Add(entry);
}

bool Chip::Powered(Micros at) const {
  return dtr_ || rts_ || at - linesLowSince_ < config_.powerDropForReset;
}

void Chip::PowerOnReset(Micros at, const char* why) {
  // The pulse is ended while its state is still intact, so that the trace records why; the
  // assignments below would otherwise wipe it silently.
  if (level(at) != BusLevel::kNormal) EndPulse(at, "power-on reset");
  mode_ = ChipMode::kCommand;
  std::copy(std::begin(kPowerOnParameters), std::end(kPowerOnParameters), parameters_.begin());
  accelerator_ = false;
  overdrive_ = false;
  awaitingTimingByte_ = true;
  escapeHeld_ = false;
  level_ = BusLevel::kNormal;
  pulseEnd_ = 0;
  // All three clocks restart here, so work queued before the reset does not delay later bytes. The
  // break and DTR/RTS states are kept, since the port drives them.
  lineFreeAt_ = chipFreeAt_ = outputFreeAt_ = at;
  Note(TraceKind::kPowerOn, at, 0, 0, why);
}

bool Chip::SetBreak(bool on, Micros at) {
  if (on == breakOn_) return false;
  breakOn_ = on;
  if (on) {
    breakSince_ = at;
    Note(TraceKind::kBreak, at, 1, 0, nullptr);
    return false;
  }
  const Micros length = at - breakSince_;
  Note(TraceKind::kBreak, at, 0, length, nullptr);
  // A break that is too short, or that ends while the chip has no power, is traced but changes
  // nothing else.
  if (length < config_.breakForReset || !Powered(at)) return false;
  PowerOnReset(at, "break");
  return true;
}

bool Chip::SetLine(bool& line, Micros& lowSince, TraceKind kind, bool on, Micros at) {
  const bool other = (&line == &dtr_) ? rts_ : dtr_;
  if (on == line) {
    Note(kind, at, on ? 1 : 0, 0, "unchanged");
    return false;
  }
  // This must be read before the line changes: `line` refers to dtr_ or rts_, which Powered looks
  // at, so afterwards the chip would always seem powered.
  const bool wasUnpowered = !Powered(at);
  line = on;
  if (!on) {
    lowSince = at;
    // The power-loss interval starts only when the second of the two lines drops.
    if (!other) linesLowSince_ = at;
    Note(kind, at, 0, 0, nullptr);
    return false;
  }
  Note(kind, at, 1, at - lowSince, nullptr);
  if (!wasUnpowered) return false;
  PowerOnReset(at, "power restored");
  return true;
}

bool Chip::SetDtr(bool on, Micros at) {
  return SetLine(dtr_, dtrLowSince_, TraceKind::kDtr, on, at);
}
bool Chip::SetRts(bool on, Micros at) {
  return SetLine(rts_, rtsLowSince_, TraceKind::kRts, on, at);
}

void Chip::EndOfWrite(Micros) {
  if (!escapeHeld_) return;
  escapeHeld_ = false;
  mode_ = ChipMode::kCommand;
}

void Chip::Receive(std::uint8_t byte, std::uint32_t portRate, bool formatOk, Micros at,
                   std::vector<Answer>& out) {
  TraceEntry entry;
  entry.kind = TraceKind::kByte;
  entry.time = at;
  entry.byte = byte;
  Micros arrival = at;
  if (config_.pacing) {
    arrival = std::max(at, lineFreeAt_) + ByteTime(portRate);
    lineFreeAt_ = arrival;
  }
  if (!Powered(at)) {
    entry.reception = Reception::kUnpowered;
    trace_->Add(entry);
    return;
  }
  if (breakOn_ || !formatOk || portRate != rate()) {
    entry.reception = Reception::kGarbage;
    if (portRate != rate()) entry.note = "chip at " + std::to_string(rate());
    trace_->Add(entry);
    return;
  }
  if (awaitingTimingByte_) {
    awaitingTimingByte_ = false;
    entry.reception = Reception::kTiming;
    trace_->Add(entry);
    return;
  }

  // Decide how the byte is taken before anything it causes is traced.
  enum class Path { kHoldEscape, kData, kCommand } path = Path::kCommand;
  if (mode_ == ChipMode::kData) {
    if (escapeHeld_) {
      escapeHeld_ = false;
      if (byte == heldByte_) {
        path = Path::kData;
        entry.note = "second of an escaped pair";
      } else {
        mode_ = ChipMode::kCommand;
        entry.note = "after a lone escape byte";
      }
    } else if (byte == 0xE3 || (config_.revision == 1 && byte == 0xF3)) {
      path = Path::kHoldEscape;
    } else {
      path = Path::kData;
    }
  }
  entry.reception = path == Path::kCommand ? Reception::kCommand : Reception::kData;
  const Micros start = std::max(arrival, chipFreeAt_);
  if (level(start) != BusLevel::kNormal && path != Path::kHoldEscape) {
    if (entry.note.empty()) entry.note = "during a pulse";
  }
  trace_->Add(entry);

  current_ = byte;
  switch (path) {
    case Path::kHoldEscape:
      escapeHeld_ = true;
      heldByte_ = byte;
      return;
    case Path::kData:
      if (level(start) != BusLevel::kNormal) EndPulse(start, "ended by a byte");
      DataByte(byte, start, out);
      BusNotes(start);
      return;
    case Path::kCommand: {
      const bool terminate = (byte & 0xFD) == 0xF1;
      if (!terminate && level(start) != BusLevel::kNormal) EndPulse(start, "ended by a byte");
      Command(byte, start, out);
      BusNotes(start);
      return;
    }
  }
}

void Chip::Emit(std::uint8_t byte, Micros ready, std::vector<Answer>& out) {
  Micros due = ready;
  if (config_.pacing) {
    // An answer waits for both the chip and the previous answer. The rate is captured here, so a
    // caller that changes the baud must emit first.
    due = std::max(ready, outputFreeAt_) + ByteTime(rate());
    outputFreeAt_ = due;
  }
  out.push_back({byte, due, rate(), current_});
}

void Chip::DataByte(std::uint8_t byte, Micros start, std::vector<Answer>& out) {
  std::uint8_t seen;
  if (accelerator_) {
    seen = SearchByte(byte, start);
    chipFreeAt_ = start + Slots(12);
  } else {
    seen = bus_->Byte(byte, start);
    chipFreeAt_ = start + Slots(8);
  }
  Emit(seen, chipFreeAt_, out);
}

std::uint8_t Chip::SearchByte(std::uint8_t byte, Micros at) {
  std::uint8_t answer = 0;
  for (int k = 0; k < 4; ++k) {
    const bool preferred = ((byte >> (2 * k + 1)) & 1) != 0;
    const bool bit = bus_->Slot(true, at);
    const bool complement = bus_->Slot(true, at);
    bool discrepancy;
    bool direction;
    if (bit != complement) {
      discrepancy = false;
      direction = bit;
    } else {
      discrepancy = true;
      direction = bit ? true : preferred;
    }
    bus_->Slot(direction, at);
    if (discrepancy) answer = static_cast<std::uint8_t>(answer | (1u << (2 * k)));
    if (direction) answer = static_cast<std::uint8_t>(answer | (1u << (2 * k + 1)));
  }
  return answer;
}

void Chip::StartPulse(BusLevel level, Micros start, Micros duration) {
  level_ = level;
  ++(level == BusLevel::kProgramming ? programmingPulses_ : pullUpPulses_);
  pulseEnd_ = duration >= kForever ? kForever : start + duration;
  const bool programming = level == BusLevel::kProgramming;
  Note(TraceKind::kPulse, start, static_cast<std::uint32_t>(level), 0,
       programming && !config_.programVoltage ? "no programming voltage on this adapter" : nullptr);
  if (pulseEnd_ != kForever)
    Note(TraceKind::kPulse, pulseEnd_, 0, pulseEnd_ - start, "ended by itself");
  if (level == BusLevel::kStrongPullUp) {
    bus_->PullUp(start, pulseEnd_);
  } else {
    bus_->PullUpEnded(start);
  }
  BusNotes(start);
}

void Chip::BusNotes(Micros at) {
  for (const std::string& note : bus_->TakeNotes()) Note(TraceKind::kNote, at, 0, 0, note.c_str());
}

void Chip::EndPulse(Micros at, const char* why) {
  if (at >= pulseEnd_) return;
  Note(TraceKind::kPulse, at, 0, 0, why);
  pulseEnd_ = at;
  level_ = BusLevel::kNormal;
  bus_->PullUpEnded(at);
  BusNotes(at);
}

void Chip::Command(std::uint8_t byte, Micros start, std::vector<Answer>& out) {
  chipFreeAt_ = start;
  if ((byte & 0x01) == 0) {
    Note(TraceKind::kNote, start, 0, 0, "not a command: ignored");
    return;
  }
  if ((byte & 0x80) == 0) {
    const int parameter = (byte >> 4) & 7;
    const std::uint8_t value = static_cast<std::uint8_t>((byte >> 1) & 7);
    if (parameter == 0) {
      Emit(static_cast<std::uint8_t>(parameters_[value] << 1), start, out);
      return;
    }
    Emit(static_cast<std::uint8_t>(byte & 0xFE), start, out);
    parameters_[parameter] = value;
    if (parameter == 7) Note(TraceKind::kNote, start, rate(), 0, "chip rate changed");
    return;
  }
  const bool overdrive = (byte & 0x08) != 0;
  switch ((byte >> 5) & 3) {
    case 0: {  // bit slot
      const bool seen = bus_->Slot((byte & 0x10) != 0, start);
      chipFreeAt_ = start + Cost(overdrive ? 10 : 65);
      Emit(static_cast<std::uint8_t>(0x80 | (byte & 0x1C) | (seen ? 3 : 0)), chipFreeAt_, out);
      if (byte & 0x02) {
        const std::uint8_t value = parameters_[3];
        StartPulse(BusLevel::kStrongPullUp, chipFreeAt_,
                   value == 7 ? kForever : Cost(kPullUpMicros[value]));
      }
      return;
    }
    case 1:  // search accelerator
      accelerator_ = (byte & 0x10) != 0;
      overdrive_ = overdrive;
      return;
    case 2: {  // bus reset
      const ResetOutcome outcome = bus_->Reset(start);
      chipFreeAt_ = start + Cost(overdrive ? kOverdriveResetMicros : kResetMicros);
      const int answer = 0xC0 | (config_.programVoltage ? 0x20 : 0) | (config_.revision << 2) |
                         static_cast<int>(outcome);
      Emit(static_cast<std::uint8_t>(answer), chipFreeAt_, out);
      return;
    }
    default:
      break;
  }
  const int kind = (byte >> 2) & 3;
  const bool programming = (byte & 0x10) != 0;
  if (kind == 3) {
    const std::uint8_t value = parameters_[programming ? 2 : 3];
    const BusLevel level = programming ? BusLevel::kProgramming : BusLevel::kStrongPullUp;
    if (value == 7) {
      StartPulse(level, start, kForever);
      return;
    }
    const Micros duration = Cost(programming ? kProgramMicros[value] : kPullUpMicros[value]);
    StartPulse(level, start, duration);
    chipFreeAt_ = start + duration;
    Emit(static_cast<std::uint8_t>(byte & 0xFE), chipFreeAt_, out);
    return;
  }
  if (kind == 0 && programming) {
    EndPulse(start, "terminated");
    Emit(static_cast<std::uint8_t>(byte & 0xFE), start, out);
    return;
  }
  if (kind == 0) {
    mode_ = (byte & 0x02) ? ChipMode::kCommand : ChipMode::kData;
    return;
  }
  Note(TraceKind::kNote, start, 0, 0, "reserved command: ignored");
}

}  // namespace sim
