"""An Integer bin-packing model turned into the QUBO that a Binary-quadratic client receives,
against dimod (and pyqubo where it finishes) in the same run.

For k bins there are T = 10 k item types, each needing 2 copies spread over its 3 eligible bins
(c, c + s, c + 2 s) mod k with s = k // 3; an Integer slot in [0, 2] per (type, choice) says how
many copies go to that bin. One equality per type (its slots sum to 2), one `less_equal` capacity
per bin (the sizes of what it holds at most --capacity), a linear placement cost, one penalty
weight. Sizes and costs are numpy data; k = 10, 100, 1000 make 300, 3,000 and 30,000 item slots.
  - orvane: the slots as a (k, 10, 3) Integer array, `equal_to` along the choices, the bin loads
    as sums along the types, `less_equal` per bin, and a dry-run solve through a custom client
    whose `solve` builds the unconstrained QUBO it would send;
  - dimod by hand: a BinaryQuadraticModel with each slot log-encoded in two bits,
    add_linear_equality_constraint per type, add_linear_inequality_constraint per bin;
  - dimod.cqm_to_bqm: the same model as a ConstrainedQuadraticModel of Integer variables, up to
    --cqm-max item slots;
  - pyqubo: LogEncInteger slots and slack, the squared constraints, compile().to_qubo(), up to
    --pyqubo-max item slots.
Each column is the best of its turns (orvane and the hand-built dimod run in turns: at least
--repeat turns and more until --min-time seconds have passed); ratios above 1 mean orvane is
faster. The QUBO sizes (variables, terms) and orvane's time per QUBO term are printed beside the
times. k = 300, 3000 and 30000 make about 0.7, 7 and 70 million QUBO terms (the last needs about
16 GB). --scaling adds, for each k, orvane's time on one worker thread and its ratio to the time
on all of them.

Run: .venv/bin/python bench/bin_packing_bench.py [k ...] [--repeat R] [--min-time S] [--pyqubo-max N] [--cqm-max N]
     [--scaling]
"""

import argparse

import dimod
import numpy as np
import pyqubo

import orvane
from model_conversion_bench import ACCEPTS_QUBO, best_of_turns
from tsp import best_of

CHOICES = 3
TYPES_PER_BIN = 10
COPIES = 2
SLOT_MAX = 2


class QuboClient:
    """A custom client for Binary quadratic objectives; a dry run builds the QUBO it would send."""

    acceptable_degrees = ACCEPTS_QUBO

    def __init__(self):
        self.qubo = None

    def solve(self, objective, constraints, dry_run):
        self.qubo = orvane.Model(objective, constraints).to_unconstrained_poly()


def packing_data(k, seed=0):
    """Sizes (k, 10) and costs (k, 10, 3) of the types; type c = r + j k sits at [r, j]."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 10, size=(k, TYPES_PER_BIN))
    costs = np.round(rng.uniform(0.0, 1.0, size=(k, TYPES_PER_BIN, CHOICES)), 3)
    return sizes, costs


def stride(k):
    return max(1, k // CHOICES)


def bin_ranges(k):
    """Ranges of bins in which no choice's type index wraps around."""
    s = stride(k)
    return [(0, s), (s, 2 * s), (2 * s, k)]


def orvane_qubo(sizes, costs, capacity, weight):
    k = sizes.shape[0]
    s = stride(k)
    y = orvane.VariableGenerator().array("Integer", (k, TYPES_PER_BIN, CHOICES), bounds=(0, SLOT_MAX))
    objective = (y * costs).sum()
    constraints = orvane.equal_to(y, COPIES, axis=2)
    # loads[e][r]: the size that choice e of the types r + j k puts into bin (r + e s) mod k.
    loads = [(y[:, :, e] * sizes).sum(axis=1) for e in range(CHOICES)]
    for lo, hi in bin_ranges(k):
        piece = loads[0][lo:hi]
        for e in range(1, CHOICES):
            start = (lo - e * s) % k
            piece = piece + loads[e][start:start + hi - lo]
        constraints += orvane.less_equal(piece[:, orvane.newaxis], capacity, axis=1)
    client = QuboClient()
    orvane.solve(objective + constraints * weight, client, dry_run=True)
    return client.qubo


def slot_index(r, j, e):
    return (r * TYPES_PER_BIN + j) * CHOICES + e


def bin_members(k):
    """For each bin, the (r, j, e) slots it holds."""
    s = stride(k)
    members = [[] for _ in range(k)]
    for r in range(k):
        for e in range(CHOICES):
            b = (r + e * s) % k
            members[b].extend((r, j, e) for j in range(TYPES_PER_BIN))
    return members


