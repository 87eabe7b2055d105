"""A first look at orvane: variables, polynomials and the runtime settings."""

import logging

import orvane

print(f"orvane {orvane.__version__}")
orvane.set_num_threads(0)
orvane.set_seed(42)
orvane.set_printoptions(precision=6, poly_threshold=50)
logging.getLogger("orvane").info("runtime set up")

gen = orvane.VariableGenerator()
x = gen.scalar("Binary", name="x")
k = gen.scalar("Integer", bounds=(0, 5), name="k")
q = gen.array("Binary", 3)

# A penalty-style objective: (x + 2 q0 + q1 + q2 - 2)^2 plus a linear term in k.
q0, q1, q2 = q.to_list()
f = (x + 2 * q0 + q1 + q2 - 2) ** 2 + 3 * k - 1
print("f =", f)
print("terms:", len(f), " degree:", f.degree(), " variables:", [v.name for v in f.variables])

g = f.substitute({x: 1, k: 2})
print("f with x = 1, k = 2:", g)
print("as dict:", g.as_dict())
