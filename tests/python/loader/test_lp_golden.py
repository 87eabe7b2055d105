"""Fixed outputs of save_lp and load_lp: seeded models saved by save_lp give texts of known SHA-256
digests, and seeded LP texts (the forms other writers use, odd spacing, comments, failures, and
the texts of those models) load into models whose terms, in their order, constraints and
variables have known digests. The digests were taken from the LP writer and reader before their
hot paths were rewritten for speed, so they pin that the rewrite changed no byte of a file and no
term, coefficient bit or term order of a loaded model.

Run as a script, the module prints the digest tables of the installed orvane, which is how they
were made: `python tests/python/loader/test_lp_golden.py`."""

import hashlib
import random
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest

import orvane

# --- models for save_lp ---------------------------------------------------------------------------

INTERESTING = [0.1, 1 / 3, -2.5e-7, 6.02e23, 1e-4, 1e5, -1e-9, 123456789.123, 2 ** 52 + 1, 7.0, -0.5, 5e-324,
               1.7976931348623157e308 / 4, 0.30000000000000004, 1e21, 1e-5, 12345.678e10]


def coefficient(rng):
    choice = rng.random()
    if choice < 0.3:
        return float(rng.choice([1, -1, 2, -3, 5, 0.5]))
    if choice < 0.7:
        return rng.uniform(-1e4, 1e4)
    return rng.choice(INTERESTING)


def bound_pair(rng):
    lower = rng.choice([None, float(rng.randint(-50, 50)), round(rng.uniform(-1e3, 1e3), 3), 0.0])
    upper = rng.choice([None, float(rng.randint(-50, 50)), round(rng.uniform(-1e3, 1e3), 3)])
    if lower is not None and upper is not None and lower > upper:
        lower, upper = upper, lower
    return lower, upper


