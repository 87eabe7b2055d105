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

# A travelling-salesman objective over 6 cities: q[t, c] = 1 when city c is visited at step t,
# the tour returning to its first city.
import numpy as np

n = 6
rng = np.random.default_rng(42)
d = rng.integers(1, 10, (n, n)).astype(float)
d = (d + d.T) / 2
q = gen.array("Binary", (n + 1, n), name="t")
q[-1, :] = q[0, :]
distance = orvane.einsum("ij,ki,kj->", d, q[:-1], q[1:])
one_city_per_step = orvane.sum([(row.sum() - 1) ** 2 for row in q[:-1]])
one_step_per_city = orvane.sum([(q[:-1, c].sum() - 1) ** 2 for c in range(n)])
tsp = distance + 10 * (one_city_per_step + one_step_per_city)
print(f"TSP objective over {n} cities: {len(tsp)} terms, degree {tsp.degree()}")
print("step 0:", q[0])
