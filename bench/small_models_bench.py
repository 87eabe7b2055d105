"""The Binary <-> Ising change of small and mid models, against dimod, at sizes growing tenfold.

Users convert such models in loops, where what a call costs besides its terms counts as much as
the terms. Three shapes of variable_type_change_bench (linear, sparse, dense), each at 10, 10^2,
10^3 and 10^4 terms by default, both directions: orvane's Model(p).to_intermediate_model for a
solver of quadratic objectives of the other type against dimod's
BinaryQuadraticModel.change_vartype(..., inplace=False) on the same model. The calls alternate,
each size taking the best call of at least --min-time seconds of turns. Prints microseconds per
call, orvane's nanoseconds per term, and dimod's time over orvane's (above 1: orvane is faster).

Run: .venv/bin/python bench/small_models_bench.py [terms ...] [--shapes S ...] [--min-time S]
"""

import argparse

import numpy as np

import orvane
import variable_type_change_bench as vtc
from model_conversion_bench import best_of_turns

SHAPES = ("linear", "sparse", "dense")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("terms", nargs="*", type=int, default=[10, 100, 1000, 10000])
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--directions", nargs="+", choices=("Binary", "Ising"), default=["Binary", "Ising"])
    parser.add_argument("--min-time", type=float, default=0.5)
    args = parser.parse_args()

    print(f"{'shape':>7} {'terms':>6} {'change':>15} {'orvane us':>10} {'dimod us':>9} {'dimod/orv':>10} {'ns/term':>8}")
    for shape in args.shapes:
        for terms in args.terms:
            for kind in args.directions:
                p, bqm = getattr(vtc, shape)(kind, terms, np.random.default_rng(terms))
                model = orvane.Model(p)
                acceptable = orvane.AcceptableDegrees(objective={vtc.TARGET[kind]: "Quadratic"})
                timed = best_of_turns(3, args.min_time, [lambda: model.to_intermediate_model(acceptable),
                                                         vtc.dimod_change(shape, bqm, kind)])
                (t_orvane, _), (t_dimod, _) = timed
                size = len(model.objective)
                print(f"{shape:>7} {size:>6} {kind + ' to ' + vtc.TARGET[kind]:>15} {1e6 * t_orvane:>10.1f} "
                      f"{1e6 * t_dimod:>9.1f} {t_dimod / t_orvane:>10.2f} {1e9 * t_orvane / size:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
