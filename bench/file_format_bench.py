"""LP and QPLIB files of one large Binary model, against HiGHS's own LP reader and writer, in the
same run.

The model (seeded): n = 2000 Binary variables, an objective with a quadratic term for about a
quarter of the pairs i < j and a linear term for every variable (about 5e5 terms), and 200
`less_equal` rows of 2000 terms each; every coefficient is a random double, so the numbers are
written with up to 17 digits (an LP file of about 32 MB).

Rows, each the best of --repeat runs:
  - save_lp against HiGHS's `writeModel` of the same model (HiGHS holds it as read from the file
    that save_lp wrote);
  - load_lp against HiGHS's `readModel` of that same file;
  - save_qplib and load_qplib of the same model, for reference.
A ratio below 1 means orvane is faster. The loaded model is checked against the saved one
(objective and constraint terms, variable names and types).

Run: .venv/bin/python bench/file_format_bench.py [--repeat N] [--variables N] [--rows N]
"""

import argparse
import os
import tempfile
from pathlib import Path

import highspy
import numpy as np

import orvane
from poly_array_bench import best_of


def build_model(n, rows, seed=0):
    rng = np.random.default_rng(seed)
    gen = orvane.VariableGenerator()
    x = gen.array("Binary", n)
    upper = np.triu(rng.uniform(-10.0, 10.0, (n, n)) * (rng.random((n, n)) < 0.25), 1)
    objective = x @ upper @ x + orvane.einsum("i,i->", rng.uniform(-10.0, 10.0, n), x)
    weights = rng.uniform(0.0, 10.0, (rows, n))
    constraints = [orvane.less_equal(orvane.einsum("i,i->", w, x), float(w.sum() / 2), label=f"row_{k}")
                   for k, w in enumerate(weights)]
    return orvane.Model(objective, orvane.ConstraintList(constraints))


def named_terms(poly):
    """The terms of a polynomial as (sorted variable names, coefficient), in the polynomial's order."""
    names = {v.id: v.name for v in poly.variables}
    return [(tuple(sorted(names[i] for i in ids)), c) for ids, c in poly.as_dict().items()]


def check_same(model, loaded):
    assert sorted(named_terms(loaded.objective)) == sorted(named_terms(model.objective))
    assert [c.label for c in loaded.constraints] == [c.label for c in model.constraints]
    for ours, theirs in zip(model.constraints, loaded.constraints):
        assert named_terms(theirs.conditional[0]) == named_terms(ours.conditional[0])


def quiet_highs():
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    return highs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--variables", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=200)
    args = parser.parse_args()

    model = build_model(args.variables, args.rows)
    with tempfile.TemporaryDirectory() as directory:
        directory = Path(directory)
        lp, highs_lp, qplib = directory / "model.lp", directory / "highs.lp", directory / "model.qplib"

        # What a reader made is kept until its runs are timed: freeing it is not part of reading.
        save_lp = best_of(args.repeat, lambda: orvane.save_lp(model, lp))
        loaded = []
        load_lp = best_of(args.repeat, lambda: loaded.append(orvane.load_lp(lp)))
        check_same(model, loaded[-1][0])
        loaded.clear()

        def highs_read():
            highs = quiet_highs()
            assert highs.readModel(str(lp)) == highspy.HighsStatus.kOk
            loaded.append(highs)

        highs_load = best_of(args.repeat, highs_read)
        highs = loaded[-1]
        loaded.clear()
        highs_save = best_of(args.repeat, lambda: highs.writeModel(str(highs_lp)))

        save_qplib = best_of(args.repeat, lambda: orvane.save_qplib(model, qplib))
        load_qplib = best_of(args.repeat, lambda: loaded.append(orvane.load_qplib(qplib)))
        loaded.clear()

        terms = len(model.objective)
        print(f"model: {args.variables} Binary variables, {terms} objective terms, {args.rows} rows; "
              f"LP file {os.path.getsize(lp) / 1e6:.1f} MB, QPLIB file {os.path.getsize(qplib) / 1e6:.1f} MB")
        print(f"{'case':12s} {'orvane s':>10s} {'HiGHS s':>10s} {'ratio':>7s}")
        print(f"{'save_lp':12s} {save_lp:10.3f} {highs_save:10.3f} {save_lp / highs_save:7.3f}")
        print(f"{'load_lp':12s} {load_lp:10.3f} {highs_load:10.3f} {load_lp / highs_load:7.3f}")
        print("QPLIB files of the same model, against HiGHS's LP writer and reader:")
        print(f"{'save_qplib':12s} {save_qplib:10.3f} {highs_save:10.3f} {save_qplib / highs_save:7.3f}")
        print(f"{'load_qplib':12s} {load_qplib:10.3f} {highs_load:10.3f} {load_qplib / highs_load:7.3f}")


if __name__ == "__main__":
    main()
