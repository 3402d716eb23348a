; a 3D printer's program, sent to a mill by mistake
M104 S200
G28
G1 X10 Y10 F1500
M2
