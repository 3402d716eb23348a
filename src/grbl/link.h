// link.h - one grbl 1.1 sender on the machine controller: what the sender writes acts on the
// controller as it would on a grbl board, and the answers, pushes and status reports come back as
// text. No I/O: the serve loop (grbl_serve.h) hands it bytes and the controller's events and
// writes out what it says. A line the machine cannot take yet waits, and the lines behind it
// wait in the receive buffer, as on grbl; real-time bytes act at once whatever waits.
#pragma once

#include "grbl/protocol.h"
#include "grbl/reports.h"

#include "machine/controller.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace grbl {

// What the link keeps unsent for a sender that does not read, at most; past it, lines wait, so
// that memory stays bounded and nothing blocks.
inline constexpr std::size_t kOutputCap = 65536;
// Room past the cap for status reports, a few reports long: a `?` is answered behind at most the
// cap's worth of answers, however many lines wait; a sender that asks and never reads gets no
// more.
inline constexpr std::size_t kReportRoom = 1024;

class Link {
public:
  // The controller must have a machine file and be started up.
  explicit Link(machine::Controller &controller);

  // A sender opened the port: the welcome, as a board reset by the opening greets, and how to
  // unlock when the machine is in alarm. A job held meanwhile stays held.
  void connect();
  // The sender closed the port: a running job or homing holds (the motors hold), a jog ends, and
  // what it wrote and was not answered is forgotten.
  void disconnect();
  bool connected() const { return connected_; }

  // Bytes from the sender: real-time bytes act at once, lines as far as the machine takes them.
  void receive(std::string_view bytes);
  // The controller's events: the ends of operations, its messages.
  void takeEvents();
  // Goes on with what waited: a line the stream had no room for, a stream that ran dry.
  void proceed();
  // Whether only time brings what waits (room in the stream, a stream running dry): the loop
  // then looks again soon.
  bool needsLooks() const { return running_ == Running::stream; }

  // A stop signal: what runs brakes to a stand. `standing` once nothing runs.
  void stop();
  bool standing() const { return running_ == Running::nothing; }

  // What the streams carried: blocks, streams opened (one for each run of blocks that had the
  // machine standing before it), and the times a stream ran dry (the path came to rest for want of
  // blocks: once at each stream's end, more when a sender did not keep up).
  struct Tally {
    std::uint64_t blocks = 0;
    std::uint64_t streams = 0;
    std::uint64_t dryRuns = 0;
  };
  Tally tally() const;

  // What is to be sent; the loop erases what it wrote.
  std::string &output() { return output_; }
  // The receive buffer's fill.
  std::size_t held() const { return receiver_.held(); }

private:
  enum class Running { nothing, stream, jog, homing, switching, probing };

  void say(const std::string &text);
  void greet();
  void act(RealTime command);
  void cancelJogs();
  void softReset();
  void continueReset();
  void finished(const machine::Finished &end);
  void homed(const machine::Finished &end);
  void probeEnded(const machine::Finished &end);
  void criticalAlarm(Alarm alarm);
  void closeDrainedStream();

  // Does what the line asks; false when it must wait for the machine.
  bool perform(const Request &request);
  bool runGcode(const Gcode &gcode);
  void answerBlock(const std::optional<gcode::GcodeError> &error, const Gcode &gcode,
                   bool checked);
  bool runProbe(const Gcode &gcode);
  void dropUnread();
  bool runJog(const Jog &jog);
  bool runHome(const Home &home);
  bool runCommand(Command command);
  bool runSetting(const SetSetting &setting);
  void answerQuery(Query query);
  // For a command that needs the machine standing: nothing when it may run now, else what
  // perform returns: false to wait while a stream that ran dry closes, true once refused
  // (error:8) while something moves.
  std::optional<bool> notStanding();
  // Whether the open stream ends or stands with nothing to do.
  bool streamEnding() const;
  bool alarmed(const machine::Status &status) const;

  std::string statusReport();
  std::string stateName(const machine::Status &status, bool drained) const;
  std::optional<std::uint32_t> runningLineNumber(std::uint32_t line);

  machine::Controller &controller_;
  const config::MachineConfig &machine_;
  Receiver receiver_;
  std::optional<Request> waiting_; // the line taken that waits for the machine
  Running running_ = Running::nothing;
  bool streamClosing_ = false; // the stream ran dry and was closed; its end comes
  bool connected_ = false;
  bool checkMode_ = false;
  bool resetting_ = false;    // after Ctrl-X: the welcome once the machine stands
  bool critical_ = false;     // an alarm that takes no line before a reset
  std::optional<Alarm> lock_; // an alarm of the link's: Alarm until $X or $H
  ProbeRecord lastProbe_;     // $#'s PRB
  bool statusAsked_ = false;
  bool homeAnswerOwed_ = false; // $H is answered once its homing ends
  int reportMask_ = 3;          // $10: MPos and Bf
  bool inches_ = false;         // $13
  double spindleSpeed_ = 0;
  std::uint32_t blocks_ = 0; // blocks the interpreter took since its restart (its line numbers)
  std::deque<std::pair<std::uint32_t, std::uint32_t>> numbered_; // block's line, its N word
  Tally tally_;                                                  // of the streams that ended
  std::uint64_t streamDryRuns_ = 0;                              // of the open stream, as last seen
  ReportCadence cadence_;
  std::string output_;
};

} // namespace grbl
