"""Term-by-term dump of a few hundred seeded conversions, results and evaluations.

Usage: .venv/bin/python scripts/conversion_dump.py OUTDIR [--only SUBSTRING]

Writes one text file per case into OUTDIR: every term of the intermediate objective and of each
constraint (left side, relation, bounds, weight, label, penalty) in stored order with coefficients
as float.hex, the mapping entries in order, the variables of the allocator (id, name, type,
bounds), warnings and log records, and for some cases the result of a solve through a custom
client that returns seeded random samples (objective, feasibility, values), evaluations of the
objective and constraints on those values, and substitutions. Compare two builds with
`diff -r OUT_OLD OUT_NEW` (about 530 cases, 350 MB, under a minute on 8 cores). A change that must
alter a stored order or a coefficient shows here first: a conversion change lands with this dump
unchanged, or with every difference explained.
"""

import datetime
import logging
import os
import sys
import warnings

import numpy as np

import orvane

BINARY_QUAD = orvane.AcceptableDegrees(objective={"Binary": "Quadratic"})
ISING_QUAD = orvane.AcceptableDegrees(objective={"Ising": "Quadratic"})
BINARY_HIGH = orvane.AcceptableDegrees(objective={"Binary": "HighOrder"})
ISING_HIGH = orvane.AcceptableDegrees(objective={"Ising": "HighOrder"})
BINARY_CONSTRAINED = orvane.AcceptableDegrees(
    objective={"Binary": "Quadratic"}, equality_constraints={"Binary": "Linear"},
    inequality_constraints={"Binary": "Linear"})
MIXED_LINEAR = orvane.AcceptableDegrees(
    objective={"Binary": "Quadratic", "Integer": "Quadratic", "Real": "Linear"},
    equality_constraints={"Binary": "Quadratic", "Integer": "Linear", "Real": "Linear"},
    inequality_constraints={"Binary": "Quadratic", "Integer": "Linear", "Real": "Linear"})
ISING_CONSTRAINED = orvane.AcceptableDegrees(
    objective={"Ising": "Quadratic"}, equality_constraints={"Ising": "Quadratic"},
    inequality_constraints={"Ising": "Quadratic"})

TARGETS = {
    "binquad": BINARY_QUAD, "isingquad": ISING_QUAD, "binhigh": BINARY_HIGH, "isinghigh": ISING_HIGH,
    "bincons": BINARY_CONSTRAINED, "mixed": MIXED_LINEAR, "isingcons": ISING_CONSTRAINED,
}


def hexf(c):
    return float(c).hex()


def poly_lines(p):
    return [f"  {tuple(ids)} {hexf(c)}" for ids, c in p.as_dict().items()]


def var_line(v):
    return f"{v.id} {v.name} {v.type} {v.lower_bound} {v.upper_bound}"


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(f"{record.levelname}: {record.getMessage()}")


def dump_model(out, title, model):
    out.append(f"== {title}")
    out.append(" objective:")
    out.extend(poly_lines(model.objective))
    for k, c in enumerate(model.constraints):
        left, op, right = c.conditional
        out.append(f" constraint {k}: {op} {right!r} weight={c.weight!r} label={c.label!r}")
        out.extend(poly_lines(left))
        out.append("  penalty:")
        out.extend(poly_lines(c.penalty))


class SampleClient:
    """Returns `reads` seeded random samples over the intermediate variables."""

    def __init__(self, acceptable, seed, reads=6):
        self.acceptable_degrees = acceptable
        self.seed = seed
        self.reads = reads

    def solve(self, objective, constraints, dry_run):
        if dry_run:
            return None
        ids = set()
        for ids_ in objective.as_dict():
            ids.update(ids_)
        for c in constraints:
            for ids_ in c.conditional[0].as_dict():
                ids.update(ids_)
        n = 1 + max(ids, default=-1)
        rng = np.random.default_rng(self.seed)
        ising = any(t == orvane.VariableType.Ising for t in self.acceptable_degrees.objective)
        rows = rng.integers(0, 2, size=(self.reads, n)).astype(float)
        if ising:
            rows = 2 * rows - 1
        found = datetime.timedelta(seconds=1)
        r = type("Response", (), {})()
        r._solutions = [(list(row), found) for row in rows]
        r._response_time = found
        r._execution_time = found
        return r


