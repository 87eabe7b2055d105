"""`parallel_solve` with many cases of an instant custom client: the default concurrency (the pool
grown to one thread per case for the call) against `concurrency=8`, in the same run.

The model has 105 terms (14 Binary variables, every pair and every variable); the client answers
at once with one solution of zeros. Also printed: what starting and joining as many threads costs
on this machine (Python threads, which include the pthread start), the yardstick for the default's
growth. The default should stay within 2x of `concurrency=8` plus that cost.

Run: .venv/bin/python bench/parallel_solve_bench.py [--repeat N] [--cases 250 500 1000 2000]
"""

import argparse
import datetime
import threading
import time

import orvane
from poly_array_bench import best_of  # (repeat, func): the best time of func()


class InstantResponse:
    def __init__(self, count):
        self._solutions = [([0.0] * count, datetime.timedelta(0))]
        self._response_time = datetime.timedelta(0)
        self._execution_time = datetime.timedelta(0)


class InstantClient:
    acceptable_degrees = orvane.AcceptableDegrees({"Binary": "Quadratic"})

    def solve(self, objective, constraints, dry_run):
        return None if dry_run else InstantResponse(14)


def small_model():
    x = orvane.VariableGenerator().array("Binary", 14)
    objective = x.sum()
    for i in range(14):
        for j in range(i + 1, 14):
            objective = objective + (i - j) * x[i] * x[j]
    return orvane.Model(objective)


def thread_start_cost(count):
    def run():
        threads = [threading.Thread(target=lambda: None) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cases", type=int, nargs="+", default=[250, 500, 1000, 2000])
    args = parser.parse_args()

    model = small_model()
    assert len(model.objective) == 105
    client = InstantClient()
    print(f"{'cases':>6} {'default s':>10} {'conc=8 s':>10} {'threads s':>10} {'default/(2*c8+threads)':>24}")
    for cases in args.cases:
        models = [model] * cases

        def default():
            results = orvane.parallel_solve(models, client)
            assert len(results) == cases

        def eight():
            results = orvane.parallel_solve(models, client, concurrency=8)
            assert len(results) == cases

        t_default = best_of(args.repeat, default)
        t_eight = best_of(args.repeat, eight)
        t_threads = best_of(args.repeat, thread_start_cost(cases))
        bound = 2 * t_eight + t_threads
        print(f"{cases:>6} {t_default:>10.4f} {t_eight:>10.4f} {t_threads:>10.4f} {t_default / bound:>24.2f}")


if __name__ == "__main__":
    main()
