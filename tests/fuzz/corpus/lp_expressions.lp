Lmin
 2 ^ 3 * x + [ a + b ] ^ 3 - x / 4 + [ [ [ c ] ] ] * 2 ^ 2 ^ 0 - - 3 x ^ 0
st
 r1: 2 a + 3 b - c >= - 2
 st2: x <= + -1
bounds
 a = 1
 c >= -inf
bin
 b
gen x
end