def run_case(name, build, target, options, solve_seed=None):
    out = []
    handler = Capture()
    logger = logging.getLogger("orvane")
    logger.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            orvane.set_seed(1234)
            gen, model = build()
            dump_model(out, "source", model)
            try:
                im, mapping = model.to_intermediate_model(TARGETS[target], **options)
            except Exception as e:  # noqa: BLE001 - the failure is part of the record
                out.append(f"conversion failed: {type(e).__name__}: {e}")
            else:
                dump_model(out, "intermediate", im)
                out.append("== mapping")
                for key, image in mapping.items():
                    out.append(f" {var_line(key)} ->")
                    out.extend(poly_lines(image))
                out.append("== allocator after conversion")
                for v in gen.variables:
                    out.append(" " + var_line(v))
                # A second conversion must not disturb the registry or give another model.
                im2, _ = model.to_intermediate_model(TARGETS[target], **options)
                out.append(f"== second conversion same objective: {im2.objective.as_dict() == im.objective.as_dict()}")
            if solve_seed is not None:
                client = SampleClient(TARGETS[target], solve_seed)
                try:
                    result = orvane.solve(model, client, **options)
                except Exception as e:  # noqa: BLE001
                    out.append(f"solve failed: {type(e).__name__}: {e}")
                else:
                    out.append("== result")
                    for s in result:
                        out.append(f" objective={hexf(s.objective)} feasible={s.feasible}")
                        vals = s.values
                        out.append("  values: " + " ".join(f"{k.id}:{hexf(v)}" for k, v in vals.items()))
                        out.append(f"  evaluate objective: {hexf(model.objective.evaluate(vals))}")
                        for c in model.constraints:
                            out.append(f"  evaluate left: {hexf(c.conditional[0].evaluate(vals))}"
                                       f" satisfied={c.is_satisfied(vals)}")
                        out.append(f"  evaluate default=None:")
                        out.extend(poly_lines(model.objective.evaluate(vals, None)))
                    if len(result) == 0:
                        out.append("== no solutions")
                    else:
                        # substitute half of the variables of the objective by their values in the best
                        best = result[0].values
                        variables = model.objective.variables
                        half = {v: best[v] for v in variables[::2] if v in best}
                        out.append("== substitute half")
                        out.extend(poly_lines(model.objective.substitute(half)))
            for w in caught:
                out.append(f"warning {w.category.__name__}: {w.message}")
    finally:
        logger.removeHandler(handler)
    out.extend(f"log {r}" for r in handler.records)
    return "\n".join(out) + "\n"


# --- model builders ---------------------------------------------------------------------------------

def variables(gen, kind, n, bounds):
    """n variables of `kind`, with bounds when given."""
    return gen.array(kind, n, bounds=bounds) if bounds else gen.array(kind, n)


def dense(kind, n, seed, bounds=None):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        x = variables(gen, kind, n, bounds)
        q = rng.uniform(-1, 1, size=(n, n))
        q[rng.random((n, n)) < 0.1] = 0.0
        p = x @ q @ x + rng.uniform(-1, 1, n) @ x + 0.5
        return gen, orvane.Model(p)
    return build


