// The translation of polynomials and constraints into a Gurobi model, checked call by call on the
// stand-in library: columns with their bounds and types, linear and quadratic rows, the
// objective, penalties folded into it, and the degree and allocator checks.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../poly_test_support.hpp"
#include "gurobi_test_support.hpp"
#include "libvek/client/gurobi/client.hpp"
#include "libvek/client/gurobi/model_translation.hpp"
#include "libvek/poly/quad_csr.hpp"

namespace {

using gurobi_test::ErrorOf;
using libvek::Conditional;
using libvek::Constraint;
using libvek::GurobiConstraints;
using libvek::IndexType;
using libvek::Poly;
using libvek::VariableType;
using poly_test::TermEntry;
using Kind = Conditional::Kind;
using Lines = std::vector<std::string>;

class Translation : public gurobi_test::StandinTest {
protected:
    void SetUp() override {
        // The base reset has to run first: a version, failing call or refused environment set by
        // an earlier test would otherwise still apply here.
        StandinTest::SetUp();
        client.library_path.Set(gurobi_test::StandinLibraryPath());
    }

    // Adds a single variable. Ids count up from 0 in order of creation, and the expected lines use
    // them directly as column numbers, so reordering the Var calls of a test changes its expected
    // trace. With no bounds given, the column is written as -inf to inf, binaries included.
    IndexType Var(VariableType type, std::optional<double> lower = std::nullopt, std::optional<double> upper = std::nullopt) {
        return allocator->AddVariables(type, "v", {}, lower, upper);
    }
    Poly P(const std::vector<TermEntry>& terms) const { return poly_test::MakePoly(allocator, terms); }

    // A constraint with a given penalty (the zero polynomial unless said).
    static std::shared_ptr<Constraint> Make(Kind kind, const Poly& left, double bound, double lower = 0.0,
                                            const Poly& penalty = Poly()) {
        // The bound travels in the upper position for every kind, GE and GT included; the lower
        // one matters for BW, where Make(BW, p, 3.0, 1.0) means 1 <= p <= 3. The empty name is why
        // the expected rows end in ''.
        return std::make_shared<Constraint>(Conditional(left, kind, lower, bound), penalty, "", 0.0);
    }

    // The model calls of a build: its part of the trace less the parameters and the releases, the
    // linear objective coefficients (set in the polynomial's storage order) sorted.
    Lines Build(const Poly& objective, const GurobiConstraints& constraints = {}, bool model_checked = false) {
        // Marks where this build begins, so a test can build several times without resetting the
        // trace. It is set before the build, which lets ModelCalls() show the partial trace of a
        // build that threw.
        first_line_ = state().Trace().size();
        { const gurobi::Model model = client.BuildModel(objective, constraints, model_checked); }
        // The inner block has already destroyed the model, so its release lines are in the trace
        // by now and get filtered out.
        return ModelCalls();
    }
    Lines ModelCalls() const {
        const Lines trace = state().Trace();
        Lines calls;
        for (std::size_t k = first_line_; k < trace.size(); ++k) {
            // The GRBfree prefix covers both GRBfreemodel and GRBfreeenv. Of the parameter calls
            // only the integer ones are dropped; a double or string parameter set on the client
            // would stay in the result.
            if (trace[k].rfind("GRBsetintparam", 0) != 0 && trace[k].rfind("GRBfree", 0) != 0) calls.push_back(trace[k]);
        }
        // Only the first unbroken run of coefficient lines is sorted, so the position of that run
        // among the other calls is still checked. The order is that of text: "Obj 10" would come
        // before "Obj 2". Without coefficients both ends are calls.end() and nothing is sorted.
        auto is_coefficient = [](const std::string& line) { return line.rfind("GRBsetdblattrelement", 0) == 0; };
        const auto first = std::find_if(calls.begin(), calls.end(), is_coefficient);
        std::sort(first, std::find_if_not(first, calls.end(), is_coefficient));
        return calls;
    }

