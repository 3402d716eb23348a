// bench_board.h - a fresh driver on a fresh simulated board for the figures, and the
// percentiles they are told in.
#pragma once

#include "platform/sim_board.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// A simulated board at 0xdf88 with its switches out of the way, configured as the window does
// at start-up, keeping the first `events` steps in its log; `config` gives the rest.
std::shared_ptr<platform::SimBoard> FreshBoard(platform::SimDrive drive, std::size_t events,
                                               platform::SimConfig config = {});

// The value `fraction` of the way up `sorted`; 0 for none.
double Percentile(const std::vector<double> &sorted, double fraction);

// The CPU, its count and the kernel, for the figures' heading.
std::string MachineDescription();

} // namespace bench
