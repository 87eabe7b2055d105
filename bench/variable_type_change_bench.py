"""The Binary <-> Ising change of a dense quadratic model, against dimod in the same run.

For 10^5, 10^6 and 10^7 terms (n variables, about n^2 / 2 products), in both directions, the model
x @ Q @ x (Q uniform in [-1, 1)) is built once over n Binary (Ising) variables, then:
  - orvane: to_intermediate_model for a solver of Ising (Binary) quadratic objectives, which
    changes every variable to its partner, renumbers and assembles the intermediate model;
  - dimod: BinaryQuadraticModel.change_vartype("SPIN" ("BINARY"), inplace=False) on the same model.
The two results are checked to hold the same coefficients (the intermediate variables in the
mapping's order stand for dimod's). The runs alternate, each taken as the best of its runs: at least
R turns, and more until --min-time seconds have passed, so that a loaded machine slows both alike.
Ratios above 1 mean orvane is faster.

Run: .venv/bin/python bench/variable_type_change_bench.py [terms ...] [--repeat R] [--min-time S]
"""

import argparse
import math
import time

import dimod
import numpy as np

import orvane
from model_conversion_bench import best_of_turns

TARGET = {"Binary": "Ising", "Ising": "Binary"}
DIMOD = {"Binary": "BINARY", "Ising": "SPIN"}


def same_coefficients(intermediate, mapping, bqm):
    """Whether the intermediate objective equals dimod's changed model, variable i of the model
    standing for dimod's variable i."""
    partner = {user.id: next(k for k in image.as_dict() if k)[0] for user, image in mapping.items()}
    renamed = {new: user for user, new in partner.items()}
    ours = intermediate.objective.as_dict()
    if len(ours) != len(bqm.linear) + len(bqm.quadratic) + (1 if bqm.offset else 0):
        return False
    close = lambda a, b: abs(a - b) <= 1e-9 * max(1.0, abs(b))
    for key, c in ours.items():
        users = tuple(renamed[v] for v in key)
        if len(users) == 2:
            expected = bqm.quadratic[users]
        elif len(users) == 1:
            expected = bqm.linear[users[0]]
        else:
            expected = bqm.offset
        if not close(c, expected):
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("terms", nargs="*", type=int, default=[10**5, 10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    args = parser.parse_args()

    print(f"{'terms':>9} {'change':>15} {'build s':>8} {'orvane s':>9} {'dimod s':>9} {'dimod/orv':>10}  coefficients")
    for terms in args.terms:
        n = int(math.sqrt(2 * terms))
        q = np.random.default_rng(n).uniform(-1, 1, (n, n))
        for kind in ("Binary", "Ising"):
            t0 = time.perf_counter()
            x = orvane.VariableGenerator().array(kind, n)
            model = orvane.Model(x @ q @ x)
            t_build = time.perf_counter() - t0
            acceptable = orvane.AcceptableDegrees(objective={TARGET[kind]: "Quadratic"})
            upper = np.triu(q) + np.triu(q.T, 1)
            if kind == "Ising":
                # s_i^2 = 1: the diagonal is a constant.
                bqm = dimod.BinaryQuadraticModel(np.triu(upper, 1), DIMOD[kind], offset=float(np.trace(q)))
            else:
                bqm = dimod.BinaryQuadraticModel(upper, DIMOD[kind])
            (t_orvane, (intermediate, mapping)), (t_dimod, changed) = best_of_turns(
                args.repeat, args.min_time,
                [lambda: model.to_intermediate_model(acceptable),
                 lambda: bqm.change_vartype(DIMOD[TARGET[kind]], inplace=False)])
            same = same_coefficients(intermediate, mapping, changed) if terms <= 10**6 else None
            verdict = "-" if same is None else ("same" if same else "DIFFERENT")
            print(f"{len(model.objective):>9} {kind + ' to ' + TARGET[kind]:>15} {t_build:>8.3f} {t_orvane:>9.4f} "
                  f"{t_dimod:>9.4f} {t_dimod / t_orvane:>10.2f}  {verdict}", flush=True)


if __name__ == "__main__":
    main()
