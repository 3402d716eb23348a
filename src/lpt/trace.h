// trace.h - writers of the diagnostic trace; each caller tests traceOn before each line.
#pragma once

#include <cstdint>
#include <fstream>

namespace lpt {

// Diagnostic trace: "ausgabe.txt" in the current directory, written only while traceOn is on.
extern std::ofstream traceStream;
extern char traceLine[80];
// Line end of the trace: a line feed, then a flush, so each line is on disk once written.
std::ostream &traceEndl(std::ostream &stream);

// traceOn at program start: 1 when built with KDX620_TRACE=ON.
extern const std::uint8_t kTraceOnAtStart;

// Attaches "ausgabe.txt" to traceStream, emptying it; a failure leaves the stream failed and quiet.
void TraceOpen();
void TraceClose();

// A line with values: formatted into traceLine, written, ended.
[[gnu::format(printf, 1, 2)]] void TraceValues(const char *format, ...);
// A fixed line.
void TraceText(const char *text);
// An empty line.
void TraceEmpty();

} // namespace lpt
