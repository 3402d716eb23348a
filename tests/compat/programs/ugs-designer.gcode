; This file was generated with "Universal Gcode Sender 2.1"
;
G21 ; millimeters
G90 ; absolute coordinate
G17 ; XY plane
G94 ; units per minute feed rate mode
M3 S1000 ; Turning on spindle

; Operation: 0, Name: Rectangle, Start depth: 0.0 mm, Target depth: 2.0 mm
; Tool diameter: 3.0 mm
G0 Z5.0
G0 X10 Y10
G0 Z0
G1 F300 Z-1
G1 F1000 X40 Y10
G1 X40 Y30
G1 X10 Y30
G1 X10 Y10
G1 F300 Z-2
G1 F1000 X40 Y10
G1 X40 Y30
G1 X10 Y30
G1 X10 Y10
G0 Z5.0

; Turning off spindle
M5
