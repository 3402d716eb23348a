// sim_board.cpp - the simulated controller board: a model that moves motors and switches.
#include "sim_board.h"

#include "counter.h"
#include "status_pins.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Register offsets from the base address.
constexpr std::uint16_t kData = 0;
constexpr std::uint16_t kStatus = 1;
constexpr std::uint16_t kControl = 2;

// A latch takes its byte only on a rising edge of this bit, 0 then 1; holding it high latches
// nothing more.
constexpr std::uint8_t kStrobe = 0x01;         // control bit 0, pin 1
// windingSign reads a group whose two level bits are both set, such as 0b011 or 0b111, as a
// winding without current.
constexpr std::uint8_t kLevelNone = 0b11;      // level bits of a winding without current
// statusRegister starts from these bits and only ORs pin bits onto them.
constexpr std::uint8_t kReservedStatus = 0x07; // status bits 0-2 read high (pulled up)

// Data bits of the clock/direction decoder, per axis.
constexpr std::array<std::uint8_t, kAxes> kClockLine = {0x02, 0x08, 0x20};
// Each axis's direction bit sits just below its clock bit: x takes clock 0x02 with direction 0x01.
constexpr std::array<std::uint8_t, kAxes> kDirectionLine = {0x01, 0x04, 0x10};

// Electrical positions by the sign of the current in winding 1 and winding 2
// (-1, 0, +1 each): a rotating vector, one half-step per position.
//   w1 \ w2   -   0   +
//     -       5   6   7
//     0       4   -   0
//     +       3   2   1
constexpr int kElectrical[3][3] = {{5, 6, 7}, {4, -1, 0}, {3, 2, 1}};

// A group is three bits: the two level bits and, in bit 2, the sign. With current, 0b100 gives +1
// and 0b000 gives -1; 0b011 and 0b111 give 0.
int windingSign(std::uint8_t group) {
  if ((group & kLevelNone) == kLevelNone) {
    return 0;
  }
  return (group & 0b100) ? 1 : -1;
}

// Shortest signed distance from electrical position `from` to `to`, in -3 .. 4.
int electricalDelta(int from, int to) {
  // The +8 keeps the modulo's operand non-negative. From 7 to 1: (1-7+8)%8 = 2, so +2. From 1 to
  // 7: 6, above 4, so -2. From 0 to 4: 4 stays, so reversals count as +4.
  int delta = (to - from + 8) % 8;
  return delta > 4 ? delta - 8 : delta;
}

// Only spaces and tabs are trimmed; an all-blank item becomes empty and parseSimConfig skips it.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

constexpr const char *kAxisNames[kAxes] = {"x", "y", "z"};

// printf into a string, for the log's short lines.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char *format, ...) {
  // vsnprintf cuts longer output to 127 characters plus the terminator, so a log line never
  // overruns this buffer.
  char line[128];
  va_list values;
  va_start(values, format);
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  return line;
}

Failure badValue(const std::string &key, const std::string &value, std::string_view expected) {
  return Failure{"KDX620_SIM: bad value \"" + value + "\" for " + key + " (expected " +
                 std::string(expected) + ")"};
}

// Declared here because applySetting uses it before its definition below.
int SignalNumber(const std::string &name);

// The axis of a key `prefix`.x, `prefix`.y or `prefix`.z, or of one of those and `suffix`
// (switch.x.high).
std::optional<std::size_t> AxisOfKey(const std::string &key, const std::string &prefix,
                                     const std::string &suffix = "") {
  // The letter gives the index: 'x' is 0, 'y' is 1, 'z' is 2.
  for (const char axis : {'x', 'y', 'z'}) {
    const std::string name = prefix + "." + axis;
    // An empty suffix matches only the bare keys, so "probe.pin" is no axis key for the "probe"
    // prefix and reaches its own branch.
    if (key == name || (!suffix.empty() && key == name + suffix)) {
      return static_cast<std::size_t>(axis - 'x');
    }
  }
  return std::nullopt;
}

// A position in half-steps, as switches and probe plates take it.
std::optional<std::int32_t> HalfStepsOf(const std::string &value) {
  const auto number = ParseDecimal(value);
  // A number that cannot be held in 32 signed bits is refused rather than cut down.
  if (!number || *number < INT32_MIN || *number > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*number);
}