def golden_model(seed):
    """A model over named and unnamed Binary, Integer and Real variables (some named Constant)
    with linear, quadratic and constant objective terms, long enough lines to break, and rows of
    every kind; seeds from 8 on are large (the objective's quadratic block spans many lines)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rows that no value meets
        return seeded_model(random.Random(seed), seed >= 8)


def seeded_model(rng, large):
    gen = orvane.VariableGenerator()
    variables = list(gen.array("Binary", rng.randint(1, 300 if large else 40)).to_list())
    for k in range(rng.randint(0, 12)):
        kind = rng.choice(["Integer", "Real"])
        name = rng.choice([f"{kind[0].lower()}{k}", f"v({k})", f"Constant_{k}", "Constant" if k == 3 else f"w{k}"])
        variables.append(gen.scalar(kind, bounds=bound_pair(rng), name=name))
    for _ in range(rng.randint(0, 3)):
        variables.append(gen.scalar(rng.choice(["Binary", "Integer", "Real"])))
    objective = orvane.sum([coefficient(rng) * v for v in rng.sample(variables, rng.randint(0, len(variables)))])
    pairs = rng.randint(2000, 6000) if large else rng.randint(0, 60)
    for _ in range(pairs):
        objective += coefficient(rng) * rng.choice(variables) * rng.choice(variables)
    if rng.random() < 0.6:
        objective += coefficient(rng)
    constraints = []
    for k in range(rng.randint(0, 30 if large else 8)):
        left = orvane.sum([coefficient(rng) * v for v in rng.sample(variables, rng.randint(1, len(variables)))])
        if rng.random() < 0.3:
            left += coefficient(rng) * rng.choice(variables) * rng.choice(variables)
        if rng.random() < 0.3:
            left += coefficient(rng)
        label = rng.choice(["", f"c{k}", f"row_{k}"])
        kind = rng.choice(["EQ", "LE", "GE", "BW"])
        bound = round(rng.uniform(-100, 100), rng.randint(0, 6))
        if kind == "EQ":
            constraints.append(orvane.equal_to(left, bound, label))
        elif kind == "LE":
            constraints.append(orvane.less_equal(left, bound, label))
        elif kind == "GE":
            constraints.append(orvane.greater_equal(left, bound, label))
        else:
            constraints.append(orvane.clamp(left, (bound, bound + rng.uniform(0, 50)), label))
    return orvane.Model(objective, orvane.ConstraintList(constraints))


def matrix_model():
    """The benchmark's model in small: x @ Q @ x over 120 Binary variables plus a linear part, and
    rows of weighted sums."""
    rng = np.random.default_rng(7)
    n = 120
    x = orvane.VariableGenerator().array("Binary", n)
    upper = np.triu(rng.uniform(-10.0, 10.0, (n, n)) * (rng.random((n, n)) < 0.25), 1)
    objective = x @ upper @ x + orvane.einsum("i,i->", rng.uniform(-10.0, 10.0, n), x)
    rows = [orvane.less_equal(orvane.einsum("i,i->", w, x), float(w.sum() / 2), f"row_{k}")
            for k, w in enumerate(rng.uniform(0.0, 10.0, (12, n)))]
    return orvane.Model(objective, orvane.ConstraintList(rows))


def shuffled_model():
    """An objective whose terms are stored in no order (a sum of one-term polynomials in random
    order), with enough terms of each degree that the writer sorts them on the worker pool."""
    rng = random.Random(11)
    x = orvane.VariableGenerator().array("Integer", 12000, bounds=(-3, 7)).to_list()
    pairs = {(rng.randrange(12000), rng.randrange(12000)) for _ in range(30000)}
    terms = [coefficient(rng) * x[i] * x[j] for i, j in pairs] + [coefficient(rng) * v for v in x]
    rng.shuffle(terms)
    objective = orvane.Poly(5.0)
    for term in terms:
        objective += term
    return orvane.Model(objective)


def saved_bytes(model, directory):
    path = Path(directory) / "golden.lp"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        orvane.save_lp(model, path)
    return path.read_bytes()


WRITER_CASES = [f"seed {seed}" for seed in range(12)] + ["matrix", "shuffled"]


def writer_case_model(case):
    if case == "matrix":
        return matrix_model()
    if case == "shuffled":
        return shuffled_model()
    return golden_model(int(case.split()[1]))


# --- texts for load_lp ----------------------------------------------------------------------------

NAMES = ["x", "y", "z", "w", "q_{1}", "q_{12}", "Constant", "a.b", "x1e5", "_v", "e", "inf_x", "b3", "c", "x\xe9"]
ODD_NAMES = ["st_x", "free_y", "min", "end", "bounds", "st", "subject", "binary", "nan2", "Constant_1"]
NUMBERS = ["0", "1", "2", "3", "0.5", "1.5", "2.25", "1e-11", "1e-10", "1e-9", "4.9e-324", "1e-400", "1e308", ".5",
           "1.", "00012", "0.1", "0.30000000000000004", "2.5E-3", "-0", "1e+20", "6.02e23", "7", "4"]
ODD_NUMBERS = ["-1", "1.7976931348623157e308", "1e309", "1e999", "inf", "-inf", "Infinity", "nan",
               "123456789012345678901234567890"]


class TextMaker:
    """Random LP texts of one seed; an odd text also uses names and numbers that are keywords,
    out of range or not numbers, doubled signs and stray bytes, and mostly fails."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.odd = self.rng.random() < 0.3
        pool = NAMES + ODD_NAMES if self.odd else NAMES
        self.names = self.rng.sample(pool, self.rng.randint(2, 8))

    def number(self):
        rng = self.rng
        if rng.random() < 0.5:
            return rng.choice(NUMBERS + ODD_NUMBERS if self.odd else NUMBERS)
        if rng.random() < 0.5:
            return str(rng.randint(-5, 9))
        return repr(rng.uniform(-100, 100))

    def name(self):
        return self.rng.choice(self.names)

    def factor(self, depth):
        rng = self.rng
        k = rng.random()
        if k < 0.45:
            return self.name()
        if k < 0.6:
            return self.number()
        if k < 0.7 and depth < 3:
            return "[ " + self.expression(depth + 1) + " ]"
        if k < 0.8:
            exponents = ["2", "3", "0", "1", "2 ^ 2"] + (["1.5", "-1", "x"] if self.odd else [])
            return self.name() + " ^ " + rng.choice(exponents)
        return self.number() + " " + self.name()

    def term(self, depth):
        rng = self.rng
        k = rng.random()
        if k < 0.35:
            return f"{self.number()} {self.name()}"
        if k < 0.55:
            return f"{self.number()} {self.name()} * {self.name()}"
        if k < 0.6:
            return f"{self.name()} * {self.name()}"
        if k < 0.63:
            return f"{self.number()} {self.name()} * {self.name()} * {self.name()}"
        if k < 0.66:
            return self.name() + " / " + rng.choice(["2", "0", "3 x", "1e-11", "4"] if self.odd else ["2", "4", "0.5"])
        if k < 0.69:
            return f"{self.name()} * {self.number()} {self.name()}"
        if k < 0.75:
            return self.factor(depth) + " * " + self.factor(depth)
        if k < 0.8 and depth < 3:
            after = ["/ 2", "* 3", "^ 2", ""] + (["/ 0"] if self.odd else [])
            return "[ " + self.expression(depth + 1) + " ] " + rng.choice(after)
        return self.factor(depth)

    def expression(self, depth=0, count=None):
        rng = self.rng
        count = count if count is not None else rng.randint(1, rng.choice([3, 8, 40]))
        signs = ["+ ", "- "] + (["+ -", "- -"] if self.odd else [])
        parts = []
        for i in range(count):
            parts.append((rng.choice(["", "", "- ", "+ "]) if i == 0 else rng.choice(signs)) + self.term(depth))
        return " ".join(parts)

    def spaced(self, text):
        """Blanks, tabs, comments and line breaks between the tokens of `text`."""
        rng = self.rng
        out = []
        for token in text.split(" "):
            out.append(token)
            k = rng.random()
            if k < 0.08 and (self.odd or not token[:1].isalpha()):
                out.append("\n")
            elif k < 0.1:
                out.append(" \\ comment\n")
            elif k < 0.12:
                out.append("\t")
            else:
                out.append(" ")
        return "".join(out)

    def text(self):
        rng = self.rng
        lines = []
        if rng.random() < 0.9:
            lines.append(rng.choice(["minimize", "Minimize", "max", "MAXIMIZE", "min"]))
            label = rng.choice(["", "", "obj: ", "o: "])
            lines.append(label if rng.random() < 0.05 else " " + label + self.spaced(self.expression()))
        if rng.random() < 0.8:
            lines.append(rng.choice(["subject to", "Subject To", "st", "s.t.", "such that"]))
            for k in range(rng.randint(0, 5)):
                label = rng.choice(["", f"c{k}: ", f"c{k}: "])
                relation = rng.choice(["<=", ">=", "=", "<", ">"] + (["=<"] if self.odd else []))
                rhs = rng.choice(["", "-", "+ ", "- "]) + rng.choice(NUMBERS[:8])
                lines.append(" " + label + self.spaced(self.expression(0, rng.randint(1, 5))) + f" {relation} {rhs}")
        if rng.random() < 0.7:
            lines.append("Bounds")
            for _ in range(rng.randint(0, 5)):
                v = self.name()
                lines.append(rng.choice([f" {v} <= {self.number()}", f" {v} >= {self.number()}",
                                         f" {self.number()} <= {v} <= {self.number()}", f" {v} free",
                                         f" {v} = {self.number()}", " "]))
            if rng.random() < 0.3:
                lines.append(" Constant = 1")
        for _ in range(rng.randint(0, 2)):
            lines.append(rng.choice(["Binaries", "Generals", "bin", "gen", "semis" if rng.random() < 0.1 else "binary"]))
            lines.append(" " + " ".join(rng.sample(self.names, rng.randint(0, len(self.names)))))
        if rng.random() < 0.8:
            lines.append("End")
        data = ("\n".join(lines) + rng.choice(["\n", "", "\n\n"])).encode()
        if self.odd and rng.random() < 0.1:
            data = data.replace(b"x", rng.choice([b"bad\xff", b"\xc3"]), 1)
        if self.odd and rng.random() < 0.1:
            position = rng.randint(0, len(data))
            data = data[:position] + bytes([rng.choice([0x01, 0x7F, ord("("), ord("$"), ord(":")])]) + data[position:]
        return data