def sparse_pieces(kind, m, seed, bounds=None):
    """m random pairs over m/5 variables, ids in random order, built with += in pieces."""
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        nv = max(2, m // 5)
        x = variables(gen, kind, nv, bounds)
        p = orvane.Poly(0.0)
        for piece in range(4):
            i = rng.integers(0, nv, m // 4)
            j = rng.integers(0, nv, m // 4)
            w = rng.uniform(-2, 2, m // 4)
            w[::17] = 0.0
            p += (x.take(i.tolist()) * x.take(j.tolist()) * w).sum()
            p += (x.take(rng.permutation(nv)[: nv // 3].tolist()) * rng.uniform(-1, 1, nv // 3)).sum()
        return gen, orvane.Model(p)
    return build


def chain(kind, n, seed, bounds=None):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        x = variables(gen, kind, n, bounds)
        b = rng.uniform(-1, 1, n - 1)
        a = rng.uniform(-1, 1, n)
        p = (x[:-1] * x[1:] * b).sum() + (x * a).sum()
        return gen, orvane.Model(p)
    return build


def higher(kind, n, seed, degree):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        x = gen.array(kind, n)
        p = orvane.Poly(0.0)
        for _ in range(3 * n):
            ids = rng.integers(0, n, degree)
            t = orvane.Poly(float(rng.uniform(-1, 1)))
            for i in ids:
                t = t * x[int(i)]
            p += t
        p += (x[:-1] * x[1:]).sum() - 0.25
        return gen, orvane.Model(p)
    return build


def mixed_types(seed):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        b = gen.array("Binary", 6)
        s = gen.array("Ising", 4)
        n = gen.array("Integer", 3, bounds=(-2, 5))
        r = gen.array("Real", 2, bounds=(-1.5, 2.0))
        p = (b[:4] * s).sum() + 3 * n[0] * b[5] - 2 * n[1] * n[2] + r[0] * b[1] + 0.5 * r[1] \
            + float(rng.uniform(-1, 1)) * s[0] * s[1] * b[2]
        cons = [orvane.equal_to(b[0] + b[1] + n[0], 2), orvane.less_equal(n[1] + 2 * b[2] + b[3], 4),
                orvane.greater_equal(s[0] + s[1] + b[4], 0), orvane.clamp(n[2] + b[5], (-1, 3))]
        return gen, orvane.Model(p, orvane.ConstraintList(cons))
    return build


def knapsack(items, bins, seed, formulation=None, weight=1.0):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        y = gen.array("Integer", (items, bins), bounds=(0, 2))
        w = rng.integers(1, 9, items)
        cap = rng.integers(items, 3 * items, bins)
        val = rng.uniform(0, 1, (items, bins))
        obj = -(val * y).sum()
        cons = []
        for i in range(items):
            cons.append(orvane.equal_to(y[i, :].sum(), 1) * weight)
        for k in range(bins):
            row = (y[:, k] * w).sum()
            cons.append(orvane.less_equal(row, int(cap[k])) if formulation is None else
                        orvane.less_equal(row, int(cap[k]), penalty_formulation=formulation))
        return gen, orvane.Model(obj, orvane.ConstraintList(cons))
    return build


def one_hot_dense(n, seed):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        q = gen.array("Binary", (n, n))
        d = rng.uniform(0, 1, (n, n))
        obj = orvane.einsum("ij,ki,kj->", d, q[:-1], q[1:])
        cons = orvane.one_hot(q, axis=1) + orvane.one_hot(q, axis=0)
        return gen, orvane.Model(obj, cons * 2.0)
    return build


def domain_walls(n, seed):
    def build():
        rng = np.random.default_rng(seed)
        gen = orvane.VariableGenerator()
        x = gen.array("Binary", (3, n))
        obj = (x * rng.uniform(-1, 1, (3, n))).sum()
        cons = orvane.domain_wall(x, "wall")
        return gen, orvane.Model(obj, cons)
    return build


def cases():
    out = []
    integer_methods = ["Unary", "Linear", "Binary", "Default"]
    for seed in range(3):
        for kind in ["Binary", "Ising"]:
            for target in ["binquad", "isingquad", "binhigh", "isinghigh"]:
                out.append((f"dense_{kind}_{target}_{seed}", dense(kind, 8 + 13 * seed, seed), target, {}, seed))
                out.append((f"dense_big_{kind}_{target}_{seed}", dense(kind, 90 + 40 * seed, seed), target, {}, None))
                out.append((f"sparse_{kind}_{target}_{seed}", sparse_pieces(kind, 400 * (seed + 1), seed), target, {}, seed))
                out.append((f"sparse_big_{kind}_{target}_{seed}", sparse_pieces(kind, 12000, seed), target, {}, None))
                out.append((f"chain_{kind}_{target}_{seed}", chain(kind, 50 + 500 * seed, seed), target, {}, seed))
                out.append((f"chain_big_{kind}_{target}_{seed}", chain(kind, 6000, seed), target, {}, None))
        for kind in ["Binary", "Ising"]:
            for degree in [3, 4]:
                for target in ["binquad", "isingquad", "binhigh", "isinghigh"]:
                    for quad in ["Substitute", "IshikawaKZFD"]:
                        out.append((f"higher{degree}_{kind}_{target}_{quad}_{seed}", higher(kind, 12 + 5 * seed, seed, degree),
                                    target, {"quadratization_method": quad}, seed))
        for method in integer_methods:
            for bounds in [(0, 3), (0, 100), (-5, 300), (2, 2)]:
                if method == "Unary" and bounds[1] > 100:
                    continue
                for target in ["binquad", "isingquad", "mixed"]:
                    out.append((f"int_chain_{method}_{bounds[0]}_{bounds[1]}_{target}_{seed}",
                                chain("Integer", 20 + 40 * seed, seed, bounds), target,
                                {"integer_encoding_method": method}, seed if bounds[1] < 200 else None))
                out.append((f"int_dense_{method}_{bounds[0]}_{bounds[1]}_{seed}", dense("Integer", 6 + 3 * seed, seed, bounds),
                            "binquad", {"integer_encoding_method": method}, None))
                if bounds[1] > 3:
                    continue
                out.append((f"int_sparse_{method}_{bounds[0]}_{bounds[1]}_{seed}", sparse_pieces("Integer", 1000, seed, bounds),
                            "binquad", {"integer_encoding_method": method}, None))
        for method in ["Random4", "Random16"]:
            out.append((f"real_chain_{method}_{seed}", chain("Real", 40, seed, (-1.0, 2.0)), "binquad",
                        {"real_encoding_method": method}, None))
        for target in ["binquad", "isingquad", "bincons", "mixed", "isingcons"]:
            out.append((f"mixed_{target}_{seed}", mixed_types(seed), target, {}, seed))
            out.append((f"knapsack_{target}_{seed}", knapsack(6 + 4 * seed, 3, seed), target, {}, seed))
            out.append((f"onehot_{target}_{seed}", one_hot_dense(5 + seed, seed), target, {}, seed))
            out.append((f"domainwall_{target}_{seed}", domain_walls(6, seed), target, {}, seed))
        for formulation in ["Default", "IntegerVariable", "Relaxation", "LinearRelaxation", "QuadraticRelaxation"]:
            out.append((f"knapsack_form_{formulation}_{seed}", knapsack(5, 3, seed, formulation, 2.5), "binquad", {}, seed))
        out.append((f"knapsack_big_{seed}", knapsack(100, 10, seed), "binquad", {}, None))
    return out


def main():
    outdir = sys.argv[1]
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    os.makedirs(outdir, exist_ok=True)
    done = 0
    for name, build, target, options, solve_seed in cases():
        if only and only not in name:
            continue
        try:
            text = run_case(name, build, target, options, solve_seed)
        except Exception as e:  # noqa: BLE001 - a failure to build is recorded, not fatal
            text = f"case failed: {type(e).__name__}: {e}\n"
        with open(os.path.join(outdir, name + ".txt"), "w") as f:
            f.write(text)
        done += 1
    print(f"{done} cases written to {outdir}")


if __name__ == "__main__":
    main()