def dimod_qubo(sizes, costs, capacity, weight):
    k = sizes.shape[0]
    n = k * TYPES_PER_BIN * CHOICES
    # Slot v is 2v + 2v+1 (log encoding of [0, 2]: weights 1 and 1).
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.repeat(costs.reshape(-1), 2), ([], [], []), 0.0,
                                                        dimod.BINARY)
    for r in range(k):
        for j in range(TYPES_PER_BIN):
            bits = [(2 * slot_index(r, j, e) + b, 1.0) for e in range(CHOICES) for b in range(2)]
            bqm.add_linear_equality_constraint(bits, weight, -float(COPIES))
    for b, members in enumerate(bin_members(k)):
        terms = [(2 * slot_index(r, j, e) + bit, int(sizes[r, j])) for r, j, e in members for bit in range(2)]
        bqm.add_linear_inequality_constraint(terms, weight, f"slack_{b}", ub=capacity)
    assert bqm.num_variables >= 2 * n
    return bqm


def dimod_cqm_qubo(sizes, costs, capacity, weight):
    k = sizes.shape[0]
    n = k * TYPES_PER_BIN * CHOICES
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("INTEGER", range(n), lower_bound=0, upper_bound=SLOT_MAX)
    cqm.set_objective(zip(range(n), costs.reshape(-1)))
    for r in range(k):
        for j in range(TYPES_PER_BIN):
            cqm.add_constraint_from_iterable([(slot_index(r, j, e), 1) for e in range(CHOICES)], "==", rhs=COPIES)
    for members in bin_members(k):
        cqm.add_constraint_from_iterable([(slot_index(r, j, e), int(sizes[r, j])) for r, j, e in members], "<=",
                                         rhs=capacity)
    bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=weight)
    return bqm


def pyqubo_qubo(sizes, costs, capacity, weight):
    k = sizes.shape[0]
    slots = {}
    for r in range(k):
        for j in range(TYPES_PER_BIN):
            for e in range(CHOICES):
                slots[r, j, e] = pyqubo.LogEncInteger(f"y_{r}_{j}_{e}", (0, SLOT_MAX))
    h = sum(float(costs[r, j, e]) * slots[r, j, e] for r, j, e in slots)
    for r in range(k):
        for j in range(TYPES_PER_BIN):
            h += weight * (sum(slots[r, j, e] for e in range(CHOICES)) - COPIES) ** 2
    for b, members in enumerate(bin_members(k)):
        slack = pyqubo.LogEncInteger(f"slack_{b}", (0, capacity))
        h += weight * (sum(int(sizes[r, j]) * slots[r, j, e] for r, j, e in members) + slack - capacity) ** 2
    return h.compile().to_qubo()


def bqm_size(bqm):
    return bqm.num_variables, bqm.num_variables + bqm.num_interactions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[10, 100, 1000], help="bins k")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--capacity", type=int, default=120)
    parser.add_argument("--weight", type=float, default=10.0)
    parser.add_argument("--pyqubo-max", type=int, default=3000, help="largest item-slot count given to pyqubo")
    parser.add_argument("--cqm-max", type=int, default=3000, help="largest item-slot count given to cqm_to_bqm")
    parser.add_argument("--scaling", action="store_true", help="also time orvane on one thread")
    args = parser.parse_args()

    print(f"{'slots':>6} {'orvane s':>9} {'dimod s':>8} {'cqm s':>8} {'pyqubo s':>9} {'dimod/orv':>10} "
          f"{'cqm/orv':>8} {'pyqubo/orv':>11}  QUBO variables/terms (orvane; dimod)")
    for k in args.sizes:
        sizes, costs = packing_data(k)
        slots = k * TYPES_PER_BIN * CHOICES
        run = (sizes, costs, args.capacity, args.weight)
        (t_orvane, qubo), (t_dimod, bqm) = best_of_turns(args.repeat, args.min_time,
                                                         [lambda: orvane_qubo(*run), lambda: dimod_qubo(*run)])
        t_cqm = best_of(1, lambda: dimod_cqm_qubo(*run))[0] if slots <= args.cqm_max else None
        t_pyqubo = best_of(1, lambda: pyqubo_qubo(*run))[0] if slots <= args.pyqubo_max else None
        row = f"{slots:>6} {t_orvane:>9.3f} {t_dimod:>8.3f} "
        row += f"{t_cqm:>8.3f} " if t_cqm is not None else f"{'-':>8} "
        row += f"{t_pyqubo:>9.3f} " if t_pyqubo is not None else f"{'-':>9} "
        row += f"{t_dimod / t_orvane:>10.2f} "
        row += f"{t_cqm / t_orvane:>8.2f} " if t_cqm is not None else f"{'-':>8} "
        row += f"{t_pyqubo / t_orvane:>11.2f}" if t_pyqubo is not None else f"{'-':>11}"
        variables, terms = bqm_size(bqm)
        print(f"{row}  {len(qubo.variables)}/{len(qubo)}; {variables}/{terms}  "
              f"{t_orvane / len(qubo) * 1e9:.0f} ns/term", flush=True)
        if args.scaling:
            orvane.set_num_threads(1)
            t_single = best_of_turns(args.repeat, args.min_time, [lambda: orvane_qubo(*run)])[0][0]
            orvane.set_num_threads(0)
            print(f"{slots:>6} one thread {t_single:.3f} s: {t_single / t_orvane:.2f}x the time on all threads",
                  flush=True)


if __name__ == "__main__":
    main()