def terms(poly):
    return [(ids, c.hex()) for ids, c in poly.as_dict().items()]


def loaded_dump(path, testing):
    """The model that load_lp reads as text: the objective's terms in their order with exact
    coefficients, each constraint (label, kind, bounds, weight, formulation, terms in order) and
    each variable; or the failure."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model, generator = orvane.load_lp(path)
    except (RuntimeError, ValueError) as error:
        return f"{type(error).__name__}: {error}"
    lines = [f"objective {terms(model.objective)}"]
    for c in model.constraints:
        left, kind, bound = c.conditional
        bound = tuple(b.hex() for b in bound) if isinstance(bound, tuple) else bound.hex()
        formulation = testing.constraint_formulation(c) if testing is not None else ""
        lines.append(f"constraint {c.label!r} {kind} {bound} {c.weight} {formulation} {terms(left)}")
    for v in generator.variables:
        lines.append(f"variable {v.id} {v.name!r} {v.type.name} {v.lower_bound!r} {v.upper_bound!r}")
    return "\n".join(lines)


READER_GROUPS = range(8)
TEXTS_PER_GROUP = 60


def group_texts(group):
    """The texts of a group: random texts, then the texts of the writer's models of that seed."""
    texts = [TextMaker(1000 * group + k).text() for k in range(TEXTS_PER_GROUP)]
    with tempfile.TemporaryDirectory() as directory:
        texts.append(saved_bytes(golden_model(group), directory))
    return texts


