(1001)
(Machining time: 2 minutes)
(T1  D=6 CR=0 - ZMIN=-3 - flat end mill)
G90 G94
G17
G21
(When using Fusion 360 for Personal Use, the feedrate of)
(rapid moves is reduced to match the feedrate of cutting)
(moves, which can increase machining time.)

(2D Contour1)
T1
S12000 M3
G54
G0 X25.5 Y-3
Z15
Z5
G1 Z1 F333.3
Z-3
G1 X27 Y-1.5 F1000
G3 X25.5 Y0 I-1.5 J0
G1 X0
G2 X-3 Y3 I0 J3
G1 Y40
G2 X0 Y43 I3 J0
G1 X50
G2 X53 Y40 I0 J-3
G1 Y3
G2 X50 Y0 I-3 J0
G1 X25.5
G3 X24 Y-1.5 I0 J-1.5
G1 X25.5 Y-3
G0 Z15
G28 G91 Z0
G90
G28 G91 X0 Y0
G90
M5
M30