    libvek::GurobiClient client;
    // All polynomials of a test must share this allocator, since a build that mixes allocators is
    // refused.
    std::shared_ptr<libvek::VariableAllocator> allocator = std::make_shared<libvek::VariableAllocator>();

private:
    std::size_t first_line_ = 0;
};

// The constant on the left side moves to the right: 2b + 3 <= 5 is written as 2b < 2. The BW
// constraint becomes two rows over the same terms, the upper bound 3 before the lower bound 1.
// Variable i is absent from the objective but gets its column through the constraints, and all
// rows precede the objective.
TEST_F(Translation, ALinearModelRowByRow) {
    const IndexType b = Var(VariableType::Binary);
    const IndexType r = Var(VariableType::Real, 0.0, 4.0);
    const IndexType i = Var(VariableType::Integer, -2.0, 3.0);
    const Poly objective = P({{{b}, 2.0}, {{r}, -3.0}, {{}, 5.0}});
    const GurobiConstraints constraints{
        Make(Kind::LE, P({{{b}, 2.0}, {{}, 3.0}}), 5.0),
        Make(Kind::GE, P({{{r}, 1.0}, {{i}, 1.0}}), -1.0),
        Make(Kind::EQ, P({{{b}, 1.0}, {{i}, 1.0}}), 1.0),
        Make(Kind::BW, P({{{r}, 1.0}, {{i}, 1.0}}), 3.0, 1.0),
    };
    EXPECT_EQ(Build(objective, constraints), (Lines{
                                                 "GRBnewmodel",
                                                 "GRBaddvars [-inf,0,-2] [inf,4,3] BCI",
                                                 "GRBaddconstr [0] [2] < 2 ''",
                                                 "GRBaddconstr [1,2] [1,1] > -1 ''",
                                                 "GRBaddconstr [0,2] [1,1] = 1 ''",
                                                 "GRBaddconstr [1,2] [1,1] < 3 ''",
                                                 "GRBaddconstr [1,2] [1,1] > 1 ''",
                                                 "GRBsetdblattrelement Obj 0 2",
                                                 "GRBsetdblattrelement Obj 1 -3",
                                                 "GRBsetdblattr ObjCon 5",
                                             }));
}

// A strict relation over sides that take only integer values moves its bound by 1; otherwise by
// 1e-10.
TEST_F(Translation, StrictRelationsMoveTheirBound) {
    const IndexType b = Var(VariableType::Binary);
    const IndexType i = Var(VariableType::Integer, 0.0, 5.0);
    const IndexType r = Var(VariableType::Real, 0.0, 1.0);
    struct Case {
        Kind kind;
        Poly left;
        double bound;
        std::string row;
    };
    // The constant is moved before the bound is judged: i + 0.5 > 1.5 becomes i > 1, which is
    // integer and so gives 2. The step is 1 whatever the coefficients are, so 3bi < 6 gives 5. One
    // real variable, one fractional coefficient (0.5b) or a fractional bound (0.5) is enough to
    // select the small step, as in 1 - 1e-10 = 0.9999999999.
    const std::vector<Case> cases{
        {Kind::LT, P({{{b}, 1.0}, {{i}, 1.0}}), 1.0, "GRBaddconstr [0,1] [1,1] < 0 ''"},
        {Kind::GT, P({{{b}, 1.0}, {{i}, 2.0}}), 1.0, "GRBaddconstr [0,1] [1,2] > 2 ''"},
        {Kind::GT, P({{{i}, 1.0}, {{}, 0.5}}), 1.5, "GRBaddconstr [1] [1] > 2 ''"},
        {Kind::LT, P({{{b, i}, 3.0}}), 6.0, "GRBaddqconstr null null [0] [1] [3] < 5 ''"},
        {Kind::LT, P({{{b}, 1.0}, {{r}, 1.0}}), 1.0, "GRBaddconstr [0,2] [1,1] < 0.9999999999 ''"},
        {Kind::LT, P({{{b}, 0.5}}), 1.0, "GRBaddconstr [0] [0.5] < 0.9999999999 ''"},
        {Kind::GT, P({{{b}, 1.0}, {{i}, 1.0}}), 0.5, "GRBaddconstr [0,1] [1,1] > 0.5000000001 ''"},
    };
    for (const Case& c : cases) {
        const Lines calls = Build(Poly(), {Make(c.kind, c.left, c.bound)});
        // The zero objective writes nothing, which leaves the new model, the columns and one row.
        // The assertion must stop the test on another count, because calls[2] is read next.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2], c.row);
    }
}

// A row with a product goes through GRBaddqconstr, linear part first, and a row without linear
// terms passes null for that part. The square of n appears as the pair (2,2) with its coefficient
// unchanged. The quadratic objective terms come last, after the constant.
TEST_F(Translation, AQuadraticObjectiveWithQuadraticRows) {
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    const IndexType n = Var(VariableType::Integer, 0.0, 5.0);
    const Poly objective = P({{{x, y}, 2.0}, {{n, n}, 1.0}, {{x}, -3.0}, {{n}, -6.8}, {{}, 11.56}});
    const GurobiConstraints constraints{
        Make(Kind::LE, P({{{x, y}, 1.0}, {{n}, 1.0}, {{}, -1.0}}), 2.0),
        Make(Kind::LE, P({{{n, n}, 1.0}}), 10.0),
    };
    EXPECT_EQ(Build(objective, constraints), (Lines{
                                                 "GRBnewmodel",
                                                 "GRBaddvars [-inf,-inf,0] [inf,inf,5] BBI",
                                                 "GRBaddqconstr [2] [1] [0] [1] [1] < 3 ''",
                                                 "GRBaddqconstr null null [2] [2] [1] < 10 ''",
                                                 "GRBsetdblattrelement Obj 0 -3",
                                                 "GRBsetdblattrelement Obj 2 -6.8",
                                                 "GRBsetdblattr ObjCon 11.56",
                                                 "GRBaddqpterms [0,2] [1,2] [2,1]",
                                             }));
}

TEST_F(Translation, AQuadraticEqualityIsTwoRowsBeforeGurobiNinePointFive) {
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    const GurobiConstraints quadratic{Make(Kind::EQ, P({{{x, y}, 1.0}, {{x}, 1.0}}), 1.0)};
    const GurobiConstraints linear{Make(Kind::EQ, P({{{x}, 1.0}, {{y}, 1.0}}), 1.0)};
    struct Case {
        int major, minor;
        Lines quadratic_rows;
    };
    // The pairs lie on both sides of 9.5 and show that the major number decides first: 8.9 still
    // gives two rows despite its minor 9, and 10.0 gives one despite its minor 0.
    const std::vector<Case> cases{
        {9, 1, {"GRBaddqconstr [0] [1] [0] [1] [1] < 1 ''", "GRBaddqconstr [0] [1] [0] [1] [1] > 1 ''"}},
        {8, 9, {"GRBaddqconstr [0] [1] [0] [1] [1] < 1 ''", "GRBaddqconstr [0] [1] [0] [1] [1] > 1 ''"}},
        {9, 5, {"GRBaddqconstr [0] [1] [0] [1] [1] = 1 ''"}},
        {10, 0, {"GRBaddqconstr [0] [1] [0] [1] [1] = 1 ''"}},
    };
    for (const Case& c : cases) {
        state().version[0] = c.major;
        state().version[1] = c.minor;
        Lines rows = Build(Poly(), quadratic);
        // Skips the new model and the columns, leaving the rows alone; the zero objective adds no
        // lines after them.
        EXPECT_EQ(Lines(rows.begin() + 2, rows.end()), c.quadratic_rows) << c.major << "." << c.minor;
        rows = Build(Poly(), linear);
        // A linear equality is one row in every listed version, so the split concerns quadratic
        // rows only.
        EXPECT_EQ(Lines(rows.begin() + 2, rows.end()), Lines{"GRBaddconstr [0,1] [1,1] = 1 ''"});
    }
}

// With no variable in use GRBaddvars is not called at all, and a zero constant is not written
// either.
TEST_F(Translation, AConstantObjectiveAddsNoColumn) {
    EXPECT_EQ(Build(Poly(7.0)), (Lines{"GRBnewmodel", "GRBsetdblattr ObjCon 7"}));
    EXPECT_EQ(Build(Poly()), (Lines{"GRBnewmodel"}));
}

TEST_F(Translation, ColumnsRunFromZeroToTheLargestIdUsed) {
    // The upper bounds 9, 10 and 11 differ so that a column in the wrong place shows in the trace.
    // These three variables are unused, yet they need columns to keep id 3 at column 3.
    for (int k = 0; k < 3; ++k) Var(VariableType::Integer, 0.0, 9.0 + k);
    const IndexType last = Var(VariableType::Real);
    Var(VariableType::Binary);  // never used
    EXPECT_EQ(Build(P({{{last}, 1.0}})),
              (Lines{"GRBnewmodel", "GRBaddvars [0,0,0,-inf] [9,10,11,inf] IIIC", "GRBsetdblattrelement Obj 3 1"}));
    // The solve chain's intermediate model: every variable of the allocator is a column.
    EXPECT_EQ(Build(P({{{last}, 1.0}}), {}, true),
              (Lines{"GRBnewmodel", "GRBaddvars [0,0,0,-inf,-inf] [9,10,11,inf,inf] IIICB", "GRBsetdblattrelement Obj 3 1"}));
}

TEST_F(Translation, TheSparseFormIsReadWithTheSmallerIdFirst) {
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    // With two variables, index 2 stands for "no variable" in a key: (2, y) is the linear term of
    // y and (2, 2) the constant. The polynomial is thus 2xy + 3y + 4, and as a constraint with
    // bound 5 its row gets 5 - 4 = 1.
    const std::vector<std::uint64_t> keys{libvek::detail::PackKey(x, y), libvek::detail::PackKey(2, y),
                                          libvek::detail::PackKey(2, 2)};
    const std::vector<double> values{2.0, 3.0, 4.0};
    const libvek::detail::QuadTermBlock block{keys, values};
    Poly sparse;
    sparse.allocator = allocator;
    sparse.sparse_form = std::make_shared<const libvek::detail::QuadCsr>(libvek::detail::BuildQuadCsr({&block, 1}, 2));
    EXPECT_EQ(Build(sparse, {Make(Kind::LE, sparse, 5.0)}),
              (Lines{"GRBnewmodel", "GRBaddvars [-inf,-inf] [inf,inf] BB", "GRBaddqconstr [1] [3] [0] [1] [2] < 1 ''",
                     "GRBsetdblattrelement Obj 1 3", "GRBsetdblattr ObjCon 4", "GRBaddqpterms [0] [1] [2]"}));
}

// The cubic constraint yields no row. Its penalty 2xy + z is added to the objective x without a
// further factor, giving coefficient 1 for columns 0 and 2 and 2 for the pair (0,1).
TEST_F(Translation, ConstraintsBeyondQuadraticJoinTheObjectiveAsPenalties) {
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    const IndexType z = Var(VariableType::Binary);
    const Poly cubic = P({{{x, y, z}, 1.0}});
    const auto constraint = Make(Kind::LE, cubic, 0.0, 0.0, P({{{x, y}, 2.0}, {{z}, 1.0}}));
    const Lines expected{"GRBnewmodel", "GRBaddvars [-inf,-inf,-inf] [inf,inf,inf] BBB", "GRBsetdblattrelement Obj 0 1",
                         "GRBsetdblattrelement Obj 2 1", "GRBaddqpterms [0] [1] [2]"};
    EXPECT_EQ(Build(P({{{x}, 1.0}}), {constraint}), expected);
    EXPECT_EQ(Build(P({{{x}, 1.0}}), {constraint}, true), expected);

    // From Python, a penalty beyond quadratic is refused; the solve chain's is written as it is.
    const auto cubic_penalty = Make(Kind::LE, cubic, 0.0, 0.0, cubic);
    // The two messages come from different steps: the first from the degree check, the second from
    // writing the term into the model.
    EXPECT_EQ(ErrorOf([&] { Build(Poly(), {cubic_penalty}); }), "the degree of the penalty polynomial is too high to solve");
    EXPECT_EQ(ErrorOf([&] { Build(Poly(), {cubic_penalty}, true); }), "Poly must be quadratic");
}

// A penalty may use variables that were added for it (slack variables): they are columns too.
TEST_F(Translation, APenaltysOwnVariablesAreColumns) {
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    const IndexType z = Var(VariableType::Binary);
    const IndexType slack = Var(VariableType::Integer, 0.0, 2.0);
    // The slack variable, id 3, occurs in the penalty alone, so the column range has to take
    // penalties into account as well as the objective and the constraints.
    const auto constraint = Make(Kind::LE, P({{{x, y, z}, 1.0}}), 2.0, 0.0, P({{{x, y}, 1.0}, {{slack}, -1.0}}));
    EXPECT_EQ(Build(P({{{x}, 1.0}}), {constraint}),
              (Lines{"GRBnewmodel", "GRBaddvars [-inf,-inf,-inf,0] [inf,inf,inf,2] BBBI", "GRBsetdblattrelement Obj 0 1",
                     "GRBsetdblattrelement Obj 3 -1", "GRBaddqpterms [0] [1] [1]"}));
}

TEST_F(Translation, DegreesAreCheckedBeforeAnyGurobiCall) {
    // The Ising variable is refused even at degree 1, with the same message as a cubic term. It
    // also takes id 0, which makes x column 1 in the traces below.
    const IndexType s = Var(VariableType::Ising);
    const IndexType x = Var(VariableType::Binary);
    const IndexType y = Var(VariableType::Binary);
    const IndexType z = Var(VariableType::Binary);
    // Not even a library is needed to refuse them.
    libvek::GurobiClient no_library;
    no_library.library_path.Set("/nonexistent/libgurobi.so");
    for (const Poly& objective : {P({{{s}, 1.0}}), P({{{x, y, z}, 1.0}})}) {
        // Clears the trace so that the emptiness check below speaks for this objective alone.
        state().Reset();
        EXPECT_EQ(ErrorOf([&] { client.BuildModel(objective); }), "the degree of the objective polynomial is too high to solve");
        EXPECT_EQ(ErrorOf([&] { client.BuildModel(objective, {}, false); }),
                  "the degree of the objective polynomial is too high to solve");
        EXPECT_TRUE(state().Trace().empty());
        // The library path does not exist, so getting the degree message rather than a missing
        // library shows which check comes first.
        EXPECT_EQ(ErrorOf([&] { no_library.DryRun(objective); }), "the degree of the objective polynomial is too high to solve");
    }
    // The solve chain's model is not examined; a cubic term fails where it is written.
    EXPECT_EQ(ErrorOf([&] { Build(P({{{x}, 1.0}, {{x, y, z}, 1.0}}), {}, true); }), "Poly must be quadratic");
    // Reads the trace of the build that just threw: the columns and the linear term of x were
    // written before the cubic term stopped it. All four variables are columns here, the Ising one
    // included, with type B.
    EXPECT_EQ(ModelCalls(), (Lines{"GRBnewmodel", "GRBaddvars [-inf,-inf,-inf,-inf] [inf,inf,inf,inf] BBBB",
                                   "GRBsetdblattrelement Obj 1 1"}));
    // A constraint term of degree 3 never reaches the rows through a build; alone it is refused.
    gurobi::Model model = Environment().NewModel();
    // Calls the row writer directly, because a build would turn this constraint into a penalty.
    EXPECT_EQ(ErrorOf([&] { libvek::detail::AddGurobiConstraint(model, *Make(Kind::LE, P({{{x, y, z}, 1.0}}), 1.0), {}); }),
              "constraint must be quadratic");
}

TEST_F(Translation, DifferentAllocatorsAreRefusedAndTheModelReleased) {
    const IndexType x = Var(VariableType::Binary);
    auto other = std::make_shared<libvek::VariableAllocator>();
    const IndexType y = other->AddVariables(VariableType::Binary, "y", {});
    // Reset() leaves the counts of live objects alone, so the test compares with the counts before
    // the build instead of with zero.
    const int models = state().models_alive;
    const int envs = state().envs_alive;
    EXPECT_EQ(ErrorOf([&] {
                  Build(P({{{x}, 1.0}}), {Make(Kind::LE, poly_test::MakePoly(other, {{{y}, 1.0}}), 1.0)});
              }),
              "arithmetic operation between polynomials with different variable allocator is invalid");
    // The model already existed when the polynomials were refused, so the two counts below do test
    // its release during the exception.
    EXPECT_EQ(state().Trace().front(), "GRBnewmodel");
    EXPECT_EQ(state().models_alive, models);
    EXPECT_EQ(state().envs_alive, envs);
}

TEST_F(Translation, TheParametersComeFirstAndALibraryRefusalFailsTheBuild) {
    const IndexType x = Var(VariableType::Binary);
    client.parameters.threads = 2;
    // Makes trace[0] the first call of this build, which the fixed positions below depend on.
    state().Reset();
    { const gurobi::Model model = client.BuildModel(P({{{x}, 1.0}})); }
    const Lines trace = state().Trace();
    ASSERT_GE(trace.size(), 5u);
    EXPECT_EQ(trace[0], "GRBnewmodel");
    EXPECT_EQ(trace[1], "GRBsetintparam LogToConsole 0");
    // Only the prefix is compared, since the test sets no seed and so fixes no value.
    EXPECT_EQ(trace[2].rfind("GRBsetintparam Seed ", 0), 0u);
    EXPECT_EQ(trace[3], "GRBsetintparam Threads 2");
    EXPECT_EQ(trace[4], "GRBaddvars [-inf] [inf] B");

    state().loadenv_code = 10009;
    EXPECT_EQ(ErrorOf([&] { client.BuildModel(P({{{x}, 1.0}})); }), "stand-in: refused");
    // Environments must be granted again, or the next build would fail before reaching its
    // parameters.
    state().loadenv_code = 0;
    // Matched as a prefix of the trace line, so "GRBsetintparam Threads 2" fails while the
    // LogToConsole and Seed calls before it succeed. The expected message contains the source text
    // of the wrapped call, so renaming an argument there changes it.
    state().failing_call = "GRBsetintparam Threads";
    state().failing_code = 10007;
    EXPECT_EQ(ErrorOf([&] { client.BuildModel(P({{{x}, 1.0}})); }),
              "failed to call Gurobi C API GRBsetintparam(env_, name.c_str(), value):10007: stand-in: refused");
}

TEST(TranslationWithoutLibrary, NoLibraryFileFailsTheBuild) {
    // Clears the variable so that an installation named by the machine's GUROBI_HOME cannot be
    // found instead; the old value returns when the test ends.
    gurobi_test::ScopedGurobiHome home(std::nullopt);
    gurobi_test::LogCapture log;
    libvek::GurobiClient client;
    client.library_path.Set("/nonexistent/libgurobi.so");
    // A constant objective passes the degree check, so the call gets as far as looking for the
    // library.
    EXPECT_EQ(ErrorOf([&] { client.DryRun(Poly(1.0)); }), "could not find the Gurobi library");
    EXPECT_EQ(ErrorOf([&] { client.Solve(Poly(1.0), false); }), "could not find the Gurobi library");
    // Version() reports the absent library with a message of its own, unlike DryRun and Solve.
    EXPECT_EQ(ErrorOf([&] { client.Version(); }), "library is not loaded");
}

}  // namespace