def group_digest(group, directory, testing):
    digest = hashlib.sha256()
    for k, text in enumerate(group_texts(group)):
        path = Path(directory) / f"text{k}.lp"
        path.write_bytes(text)
        # The file name shows in failure messages; every run uses the same one.
        dump = loaded_dump(path, testing).replace(str(path), "text.lp")
        digest.update(dump.encode("utf-8", "backslashreplace") + b"\0")
    return digest.hexdigest()


# --- the digests ------------------------------------------------------------------------------------

WRITER_DIGESTS = {
    "seed 0": "6e3fd20b06f02d92ec5089d872038060951316fefc71bc559260ddc49aebe01d",
    "seed 1": "43ea211edfded113b6786d25b66df6b8d9881a6886fb2acaf9a91552a6803268",
    "seed 2": "33f1f4797eb8e0a46ba6d822a47750b9df08e8b5aeaddb559618cb33b7eb6e3d",
    "seed 3": "b496c56d1468bcc31013da18edd5f8a58211654ea2a0f0d53800580d10d78559",
    "seed 4": "5511e613bad14ba3f7ca4b0d05d34a4cd031afd5ce4fc360f05dbd34fe17f65f",
    "seed 5": "4f3d23bd00d977ce516b5154dc89c8faa8e5b7b5d14f794df37d9ddcdcde1c8d",
    "seed 6": "9a0e27dd9d29b8a29f02a5a44782ff4c988345d84b522e9247e3e99d08178133",
    "seed 7": "b988e2a4be70dc0ba808cf858ca82c8ecd075df75b27dda38ee468d6aeb62647",
    "seed 8": "6f5f56d38fe77d2bb001a2108062c7d5569644fc8b46a593417808d00af9ac18",
    "seed 9": "cd8a361cec00de4bbab4718844e77c61319f3785587710c515c07d4c18a97c6a",
    "seed 10": "89e5aa9772395de0c20d33f23d4c39a7e012573c25b7027978d9dd1e8981a8d0",
    "seed 11": "8641969c7fcbff0c2862afa18996ea75259a3d0499683b16f93b21feac4f3486",
    "matrix": "bb4d487fda717edb142dd514ae565e160a131b07e3b9064e925cbdd3abcc5ea2",
    "shuffled": "255eae055f30d1ba2c71d73ace657682ab1bdf366f52f3152df42d64b1423677",
}

READER_DIGESTS = {
    0: "f6d934fa0bf1847343b6eaa4e778cfc9fe52fe6eb413971705a0d3fd2182f96f",
    1: "1410c09d386bcb4db28b1f8f891177b7f17c55d1910229b9882c8ef51406b7b8",
    2: "3eea739a81d0cdbc2618bb618261aaf93609a2bd72f03447194ea33e048dd2ce",
    3: "2e62cbd494d23a8ed4fc9e1cfaf9783fde1ba4fa43799c3c44c597329f81d439",
    4: "71ddb6574a92328b3621eff6987c92f511b34fc79dbff138af2f803e78e97eb0",
    5: "bb14f1b187c31be7351cea090ee1deaf56b7c06324a57b18248c965b5a0134fb",
    6: "1b6a647e71705d1327e10ab552bd4d4879fea1c399f1401f85fa709b6ba802d9",
    7: "9e10fd38bcc22a83f2024d83cd0e25a74fdffbdd4d1e5176b6080cbf902faad4",
}


@pytest.mark.parametrize("case", WRITER_CASES)
def test_saved_text_is_unchanged(tmp_path, case):
    assert hashlib.sha256(saved_bytes(writer_case_model(case), tmp_path)).hexdigest() == WRITER_DIGESTS[case]


@pytest.mark.parametrize("group", READER_GROUPS)
def test_loaded_model_is_unchanged(tmp_path, testing, group):
    assert group_digest(group, tmp_path, testing) == READER_DIGESTS[group]


def print_tables():
    testing = getattr(orvane, "_testing", None)
    with tempfile.TemporaryDirectory() as directory:
        print("WRITER_DIGESTS = {")
        for case in WRITER_CASES:
            print(f'    "{case}": "{hashlib.sha256(saved_bytes(writer_case_model(case), directory)).hexdigest()}",')
        print("}\n\nREADER_DIGESTS = {")
        for group in READER_GROUPS:
            print(f'    {group}: "{group_digest(group, directory, testing)}",')
        print("}")


if __name__ == "__main__":
    print_tables()
    sys.exit(0)