constexpr const char *kHalfStepsWanted = "a signed 32-bit position in half-steps";
// The pause a stall takes when stall.after is given before, or without, stall.ms.
constexpr double kDefaultStallMs = 50;
constexpr std::int64_t kMaxStallMs = 10000;

// Applies one key=value pair to `config`, or says what is wrong with it.
Result<> applySetting(SimConfig &config, const std::string &key, const std::string &value) {
  if (key == "base") {
    const auto address = ParseAddress(value);
    if (!address) {
      return badValue(key, value, "a hexadecimal address up to 0xffff");
    }
    config.base = *address;
    config.baseGiven = true;
  } else if (const auto axis = AxisOfKey(key, "switch", ".high")) {
    const auto position = HalfStepsOf(value);
    if (!position) {
      return badValue(key, value, kHalfStepsWanted);
    }
    config.switchPosition[*axis] = *position;
    config.switchHigh[*axis] = key.ends_with(".high");
  } else if (key == "wiring") {
    if (value != "single" && value != "three") {
      return badValue(key, value, "single or three");
    }
    config.wiring = value == "single" ? SimWiring::single : SimWiring::three;
  } else if (key == "polarity") {
    if (value != "high" && value != "low") {
      return badValue(key, value, "high or low");
    }
    config.polarity = value == "high" ? SimPolarity::high : SimPolarity::low;
  } else if (key == "e1") {
    if (value != "0" && value != "1") {
      return badValue(key, value, "0 or 1");
    }
    config.e1 = value == "1";
  } else if (key == "drive") {
    if (value != "phase" && value != "clockdir") {
      return badValue(key, value, "phase or clockdir");
    }
    config.drive = value == "phase" ? SimDrive::phase : SimDrive::clockdir;
  } else if (key == "log" || key == "state") {
    if (value.empty()) {
      return badValue(key, value, "a file name");
    }
    (key == "log" ? config.logFile : config.stateFile) = value;
  } else if (key == "signal") {
    const int number = SignalNumber(value);
    if (number == 0) {
      return badValue(key, value, "INT, TERM, HUP, TSTP or KILL");
    }
    // value_or keeps counts already set by signal.after or signal.reads, whatever order the keys
    // come in.
    config.signal = config.signal.value_or(SimSignal{});
    config.signal->number = number;
  } else if (key == "signal.after" || key == "signal.reads") {
    const auto count = ParseDecimal(value);
    if (!count || *count < 1) {
      return badValue(key, value, "a count above 0");
    }
    config.signal = config.signal.value_or(SimSignal{});
    (key == "signal.after" ? config.signal->afterEvents : config.signal->afterReads) =
        static_cast<std::uint64_t>(*count);
  } else if (key == "stall.after") {
    const auto count = ParseDecimal(value);
    if (!count || *count < 1) {
      return badValue(key, value, "a count above 0");
    }
    // A stall made here gets the default pause; a stall.ms given earlier keeps its own.
    config.stall = config.stall.value_or(SimStall{0, kDefaultStallMs});
    config.stall->afterEvents = static_cast<std::uint64_t>(*count);
  } else if (key == "stall.ms") {
    const auto milliseconds = ParseDecimal(value);
    if (!milliseconds || *milliseconds < 1 || *milliseconds > kMaxStallMs) {
      return badValue(key, value, "milliseconds from 1 to 10000");
    }
    // A stall made here keeps any afterEvents already set; only its pause changes.
    config.stall = config.stall.value_or(SimStall{});
    config.stall->milliseconds = static_cast<double>(*milliseconds);
  } else if (key == "clock") {
    if (value != "real" && value != "virtual") {
      return badValue(key, value, "real or virtual");
    }
    config.virtualClock = value == "virtual";
  } else if (const auto plate = AxisOfKey(key, "probe")) {
    const auto position = HalfStepsOf(value);
    if (!position) {
      return badValue(key, value, kHalfStepsWanted);
    }
    config.probePlate[*plate] = *position;
  } else if (key == "probe.pin") {
    if (value != "10" && value != "12" && value != "15") {
      return badValue(key, value, "10, 12 or 15");
    }
    // stoi cannot throw here: the value was just checked to be one of three numbers.
    config.probePin = std::stoi(value);
  } else {
    return Failure{"KDX620_SIM: unknown key \"" + key +
                   "\" (known: base, switch.x, switch.y, switch.z, switch.x.high, switch.y.high, "
                   "switch.z.high, wiring, polarity, e1, drive, log, state, signal, "
                   "signal.after, signal.reads, stall.after, stall.ms, clock, probe.x, probe.y, "
                   "probe.z, probe.pin)"};
  }
  return {};
}

