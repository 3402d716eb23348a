// flood_machine.h - the machine the floods of serve_flood and job_flood run on: a small mill on
// the simulated board at 0xdf88, 200 x 200 x 50 mm; the floods move little or nothing.
#pragma once

inline const char *const kFloodMachine = R"([board]
port = "0xdf88"
step_mode = "half"
holding = 20
output = "phase"
reference = "high"
reference_lines = "single"
pin14 = "spindle"

[axis.x]
steps_per_mm = 80
min_mm = 0
max_mm = 200
home_mm = 0
start_freq = 4000
max_freq = 20000

[axis.y]
steps_per_mm = 80
min_mm = 0
max_mm = 200
home_mm = 0
start_freq = 4000
max_freq = 20000

[axis.z]
steps_per_mm = 80
min_mm = 0
max_mm = 50
home_mm = 0
start_freq = 4000
max_freq = 20000

[motion]
rapid_mm_min = 6000
ramp_ms = 20
ref_freq = 8000
ref_offset = 25
)";
