// sim_board.h - a model of the controller board on the PC's parallel port: latches, motors,
// clock/direction decoder, reference switches, E1 and pin 14, as the driver's registers see them.
#pragma once

#include "result.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int kAxes = 3; // x, y, z

enum class SimWiring : std::uint8_t {
  single, // every switch on status line 7 (pin 11); pins 10 and 12 unconnected, so high
  three,  // x on line 6 (pin 10), y on line 7 (pin 11), z on line 5 (pin 12)
};
enum class SimPolarity : std::uint8_t { high, low }; // level an active switch drives its pin to
enum class SimDrive : std::uint8_t {
  phase,    // motors follow the latched phase patterns
  clockdir, // motors follow the clock/direction lines on the data register
};

// A signal the board raises in its own process once it has taken so many step events (latches
// and clock edges) or status reads: a test's stop, hold or kill at an exact point of a move,
// whatever the machine's load.
struct SimSignal {
  int number = 0;
  std::uint64_t afterEvents = 0; // 0: not counted
  std::uint64_t afterReads = 0;  // 0: not counted
};

// The board holds up whoever drives it for so many milliseconds of the counter once it has taken
// so many step events: a stall of the step loop (real-time throttling, a long interrupt) at an
// exact point.
struct SimStall {
  std::uint64_t afterEvents = 0;
  double milliseconds = 0;
};

struct SimConfig {
  std::uint16_t base = 0xdf88;
  bool baseGiven = false; // named in KDX620_SIM: the board stays there whatever else asks
  std::array<std::int32_t, kAxes> switchPosition = {-1000, -1000, -1000};
  // The switch sits at the axis's high end instead: active at or above its position.
  std::array<bool, kAxes> switchHigh = {false, false, false};
  SimWiring wiring = SimWiring::single;
  SimPolarity polarity = SimPolarity::high;
  bool e1 = true;
  std::optional<SimDrive> drive; // unset: as the port backend's output mode says (phase)
  std::string logFile;           // where the sim backend writes the board's log; empty: no log
  std::string stateFile;         // where the board lives between programs; empty: it starts fresh
  std::optional<SimSignal> signal;
  std::optional<SimStall> stall;
  // The counter moves only when the step loop waits, to each deadline at once (VirtualCounter).
  bool virtualClock = false;
  // A probe's plate: the probe touches it once its axis stands at or below this position
  // (half-steps), and then pulls its pin low (a pin the reference wiring leaves free).
  std::array<std::optional<std::int32_t>, kAxes> probePlate{};
  int probePin = 15;
};

// Parses "key=value,key=value" (keys base, switch.x, switch.y, switch.z, switch.x.high,
// switch.y.high, switch.z.high, wiring, polarity, e1, drive, log, state, signal, signal.after,
// signal.reads, stall.after, stall.ms, clock, probe.x, probe.y, probe.z, probe.pin); unknown keys
// and bad values give an error text naming them.
Result<SimConfig> parseSimConfig(std::string_view text);

// One stepper motor fed with six-bit phase patterns (winding 1 in bits 0-2, winding 2 in
// bits 3-5; per winding the top bit is the current's direction, the two lower bits its level,
// 11 meaning no current). The winding directions give one of eight electrical positions, one
// half-step apart; the rotor follows a change of one or two half-steps, and a larger jump is a
// lost step. A pattern without current leaves the rotor free where it stands.
class SimMotor {
public:
  // Where the rotor stands and what the windings carry: all a motor is between two patterns.
  struct State {
    std::int64_t position = 0; // half-steps from the start
    int electrical = 0;        // electrical position 0-7 the rotor is aligned with
    bool referenced = false;   // false until the first pattern with current
    bool energized = false;
    std::uint32_t lostSteps = 0;
    std::array<std::uint8_t, 2> levels = {3, 3};
  };

  void apply(std::uint8_t pattern);

  std::int64_t position() const { return state_.position; }
  std::uint32_t lostSteps() const { return state_.lostSteps; }
  bool energized() const { return state_.energized; }
  // Level code of a winding (0 full, 1 the 60 % level, 2 the 20 % level, 3 none).
  std::uint8_t windingLevel(int winding) const {
    return state_.levels[static_cast<std::size_t>(winding)];
  }
  const State &state() const { return state_; }
  void restore(const State &state) { state_ = state; }

  // Electrical position 0-7 of a pattern, or -1 when neither winding carries current.
  static int electricalPosition(std::uint8_t pattern);

private:
  State state_;
};

// One event of the board's log, time-stamped in counter ticks.
struct SimEvent {
  enum class Kind : std::uint8_t { latch, clockEdge };
  std::int64_t ticks = 0;
  Kind kind = Kind::latch;
  std::uint8_t axis = 0;
  std::uint8_t value = 0; // latch: the six-bit pattern; clock edge: 1 forward, 0 backward
};

// What a board keeps from one program to the next, as a real board does between two runs: the
// levels on its data and control lines (pin 14 among them), its latches, its motors, and the
// clock/direction decoder's counts.
struct SimBoardState {
  std::uint8_t data = 0;
  std::uint8_t control = 0;
  std::array<std::uint8_t, kAxes> latches{};
  std::array<SimMotor::State, kAxes> motors{};
  std::array<std::int64_t, kAxes> clockSteps{};
};

