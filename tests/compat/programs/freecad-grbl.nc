(Exported by FreeCAD)
(Post Processor: grbl_post)
(Output Time:2024-03-01 10:00:00)
(Begin preamble)
G17 G90
G21
(Begin operation: Fixture)
(Path: Fixture)
G54
(Finish operation: Fixture)
(Begin operation: TC: Default Tool)
(Path: TC: Default Tool)
(TC: Default Tool)
(Begin toolchange)
( M6 T1 )
M3 S10000
(Finish operation: TC: Default Tool)
(Begin operation: Profile)
(Path: Profile)
(Profile)
(Compensated Tool Path. Diameter: 5.0)
G0 Z8.000
G0 X-2.500 Y0.000
G0 Z6.000
G1 X-2.500 Y0.000 Z-1.000 F120.000
G1 X-2.500 Y20.000 Z-1.000 F600.000
G2 X0.000 Y22.500 Z-1.000 I2.500 J0.000 K0.000 F600.000
G1 X20.000 Y22.500 Z-1.000 F600.000
G2 X22.500 Y20.000 Z-1.000 I0.000 J-2.500 K0.000 F600.000
G1 X22.500 Y0.000 Z-1.000 F600.000
G2 X20.000 Y-2.500 Z-1.000 I-2.500 J0.000 K0.000 F600.000
G1 X0.000 Y-2.500 Z-1.000 F600.000
G2 X-2.500 Y0.000 Z-1.000 I0.000 J2.500 K0.000 F600.000
G0 Z8.000
(Finish operation: Profile)
(Begin postamble)
M5
G17 G90
M2