// The signals a test may have the board raise.
int SignalNumber(const std::string &name) {
  // The names are the POSIX signals without their SIG prefix.
  const struct {
    const char *name;
    int number;
  } known[] = {
      {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"TSTP", SIGTSTP}, {"KILL", SIGKILL}};
  for (const auto &one : known) {
    if (name == one.name) {
      return one.number;
    }
  }
  // 0 marks an unknown name, which applySetting refuses.
  return 0;
}

} // namespace

// Items are split on commas and read in order; the first bad item fails the whole text and later
// items are not read. An empty text gives a configuration with no settings applied. Example:
// "base=378, wiring=three" applies base, then wiring.
Result<SimConfig> parseSimConfig(std::string_view text) {
  SimConfig config;
  std::size_t start = 0;
  while (start <= text.size()) {
    // When no comma remains, find gives npos and min clamps it to the text's end, so the last item
    // is read too.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = trimmed(text.substr(start, comma - start));
    // After the last item start becomes size + 1, which ends the loop; a trailing comma yields one
    // empty item, which is skipped.
    start = comma + 1;
    if (item.empty()) {
      continue;
    }
    // The split is at the first '=': everything after it, further '=' included, is the value.
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) {
      return Failure{"KDX620_SIM: \"" + item + "\" is not key=value"};
    }
    if (auto applied =
            applySetting(config, trimmed(item.substr(0, equals)), trimmed(item.substr(equals + 1)));
        !applied) {
      return Failure{applied.why()};
    }
  }
  return config;
}

// Bits 0-2 drive winding 1, bits 3-5 winding 2. Example: 0b100011 gives winding 1 group 0b011 (0)
// and winding 2 group 0b100 (+1), so kElectrical[1][2] = 0. Both windings off yields -1.
int SimMotor::electricalPosition(std::uint8_t pattern) {
  const int winding1 = windingSign(pattern & 0x07);
  const int winding2 = windingSign(static_cast<std::uint8_t>((pattern >> 3) & 0x07));
  return kElectrical[winding1 + 1][winding2 + 1];
}

// The pattern's level bits are kept even when no winding carries current.
void SimMotor::apply(std::uint8_t pattern) {
  state_.levels = {static_cast<std::uint8_t>(pattern & kLevelNone),
                   static_cast<std::uint8_t>((pattern >> 3) & kLevelNone)};
  const int target = electricalPosition(pattern);
  state_.energized = target >= 0;
  if (!state_.energized) {
    return; // free: the rotor stays where it stands, aligned with its last position
  }
  if (!state_.referenced) {
    state_.referenced = true; // the first current only tells us where the rotor is
    state_.electrical = target;
    return;
  }
  // From 6 to 0: delta 2, position +2. From 6 to 1: delta 3, too far, so one lost step and
  // position +3.
  const int delta = electricalDelta(state_.electrical, target);
  if (delta >= -2 && delta <= 2) {
    state_.position += delta;
  } else {
    // Too far to follow: the rotor loses the step. It is pulled the short way round,
    // and stays put on a reversal (delta 4), where no way round is shorter.
    ++state_.lostSteps;
    state_.position += delta == 4 ? 0 : delta;
  }
  state_.electrical = target;
}

// Without a drive key the board runs in phase mode; timeSource_ reads the counter once per
// recorded event.
SimBoard::SimBoard(SimConfig config)
    : config_(std::move(config)), drive_(config_.drive.value_or(SimDrive::phase)),
      timeSource_([] { return counter().peek(); }) {
  // Switch positions move into the atomics that setSwitchPosition and switchPosition use.
  for (int axis = 0; axis < kAxes; ++axis) {
    setSwitchPosition(axis, config_.switchPosition[index(axis)]);
  }
  e1_.store(config_.e1);
}

SimBoardState SimBoard::persistentState() const {
  SimBoardState state{data_, control_, latches_, {}, clockSteps_};
  for (int axis = 0; axis < kAxes; ++axis) {
    state.motors[index(axis)] = motors_[index(axis)].state();
  }
  return state;
}

