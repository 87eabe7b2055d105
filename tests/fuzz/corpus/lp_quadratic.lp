L\ an LP seed: every section
Maximize
 obj: 3 x1 + 2 x2 - x3 + [ x1 ^ 2 + 2 x1 * x2 - 4 x3 * x3 ] / 2 + 1.5
Subject To
 c1: x1 + x2 + x3 <= 10
 c2: x1 - x2 >= -5
 c3: x1 + x3 = 4
 c4: [ x1 * x2 ] - 3 x3 < 7.25e+2
 x2 + [ x1 ^ 2 ] > -5
Bounds
 x1 <= 40
 2 <= x2 <= 3
 x3 free
 -inf <= x4 <= 1e+20
 y >= 0.5
 y <= 0.75
Binaries
 y
Generals
 x2
Semi-continuous
End