class SimBoard {
public:
  explicit SimBoard(SimConfig config = {});

  // Bus side, as the port backend sees the board.
  bool read(std::uint16_t address, std::uint8_t &value);
  void write(std::uint16_t address, std::uint8_t value);

  const SimConfig &config() const { return config_; }
  // The board answers at `base` from now on, unless its configuration named an address.
  void placeAt(std::uint16_t base) {
    if (!config_.baseGiven) {
      config_.base = base;
    }
  }
  // Rewires the motors to follow the latches or the clock/direction lines, from now on.
  void setDrive(SimDrive drive) { drive_ = drive; }

  SimBoardState persistentState() const;
  void restore(const SimBoardState &state);

  // What the board did.
  std::uint8_t latch(int axis) const { return latches_[index(axis)]; }
  const SimMotor &motor(int axis) const { return motors_[index(axis)]; }
  // Clock edges counted in the direction lines' sense (clock/direction drive only).
  std::int64_t clockSteps(int axis) const { return clockSteps_[index(axis)]; }
  // The position that the axis's switch sees: the motor's (phase drive) or the clock count.
  std::int64_t position(int axis) const;
  std::uint32_t lostSteps() const;
  std::uint8_t dataRegister() const { return data_; }
  std::uint8_t controlRegister() const { return control_; }
  std::uint8_t statusRegister() const;
  // Connector pins 1, 14, 16, 17 (outputs), 10-13, 15 (inputs); the port's pull-ups hold an
  // input that nothing drives high.
  bool pinHigh(int pin) const;
  // Safe to read from another thread while the driver runs (a watcher that acts after so many).
  std::uint64_t latchCount() const { return latchCount_.load(std::memory_order_relaxed); }

  // Inputs; safe to change from another thread while the driver runs.
  void setSwitchPosition(int axis, std::int32_t position);
  std::int32_t switchPosition(int axis) const;
  bool switchActive(int axis) const;
  void setE1(bool high) { e1_.store(high, std::memory_order_relaxed); }
  bool e1() const { return e1_.load(std::memory_order_relaxed); }

  // Fault injection: every k-th read fails (0 = none), or reads fail as a repeating pattern
  // says from the next read on (true = this read fails). Setting one clears the other.
  void failEveryNthRead(std::uint32_t k);
  void failReadsByPattern(std::vector<bool> pattern);
  std::uint64_t reads() const { return reads_; }
  std::uint64_t failedReads() const { return failedReads_; }

  // Log of latched bytes and clock edges: a ring of the latest `capacity` events (0 = off),
  // allocated here so that logging never allocates while a move runs.
  void enableLog(std::size_t capacity);
  std::vector<SimEvent> log() const;
  std::uint64_t loggedEvents() const { return logged_; }
  void clearLog();
  // Called with every latch and clock edge as it happens, on the driving thread, for a tool
  // that reduces a long move on the fly; empty: none.
  void setEventListener(std::function<void(const SimEvent &)> listener) {
    listener_ = std::move(listener);
  }
  // Where time stamps come from; the counter's peek() by default.
  void setTimeSource(std::function<std::int64_t()> source) { timeSource_ = std::move(source); }

private:
  static std::size_t index(int axis) { return static_cast<std::size_t>(axis); }
  bool readFails();
  void writeData(std::uint8_t value);
  void writeControl(std::uint8_t value);
  void record(SimEvent::Kind kind, int axis, std::uint8_t value);
  // Counts a latch or clock edge: the configured signal or stall when its count is reached.
  void tookStepEvent();
  // Raises the configured signal when its count is reached.
  void signalAt(std::uint64_t count, std::uint64_t SimSignal::*limit) const;
  bool referenceLineWired(int statusBit) const;
  bool referenceLineActive(int statusBit) const;
  bool referencePinHigh(int statusBit) const;
  bool probeTouches() const;

  SimConfig config_;
  SimDrive drive_;
  std::uint8_t data_ = 0;
  std::uint8_t control_ = 0;
  std::array<std::uint8_t, kAxes> latches_{};
  std::array<SimMotor, kAxes> motors_{};
  std::array<std::int64_t, kAxes> clockSteps_{};
  std::atomic<std::uint64_t> latchCount_{0};
  std::uint64_t stepEvents_ = 0;

  std::array<std::atomic<std::int32_t>, kAxes> switchPosition_{};
  std::atomic<bool> e1_{true};

  std::uint32_t failEvery_ = 0;
  std::vector<bool> failPattern_;
  std::uint64_t patternStart_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t failedReads_ = 0;

  std::vector<SimEvent> ring_;
  std::uint64_t logged_ = 0;
  std::function<std::int64_t()> timeSource_;
  std::function<void(const SimEvent &)> listener_;
};

// Events a board keeps for its log file: far more than an operator's session makes, and
// 16 MiB of memory.
inline constexpr std::size_t kSimLogFileEvents = std::size_t{1} << 20;

// The board's log as text: a heading, a line per event with its time in microseconds since
// the first ("12.5 latch x 2d", "40.0 clock y backward"), then the board's state.
std::string simLogText(const SimBoard &board);

} // namespace platform