// Only registers, latches, clock counts and motors come back; switch positions, e1, the log and
// read-failure settings stay as they are.
void SimBoard::restore(const SimBoardState &state) {
  data_ = state.data;
  control_ = state.control;
  latches_ = state.latches;
  clockSteps_ = state.clockSteps;
  for (int axis = 0; axis < kAxes; ++axis) {
    motors_[index(axis)].restore(state.motors[index(axis)]);
  }
}

// reads_ counts every read, failed ones too. With failEvery_ 3, reads numbered 0, 1, 2 give 1, 2,
// 3 after the +1, so the third read fails, then the sixth. The pattern is indexed from
// patternStart_, so it begins at its first entry.
bool SimBoard::readFails() {
  const std::uint64_t number = reads_++;
  bool fails = false;
  if (failEvery_ != 0) {
    fails = (number + 1) % failEvery_ == 0;
  } else if (!failPattern_.empty()) {
    fails = failPattern_[(number - patternStart_) % failPattern_.size()];
  }
  failedReads_ += fails ? 1 : 0;
  return fails;
}

bool SimBoard::read(std::uint16_t address, std::uint8_t &value) {
  // The check uses the count this read will have, so signal.reads=N raises on the Nth read, before
  // it is answered or fails.
  signalAt(reads_ + 1, &SimSignal::afterReads);
  if (readFails()) {
    return false;
  }
  // The subtraction wraps in 16 bits, so an address below base lands on a large offset and in the
  // default case. With base 0x378, address 0x37A is the control register.
  switch (static_cast<std::uint16_t>(address - config_.base)) {
  case kData:
    value = data_;
    break;
  case kStatus:
    value = statusRegister();
    break;
  case kControl:
    value = control_;
    break;
  default:
    value = 0xFF; // nothing drives the bus there
  }
  return true;
}

void SimBoard::write(std::uint16_t address, std::uint8_t value) {
  switch (static_cast<std::uint16_t>(address - config_.base)) {
  case kData:
    writeData(value);
    break;
  case kControl:
    writeControl(value);
    break;
  default:
    break; // the status register and foreign addresses take no writes
  }
}

// In clock/direction drive a 0-to-1 change on an axis's clock bit is one step, its direction taken
// from the same new byte. Example: 0x00 then 0x03 moves x forward by one.
void SimBoard::writeData(std::uint8_t value) {
  const std::uint8_t before = data_;
  data_ = value;
  if (drive_ != SimDrive::clockdir) {
    return; // latch bytes on the data lines are no clocks
  }
  for (int axis = 0; axis < kAxes; ++axis) {
    const std::uint8_t clock = kClockLine[index(axis)];
    if ((before & clock) == 0 && (value & clock) != 0) {
      const bool forward = (value & kDirectionLine[index(axis)]) != 0;
      clockSteps_[index(axis)] += forward ? 1 : -1;
      record(SimEvent::Kind::clockEdge, axis, forward ? 1 : 0);
      tookStepEvent();
    }
  }
}

void SimBoard::writeControl(std::uint8_t value) {
  // The edge test needs the old control_, so it is taken before the store.
  const bool strobeRises = (control_ & kStrobe) == 0 && (value & kStrobe) != 0;
  control_ = value;
  if (!strobeRises) {
    return;
  }
  // The top two bits select the axis: data 0x4A selects axis 1 with pattern 0x0A.
  const int axis = data_ >> 6;
  if (axis >= kAxes) {
    return; // select 11 addresses no latch
  }
  const auto pattern = static_cast<std::uint8_t>(data_ & 0x3F);
  latches_[index(axis)] = pattern;
  // The motor follows the latch in either drive mode; position() picks which count to report.
  motors_[index(axis)].apply(pattern);
  // The driving thread alone writes it: a plain store, no locked add in the step loop.
  latchCount_.store(latchCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  record(SimEvent::Kind::latch, axis, pattern);
  tookStepEvent();
}

// stepEvents_ counts latches and clock edges together. The stall fires once, on the event whose
// count equals afterEvents, by advancing the counter: 50 ms at 1,000,000 ticks per second passes
// 50000 ticks. If the rate cannot be read, nothing stalls.
void SimBoard::tookStepEvent() {
  signalAt(++stepEvents_, &SimSignal::afterEvents);
  if (config_.stall && config_.stall->afterEvents == stepEvents_) {
    std::int64_t ticksPerSecond = 0;
    if (queryCounterFrequency(ticksPerSecond)) {
      counter().pass(
          std::llround(config_.stall->milliseconds / 1000 * static_cast<double>(ticksPerSecond)));
    }
  }
}

// The member pointer picks afterEvents or afterReads; equality means each count triggers at most
// once.
void SimBoard::signalAt(std::uint64_t count, std::uint64_t SimSignal::*limit) const {
  if (config_.signal && (*config_.signal).*limit == count) {
    ::raise(config_.signal->number);
  }
}

std::int64_t SimBoard::position(int axis) const {
  // Phase drive reports the motor's half-steps; clock/direction drive reports the counted clock
  // edges.
  return drive_ == SimDrive::phase ? motors_[index(axis)].position() : clockSteps_[index(axis)];
}

std::uint32_t SimBoard::lostSteps() const {
  std::uint32_t lost = 0;
  for (const auto &motor : motors_) {
    lost += motor.lostSteps();
  }
  return lost;
}

void SimBoard::setSwitchPosition(int axis, std::int32_t position) {
  // Relaxed order: the position alone is shared, with no other state ordered around it.
  switchPosition_[index(axis)].store(position, std::memory_order_relaxed);
}

std::int32_t SimBoard::switchPosition(int axis) const {
  return switchPosition_[index(axis)].load(std::memory_order_relaxed);
}

// A high switch is active at or above its position, a low one at or below. With a low switch at
// 100, position 100 is active and 101 is not.
bool SimBoard::switchActive(int axis) const {
  return config_.switchHigh[index(axis)] ? position(axis) >= switchPosition(axis)
                                         : position(axis) <= switchPosition(axis);
}

// Whether a switch is wired to a reference status line.
bool SimBoard::referenceLineWired(int statusBit) const {
  return IsReferenceLine(statusBit, config_.wiring == SimWiring::three);
}

// Whether the switch (or switches) wired to a reference status line is active.
bool SimBoard::referenceLineActive(int statusBit) const {
  if (config_.wiring == SimWiring::single) {
    // Single wiring joins all three switches on one line: any active switch makes it active.
    return switchActive(0) || switchActive(1) || switchActive(2);
  }
  // With three lines, the line's place in kReferenceLineOfAxis is the axis whose switch drives it.
  const auto *wired =
      std::find(std::begin(kReferenceLineOfAxis), std::end(kReferenceLineOfAxis), statusBit);
  return switchActive(static_cast<int>(wired - std::begin(kReferenceLineOfAxis)));
}

// The level of a reference status line's pin: the switch drives a wired one, the port's
// pull-up holds an unconnected one high.
bool SimBoard::referencePinHigh(int statusBit) const {
  if (!referenceLineWired(statusBit)) {
    return true;
  }
  // With high polarity the pin follows the switch; with low polarity an active switch pulls the
  // pin low.
  return referenceLineActive(statusBit) == (config_.polarity == SimPolarity::high);
}

// Whether the probe touches a plate: its axis at or below the plate.
bool SimBoard::probeTouches() const {
  for (int axis = 0; axis < kAxes; ++axis) {
    const auto &plate = config_.probePlate[static_cast<std::size_t>(axis)];
    // Any one axis at or below its plate is contact; axes without a plate are skipped.
    if (plate && position(axis) <= *plate) {
      return true;
    }
  }
  return false;
}

bool SimBoard::pinHigh(int pin) const {
  // The probe owns its pin only when some plate is set; with no plate it reads as whatever else
  // the pin is.
  if (pin == config_.probePin && config_.probePlate != decltype(config_.probePlate){}) {
    return !probeTouches(); // the probe pulls its pin low on contact
  }
  if (const auto input = StatusPinOf(pin)) {
    if (input->line == kE1StatusLine) {
      return e1();
    }
    // A reference line the wiring leaves without a switch is pulled up, as is any other.
    return IsReferenceLine(input->line, true) ? referencePinHigh(input->line) : true;
  }
  switch (pin) {
  // With control 0x05: pin 1 low, pin 14 high, pin 16 high, pin 17 high. Pins not listed read low.
  case 1: // the port inverts control bits 0, 1 and 3 at their pins
    return (control_ & 0x01) == 0;
  case 14:
    return (control_ & 0x02) == 0;
  case 16:
    return (control_ & 0x04) != 0;
  case 17:
    return (control_ & 0x08) == 0;
  default:
    return false;
  }
}

std::uint8_t SimBoard::statusRegister() const {
  unsigned status = kReservedStatus;
  for (const StatusPin &input : kStatusPins) {
    status |=
        pinHigh(input.pin) != input.inverted ? static_cast<unsigned>(StatusMask(input.line)) : 0U;
  }
  return static_cast<std::uint8_t>(status);
}

// k of 0 turns this off and, as the pattern is cleared too, no read fails.
void SimBoard::failEveryNthRead(std::uint32_t k) {
  failEvery_ = k;
  failPattern_.clear();
}

void SimBoard::failReadsByPattern(std::vector<bool> pattern) {
  failPattern_ = std::move(pattern);
  // The pattern starts with the next read, whatever reads came before.
  patternStart_ = reads_;
  failEvery_ = 0;
}

void SimBoard::enableLog(std::size_t capacity) {
  // A capacity of 0 leaves the ring empty, so record keeps nothing unless a listener is set.
  ring_.assign(capacity, SimEvent{});
  logged_ = 0;
}

void SimBoard::clearLog() {
  // Old entries stay in the ring, but log() only returns the ones counted by logged_.
  logged_ = 0;
}

void SimBoard::record(SimEvent::Kind kind, int axis, std::uint8_t value) {
  // Without ring or listener no event is built, so the counter is not read.
  if (ring_.empty() && !listener_) {
    return;
  }
  const SimEvent event{timeSource_(), kind, static_cast<std::uint8_t>(axis), value};
  if (listener_) {
    listener_(event);
  }
  if (!ring_.empty()) {
    // The ring overwrites the oldest entry: capacity 4 with 5 logged writes the fifth event into
    // slot 1.
    ring_[logged_ % ring_.size()] = event;
    ++logged_;
  }
}

std::vector<SimEvent> SimBoard::log() const {
  std::vector<SimEvent> events;
  if (ring_.empty()) {
    return events;
  }
  // Capacity 4 with 6 logged keeps numbers 2 to 5, taken from slots 2, 3, 0, 1, oldest first.
  const std::uint64_t kept = std::min<std::uint64_t>(logged_, ring_.size());
  events.reserve(kept);
  for (std::uint64_t number = logged_ - kept; number < logged_; ++number) {
    events.push_back(ring_[number % ring_.size()]);
  }
  return events;
}

std::string simLogText(const SimBoard &board) {
  const std::vector<SimEvent> events = board.log();
  std::string text = formatted("# simulated board at 0x%04x: ", board.config().base);
  // More events logged than returned means the ring has overwritten the earliest.
  if (board.loggedEvents() > events.size()) {
    text += formatted("the last %zu of %llu events", events.size(),
                      static_cast<unsigned long long>(board.loggedEvents()));
  } else {
    text += formatted("%zu event%s", events.size(), events.size() == 1 ? "" : "s");
  }
  text += board.config().virtualClock ? ", times in microseconds, virtual clock\n"
                                      : ", times in microseconds\n";
  std::int64_t ticksPerSecond = 0;
  // Without a usable counter rate the divisor is 1, so times are shown in raw ticks under the
  // microsecond heading.
  const double ticksPerMicrosecond = queryCounterFrequency(ticksPerSecond) && ticksPerSecond > 0
                                         ? static_cast<double>(ticksPerSecond) / 1e6
                                         : 1.0;
  for (const SimEvent &event : events) {
    // Times count from the first kept event, which shows as 0.0.
    const double microseconds =
        static_cast<double>(event.ticks - events.front().ticks) / ticksPerMicrosecond;
    text += event.kind == SimEvent::Kind::latch
                ? formatted("%.1f latch %s %02x\n", microseconds, kAxisNames[event.axis],
                            static_cast<unsigned>(event.value))
                : formatted("%.1f clock %s %s\n", microseconds, kAxisNames[event.axis],
                            event.value != 0 ? "forward" : "backward");
  }
  // The closing line gives the state after the last event: positions, lost steps, latches and pin
  // 14.
  text += formatted("# end: x=%lld y=%lld z=%lld lost=%u, latches %02x %02x %02x, pin 14 %s\n",
                    static_cast<long long>(board.position(0)),
                    static_cast<long long>(board.position(1)),
                    static_cast<long long>(board.position(2)), board.lostSteps(),
                    static_cast<unsigned>(board.latch(0)), static_cast<unsigned>(board.latch(1)),
                    static_cast<unsigned>(board.latch(2)), board.pinHigh(14) ? "high" : "low");
  return text;
}

} // namespace platform
