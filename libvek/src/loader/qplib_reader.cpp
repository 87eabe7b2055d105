// The QPLIB reader: content lines and their fields, the section sequence, and the model built from
// what was read (variables with their types and bounds, objective, constraints).
#include "libvek/loader/qplib_reader.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/loader/decimal_text.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/loader/model_file.hpp"
#include "libvek/loader/reader_variables.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/runtime/utf8.hpp"

namespace libvek::loader::qplib {
namespace {

using libvek::detail::IsAsciiDigit;

constexpr const char* UnexpectedEndMessage = "File unexpectedly ended";

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The lines of the text that carry content: not empty, not only spaces and tabs, and not a
// comment (first character other than space and tab is '!', '#' or '%').
class ContentLines {
public:
    explicit ContentLines(std::string_view text) : text_(text) {}

    std::string_view Next() {
        for (;;) {
            if (position_ >= text_.size()) throw FileFormatError(UnexpectedEndMessage);
            std::size_t end = text_.find('\n', position_);
            if (end == std::string_view::npos) end = text_.size();
            const std::string_view line = text_.substr(position_, end - position_);
            position_ = end + 1;
            ++line_number_;
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            if (line[first] == '!' || line[first] == '#' || line[first] == '%') continue;
            return line;
        }
    }

    // The 1-based number of the line that Next returned last.
    std::size_t LineNumber() const noexcept { return line_number_; }

    // Room to reserve for `count` entries: no more than the rest of the text can hold, each entry
    // taking a line of at least two bytes.
    std::size_t Capacity(std::uint64_t count) const noexcept {
        const std::size_t rest = position_ < text_.size() ? text_.size() - position_ : 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, rest / 2));
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t line_number_ = 0;
};

// The fields of one content line, read left to right; each read reports success.
class Fields {
public:
    explicit Fields(std::string_view line) : line_(line) {}

    bool Token(std::string_view& out) {
        SkipSpace();
        const std::size_t start = position_;
        while (position_ < line_.size() && !IsSpace(line_[position_])) ++position_;
        out = line_.substr(start, position_ - start);
        return !out.empty();
    }

    // An optional sign and decimal digits; a leading '-' wraps modulo 2^bits, as unsigned
    // stream extraction does; a magnitude beyond the field fails.
    template <class U>
    bool Unsigned(U& out) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (!Integer(negative, magnitude, std::numeric_limits<U>::max())) return false;
        out = negative ? static_cast<U>(U{0} - static_cast<U>(magnitude)) : static_cast<U>(magnitude);
        return true;
    }

    bool Signed(std::int32_t& out) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        constexpr std::uint64_t most_negative = std::uint64_t{1} << 31;
        if (!Integer(negative, magnitude, most_negative)) return false;
        if (!negative && magnitude == most_negative) return false;
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                       : static_cast<std::int32_t>(magnitude);
        return true;
    }

    // "inf" or "-inf" as a whole token, else a decimal number: optional sign, digits with an
    // optional point, optional exponent with digits. A number beyond the range of doubles reads as
    // the largest double of its sign.
    bool Real(double& out) {
        SkipSpace();
        const std::size_t start = position_;
        std::string_view token;
        Token(token);
        if (token == "inf" || token == "-inf") {
            out = token == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            return true;
        }
        position_ = start;
        std::size_t i = start;
        if (i < line_.size() && (line_[i] == '+' || line_[i] == '-')) ++i;
        std::size_t digits = 0;
        while (i < line_.size() && IsAsciiDigit(line_[i])) ++i, ++digits;
        if (i < line_.size() && line_[i] == '.') {
            ++i;
            while (i < line_.size() && IsAsciiDigit(line_[i])) ++i, ++digits;
        }
        if (digits == 0) return false;
        if (i < line_.size() && (line_[i] == 'e' || line_[i] == 'E')) {
            ++i;
            if (i < line_.size() && (line_[i] == '+' || line_[i] == '-')) ++i;
            if (i >= line_.size() || !IsAsciiDigit(line_[i])) return false;
            while (i < line_.size() && IsAsciiDigit(line_[i])) ++i;
        }
        const loader::detail::DecimalValue decimal = loader::detail::ReadDecimal(line_.substr(start, i - start));
        out = decimal.overflow ? std::copysign(std::numeric_limits<double>::max(), decimal.value) : decimal.value;
        position_ = i;
        return true;
    }

private:
    void SkipSpace() {
        while (position_ < line_.size() && IsSpace(line_[position_])) ++position_;
    }

    bool Integer(bool& negative, std::uint64_t& magnitude, std::uint64_t limit) {
        SkipSpace();
        if (position_ < line_.size() && (line_[position_] == '+' || line_[position_] == '-')) {
            negative = line_[position_] == '-';
            ++position_;
        }
        if (position_ >= line_.size() || !IsAsciiDigit(line_[position_])) return false;
        bool overflow = false;
        magnitude = 0;
        for (; position_ < line_.size() && IsAsciiDigit(line_[position_]); ++position_) {
            const auto digit = static_cast<std::uint64_t>(line_[position_] - '0');
            if (magnitude > (limit - digit) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + digit;
        }
        return !overflow;
    }

    std::string_view line_;
    std::size_t position_ = 0;
};

// A refusal that names the line of the file where it arose.
[[noreturn]] void FailAtLine(std::size_t line, std::string_view message) {
    throw FileFormatError(fmt::format("Line {}: {}", line, message));
}

[[noreturn]] void CannotRead(std::string_view line) {
    throw FileFormatError(fmt::format("Cannot read a finite number from the line \"{}\"", line));
}

// The line with every 'd' and 'D' replaced by 'e', so that 1.0D+20 reads as 1.0e+20.
std::string WithExponentLetters(std::string_view line) {
    std::string text(line);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == 'd' || c == 'D'; }, 'e');
    return text;
}

// The line readers: each consumes one content line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : lines_(text) {}

    std::string ReadToken() {
        const std::string_view line = lines_.Next();
        Fields fields(line);
        std::string_view token;
        if (!fields.Token(token)) CannotRead(line);
        return std::string(token);
    }

    // The 1-based number of the line read last.
    std::size_t LineNumber() const noexcept { return lines_.LineNumber(); }

    template <class U = std::uint64_t>
    U ReadCount() {
        const std::string_view line = lines_.Next();
        Fields fields(line);
        U count{};
        if (!fields.Unsigned(count)) CannotRead(line);
        return count;
    }

    double ReadReal() {
        const std::string line = WithExponentLetters(lines_.Next());
        Fields fields(line);
        double value = 0.0;
        if (!fields.Real(value)) CannotRead(line);
        return value;
    }

    template <class I>
    std::pair<I, double> ReadIndexValue() {
        const std::string line = WithExponentLetters(lines_.Next());
        Fields fields(line);
        I index{};
        double value = 0.0;
        if (!fields.Unsigned(index) || !fields.Real(value)) CannotRead(line);
        return {index, value};
    }

    // Indices (of the given types, in order) and then one real value.
    template <class... I>
    std::pair<std::tuple<I...>, double> ReadIndicesValue() {
        const std::string line = WithExponentLetters(lines_.Next());
        Fields fields(line);
        std::tuple<I...> indices{};
        double value = 0.0;
        const bool read = std::apply([&](auto&... index) { return (fields.Unsigned(index) && ...); }, indices);
        if (!read || !fields.Real(value)) CannotRead(line);
        return {indices, value};
    }

    // An index and an integer type code; or the code alone.
    std::pair<std::uint64_t, std::int32_t> ReadTypeEntry() {
        const std::string_view line = lines_.Next();
        Fields fields(line);
        std::uint64_t index = 0;
        std::int32_t code = 0;
        if (!fields.Unsigned(index) || !fields.Signed(code)) CannotRead(line);
        return {index, code};
    }
    std::int32_t ReadTypeCode() {
        const std::string_view line = lines_.Next();
        Fields fields(line);
        std::int32_t code = 0;
        if (!fields.Signed(code)) CannotRead(line);
        return code;
    }

    // An index and the name of what it numbers (`subject`: "variable name", "constraint label"),
    // which must be UTF-8.
    template <class I>
    std::pair<I, std::string> ReadName(std::string_view subject) {
        const std::string_view line = lines_.Next();
        Fields fields(line);
        I index{};
        std::string_view name;
        if (!fields.Unsigned(index) || !fields.Token(name)) CannotRead(line);
        if (!libvek::detail::IsValidUtf8(name))
            FailAtLine(lines_.LineNumber(), fmt::format(libvek::detail::NotUtf8NameMessage, subject, name));
        return {index, std::string(name)};
    }

    // A count line and that many entries, each read by `read_entry`; `reserve` is first told how
    // many entries the rest of the text can hold at most.
    template <class Reserve, class ReadEntry>
    void ReadSection(Reserve&& reserve, ReadEntry&& read_entry) {
        const std::uint64_t count = ReadCount();
        reserve(lines_.Capacity(count));
        for (std::uint64_t k = 0; k < count; ++k) read_entry();
    }

    // Lines that are read and dropped: a default, a count and that many index-value entries.
    template <class I>
    void SkipValues() {
        ReadReal();
        ReadSection([](std::size_t) {}, [&] { ReadIndexValue<I>(); });
    }

private:
    ContentLines lines_;
};

// The memory that the declared counts alone may make the model take, whatever the text lists: a
// fixed part and a part per byte of text, so that a short text cannot declare a model that
// exhausts memory (every other storage of the reader grows with the entries that the text holds).
// A variable takes its record and perhaps a term of the objective; a constraint that a default
// bound keeps takes its own object, even with an empty left side.
class DeclaredModelBudget {
public:
    static constexpr std::uint64_t BaseBytes = std::uint64_t{256} << 20;
    static constexpr std::uint64_t BytesPerTextByte = 256;
    static constexpr std::uint64_t BytesPerVariable = 64;
    static constexpr std::uint64_t BytesPerConstraint = 512;

    explicit DeclaredModelBudget(std::size_t text_size)
        : text_size_(text_size), left_(BaseBytes + BytesPerTextByte * std::uint64_t{text_size}) {}

    // Fails at `line`, where the count was declared, when the budget cannot take `count` more
    // items of `size` bytes each.
    void Take(std::uint64_t count, std::uint64_t size, std::size_t line, std::string_view what) {
        if (!TryTake(count, size)) Refuse(count, line, what);
    }

    // Takes `count` items of `size` bytes each when the budget can, and tells whether it did.
    bool TryTake(std::uint64_t count, std::uint64_t size) {
        if (count > left_ / size) return false;
        left_ -= count * size;
        return true;
    }

    [[noreturn]] void Refuse(std::uint64_t count, std::size_t line, std::string_view what) const {
        FailAtLine(line, fmt::format("{} {} are more than a file of {} bytes can describe", count, what, text_size_));
    }

private:
    std::size_t text_size_;
    std::uint64_t left_;
};

VariableType MappedType(std::int32_t code) {
    switch (code) {
        case 0: return VariableType::Real;
        case 1: return VariableType::Integer;
        case 2: return VariableType::Binary;
        default: throw FileFormatError(fmt::format("invalid number `{}` for variable type", code));
    }
}

// Values by 1-based index as a default and the listed entries. For variables the last entry for
// an index wins, for constraints the first.
template <class Index>
struct ListedValues {
    double default_value = 0.0;
    boost::unordered_flat_map<Index, double> listed;

    double At(Index index) const {
        const auto it = listed.find(index);
        return it != listed.end() ? it->second : default_value;
    }
};
using VariableValues = ListedValues<IndexType>;
using ConstraintBoundList = ListedValues<std::uint64_t>;

// The constraint coefficient sections as read, indices 1-based, entries in file order.
struct ConstraintQuadraticEntry {
    std::uint64_t constraint;
    IndexType first;
    IndexType second;
    double value;
};
struct ConstraintLinearEntry {
    std::uint64_t constraint;
    IndexType variable;
    double value;
};

struct ProblemType {
    // Lower-case letters.
    char objective;
    char variables;
    char constraints;  // n, l or q
};

ProblemType ReadProblemType(LineReader& reader) {
    const std::string token = reader.ReadToken();
    if (token.size() != 3) throw FileFormatError("Invalid problem type");
    using libvek::detail::LowerAscii;
    ProblemType type{LowerAscii(token[0]), LowerAscii(token[1]), LowerAscii(token[2])};
    const auto in = [](char c, std::string_view letters) { return letters.find(c) != std::string_view::npos; };
    if (!in(type.objective, "cdlq") || !in(type.variables, "bcgim") || !in(type.constraints, "bcdlnq"))
        throw FileFormatError("Invalid problem type");
    if (type.constraints == 'b') type.constraints = 'n';
    if (type.constraints == 'c' || type.constraints == 'd') type.constraints = 'q';
    return type;
}

ProblemSense ReadSense(LineReader& reader) {
    const std::string token = reader.ReadToken();
    if (libvek::detail::EqualsIgnoringAsciiCase(token, "minimize")) return ProblemSense::Minimize;
    if (libvek::detail::EqualsIgnoringAsciiCase(token, "maximize")) return ProblemSense::Maximize;
    throw FileFormatError("Invalid problem sense");
}

Poly VariablePoly(const std::shared_ptr<VariableAllocator>& allocator, IndexType id) {
    return Poly(allocator, Symbols::One(id));
}

std::string FormatBound(double value) { return libvek::ShortestDoubleText(value); }

// The smallest constraint number in 1..m that no entry of the listings names, if any.
std::optional<std::uint64_t> FirstUnlisted(const std::vector<std::uint64_t>& listed_sorted, std::uint64_t m) {
    std::uint64_t k = 1;
    for (std::uint64_t listed : listed_sorted) {
        if (listed > k) break;
        if (listed == k) ++k;
    }
    if (k <= m) return k;
    return std::nullopt;
}

}  // namespace

void CheckIndex(std::uint64_t index, std::uint64_t count) {
    if (index == 0 || index > count) throw FileFormatError(fmt::format("Invalid index {}", index));
}

std::string FormatLowerBoundError(double lower, double infinity) {
    return fmt::format("Lower bound ({}) should be less than infinity ({})", FormatBound(lower), FormatBound(infinity));
}

std::string FormatUpperBoundError(double upper, double negative_infinity) {
    return fmt::format("Upper bound ({}) should be greater than -infinity ({})", FormatBound(upper),
                       FormatBound(negative_infinity));
}

Poly MakeObjective(const std::shared_ptr<VariableAllocator>& allocator, const ObjectiveData& data,
                   ObjectiveType type, ProblemSense sense, IndexType variable_count) {
    const double s = sense == ProblemSense::Minimize ? 1.0 : -1.0;
    const bool every_variable = std::fabs(s * data.default_linear) > 1e-10;
    // The last entry for a variable wins; entries in index order.
    std::map<IndexType, double> linear;
    for (const auto& [index, value] : data.linear) linear[index] = value;
    const std::uint64_t quadratic = type == ObjectiveType::Quadratic ? data.quadratic.size() : 0;
    const std::uint64_t expected = quadratic + (every_variable ? variable_count : linear.size()) + 1;
    PolyBuilder builder(variable_count > 0 ? allocator : nullptr, expected);
    for (std::uint64_t k = 0; k < quadratic; ++k) {
        const QuadraticEntry& entry = data.quadratic[k];
        const double c = s * 0.5 * entry.value;
        if (std::fabs(c) > 1e-10) builder.AddVariableProduct(entry.row - 1, entry.column - 1, c);
    }
    auto add_linear = [&](IndexType index, double value) {
        const double c = s * value;
        if (std::fabs(c) > 1e-10) builder.AddLinearTerm(index - 1, c);
    };
    if (every_variable) {
        auto listed = linear.begin();
        for (IndexType index = 1; index <= variable_count && index != 0; ++index) {
            if (listed != linear.end() && listed->first == index) {
                add_linear(index, listed->second);
                ++listed;
            } else {
                add_linear(index, data.default_linear);
            }
        }
    } else {
        for (const auto& [index, value] : linear) add_linear(index, value);
    }
    const double constant = s * data.constant;
    if (std::fabs(constant) > 1e-10) builder.AddConstant(constant);
    return builder.Build();
}

namespace detail {

LoadedModel ReadQplib(std::string_view text, PenaltyFormulation formulation, const QplibSizeLimits& limits) {
    LineReader reader(text);

    // --- the sections, in file order ------------------------------------------------------------
    reader.ReadToken();  // problem name
    const ProblemType problem = ReadProblemType(reader);
    const ProblemSense sense = ReadSense(reader);
    DeclaredModelBudget budget(text.size());
    const auto n = reader.ReadCount<IndexType>();
    const std::size_t variable_count_line = reader.LineNumber();
    // Variables beyond the budget are made only when the file names the last of them, as every
    // file that the QPLIB writer writes does (it keeps the ids, declaring the highest id plus one):
    // a count that the text does not back, in any entry, is still refused at its line.
    const bool variables_within_budget = budget.TryTake(n, DeclaredModelBudget::BytesPerVariable);
    IndexType highest_named = 0;  // the highest variable index of a checked entry
    auto check_variable = [&](std::uint64_t index) {
        CheckIndex(index, n);
        highest_named = std::max(highest_named, static_cast<IndexType>(index));
    };
    const bool has_constraints = problem.constraints != 'n';
    const std::uint64_t m = has_constraints ? reader.ReadCount() : 0;
    const std::size_t constraint_count_line = reader.LineNumber();
    if (n > limits.max_variables || m > limits.max_constraints)
        throw QplibSizeLimitExceeded("the file declares more variables or constraints than the limits allow");

    ObjectiveData objective;
    const ObjectiveType objective_type = problem.objective == 'l' ? ObjectiveType::Linear : ObjectiveType::Quadratic;
    if (objective_type == ObjectiveType::Quadratic) {
        reader.ReadSection([&](std::size_t room) { objective.quadratic.reserve(room); }, [&] {
            const auto [indices, value] = reader.ReadIndicesValue<IndexType, IndexType>();
            const auto [i, j] = indices;
            check_variable(i);
            check_variable(j);
            objective.quadratic.push_back(QuadraticEntry{i, j, value});
        });
    }
    objective.default_linear = reader.ReadReal();
    reader.ReadSection([&](std::size_t room) { objective.linear.reserve(room); }, [&] {
        const auto [i, value] = reader.ReadIndexValue<IndexType>();
        check_variable(i);
        objective.linear.emplace_back(i, value);
    });
    objective.constant = reader.ReadReal();

    std::vector<ConstraintQuadraticEntry> constraint_quadratic;
    std::vector<ConstraintLinearEntry> constraint_linear;
    if (problem.constraints == 'q') {
        reader.ReadSection([&](std::size_t room) { constraint_quadratic.reserve(room); }, [&] {
            const auto [indices, value] = reader.ReadIndicesValue<std::uint64_t, IndexType, IndexType>();
            const auto [k, i, j] = indices;
            CheckIndex(k, m);
            check_variable(i);
            check_variable(j);
            constraint_quadratic.push_back(ConstraintQuadraticEntry{k, i, j, value});
        });
    }
    if (has_constraints) {
        reader.ReadSection([&](std::size_t room) { constraint_linear.reserve(room); }, [&] {
            const auto [indices, value] = reader.ReadIndicesValue<std::uint64_t, IndexType>();
            const auto [k, i] = indices;
            CheckIndex(k, m);
            check_variable(i);
            constraint_linear.push_back(ConstraintLinearEntry{k, i, value});
        });
    }

    const double inf = reader.ReadReal();

    ConstraintBoundList constraint_lower;
    ConstraintBoundList constraint_upper;
    if (has_constraints) {
        for (ConstraintBoundList* bounds : {&constraint_lower, &constraint_upper}) {
            bounds->default_value = reader.ReadReal();
            reader.ReadSection([&](std::size_t room) { bounds->listed.reserve(room); }, [&] {
                const auto [k, value] = reader.ReadIndexValue<std::uint64_t>();
                CheckIndex(k, m);
                bounds->listed.try_emplace(k, value);
            });
        }
    }
    // Every constraint takes its side's default unless listed, so a default that bounds makes all
    // m constraints; otherwise only the listed ones can exist.
    const bool defaults_bound = constraint_lower.default_value > -inf || constraint_upper.default_value < inf;
    if (defaults_bound)
        budget.Take(m, DeclaredModelBudget::BytesPerConstraint, constraint_count_line,
                    "constraints with a finite default bound");

    const bool all_binary = problem.variables == 'b';
    VariableValues variable_lower;
    VariableValues variable_upper;
    if (!all_binary) {
        for (VariableValues* bounds : {&variable_lower, &variable_upper}) {
            bounds->default_value = reader.ReadReal();
            reader.ReadSection([&](std::size_t room) { bounds->listed.reserve(room); }, [&] {
                const auto [i, value] = reader.ReadIndexValue<std::uint64_t>();
                check_variable(i);
                bounds->listed.insert_or_assign(static_cast<IndexType>(i), value);
            });
        }
    }

    const bool typed = problem.variables == 'g' || problem.variables == 'm';
    VariableType default_type = problem.variables == 'b'   ? VariableType::Binary
                                : problem.variables == 'c' ? VariableType::Real
                                                           : VariableType::Integer;
    boost::unordered_flat_map<IndexType, VariableType> listed_types;
    if (typed) {
        default_type = MappedType(reader.ReadTypeCode());
        reader.ReadSection([&](std::size_t room) { listed_types.reserve(room); }, [&] {
            const auto [i, code] = reader.ReadTypeEntry();
            check_variable(i);
            listed_types.insert_or_assign(static_cast<IndexType>(i), MappedType(code));
        });
    }

    reader.SkipValues<IndexType>();  // starting point
    if (has_constraints) reader.SkipValues<std::uint64_t>();  // constraint dual values
    reader.SkipValues<IndexType>();  // dual values of the variable bounds

    // Variable names in insertion order; a name already given stays with its first variable.
    std::vector<std::pair<IndexType, std::string>> variable_names;
    boost::unordered_flat_set<std::string> held;
    reader.ReadSection(
        [&](std::size_t room) {
            variable_names.reserve(room);
            held.reserve(room);
        },
        [&] {
            auto [i, name] = reader.ReadName<IndexType>("variable name");
            check_variable(i);
            if (held.insert(name).second) variable_names.emplace_back(i, std::move(name));
        });
    boost::unordered_flat_map<std::uint64_t, std::string> constraint_names;
    reader.ReadSection([&](std::size_t room) { constraint_names.reserve(room); }, [&] {
        auto [k, name] = reader.ReadName<std::uint64_t>("constraint label");
        CheckIndex(k, m);
        constraint_names.insert_or_assign(k, std::move(name));
    });

    if (!variables_within_budget && highest_named < n) budget.Refuse(n, variable_count_line, "variables");

    // --- variables ----------------------------------------------------------------------------
    auto allocator = std::make_shared<VariableAllocator>();
    auto type_of = [&](IndexType index) {
        VariableType type = default_type;
        if (typed) {
            if (const auto it = listed_types.find(index); it != listed_types.end()) type = it->second;
        }
        // An Integer variable that takes only 0 and 1 is Binary.
        if (type == VariableType::Integer && variable_lower.At(index) == 0.0 && variable_upper.At(index) == 1.0)
            type = VariableType::Binary;
        return type;
    };
    if (problem.variables == 'b' || problem.variables == 'c') {
        allocator->AddVariables(default_type, allocator->TakeDefaultName(default_type), {std::size_t{n}});
    } else {
        libvek::detail::CheckVariableCapacity(0, n);
        allocator->records.reserve(n);
        for (IndexType index = 1; index <= n && index != 0; ++index) NewScalarVariable(allocator, type_of(index));
    }
    for (const auto& [index, name] : variable_names) allocator->explicit_names[index - 1] = name;

    std::vector<std::shared_ptr<Constraint>> binary_bounds;
    if (!all_binary) {
        for (IndexType index = 1; index <= n && index != 0; ++index) {
            const double lower = variable_lower.At(index);
            const double upper = variable_upper.At(index);
            if (lower >= inf)
                throw FileFormatError(fmt::format("Cannot set lower bound to infinity on variable {}", index));
            if (upper <= -inf)
                throw FileFormatError(fmt::format("Cannot set upper bound to infinity on variable {}", index));
            const bool has_lower = lower > -inf;
            const bool has_upper = upper < inf;
            VariableRecord& record = allocator->records.Expanded(index - 1);
            if (record.type == VariableType::Binary) {
                auto constraints =
                    MakeBoundConstraints(VariablePoly(allocator, index - 1), has_lower, has_upper, lower, upper);
                for (auto& constraint : constraints) binary_bounds.push_back(std::move(constraint));
            } else {
                record.SetLowerBound(has_lower ? std::optional<double>(lower) : std::nullopt);
                record.SetUpperBound(has_upper ? std::optional<double>(upper) : std::nullopt);
            }
        }
    }

    Poly objective_poly = MakeObjective(allocator, objective, objective_type, sense, n);

    // --- constraints ----------------------------------------------------------------------------
    ConstraintList constraints;
    if (has_constraints) {
        boost::unordered_flat_map<std::uint64_t, Poly> left;
        for (const ConstraintQuadraticEntry& entry : constraint_quadratic) {
            Poly term = VariablePoly(allocator, entry.first - 1) * VariablePoly(allocator, entry.second - 1);
            term *= 0.5 * entry.value;
            left[entry.constraint] += std::move(term);
        }
        for (const ConstraintLinearEntry& entry : constraint_linear) {
            Poly term = VariablePoly(allocator, entry.variable - 1);
            term *= entry.value;
            left[entry.constraint] += std::move(term);
        }

        // When neither default bounds anything, only the listed constraints are visited.
        std::vector<std::uint64_t> listed;
        listed.reserve(constraint_lower.listed.size() + constraint_upper.listed.size());
        for (const auto& entry : constraint_lower.listed) listed.push_back(entry.first);
        for (const auto& entry : constraint_upper.listed) listed.push_back(entry.first);
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

        auto check = [&](std::uint64_t k) {
            const double lower = constraint_lower.At(k);
            const double upper = constraint_upper.At(k);
            if (lower >= inf) throw FileFormatError(FormatLowerBoundError(lower, inf));
            if (upper <= -inf) throw FileFormatError(FormatUpperBoundError(upper, -inf));
        };
        // The first constraint, in index order, whose bounds fail: a listed one or the first that
        // takes both defaults.
        const std::optional<std::uint64_t> unlisted = FirstUnlisted(listed, m);
        const bool defaults_fail = constraint_lower.default_value >= inf || constraint_upper.default_value <= -inf;
        for (std::uint64_t k : listed) {
            if (unlisted && defaults_fail && *unlisted < k) break;
            check(k);
        }
        if (unlisted && defaults_fail) check(*unlisted);

        auto build = [&](std::uint64_t k) {
            std::optional<double> lower = constraint_lower.At(k);
            std::optional<double> upper = constraint_upper.At(k);
            if (*lower <= -inf) lower.reset();
            if (*upper >= inf) upper.reset();
            if (!lower && !upper) return;
            Poly lhs;
            if (auto it = left.find(k); it != left.end()) lhs = std::move(it->second);
            std::string label;
            if (auto it = constraint_names.find(k); it != constraint_names.end()) label = it->second;
            std::shared_ptr<Constraint> constraint;
            if (lower && upper) {
                if (*lower > *upper)
                    throw FileFormatError(fmt::format("Upper bound ({}) should be greater than lower bound ({})",
                                                         FormatBound(*upper), FormatBound(*lower)));
                if (std::fabs(*lower - *upper) < 1e-10) {
                    constraint = std::make_shared<Constraint>(EqualTo(std::move(lhs), *lower, label));
                } else {
                    constraint = std::make_shared<Constraint>(Clamp(std::move(lhs), lower, upper, label, formulation));
                }
            } else if (lower) {
                constraint = std::make_shared<Constraint>(GreaterEqual(std::move(lhs), *lower, label, formulation));
            } else {
                constraint = std::make_shared<Constraint>(LessEqual(std::move(lhs), *upper, label, formulation));
            }
            constraints.push_back(std::move(constraint));
        };
        if (defaults_bound) {
            for (std::uint64_t k = 1; k <= m && k != 0; ++k) build(k);
        } else {
            for (std::uint64_t k : listed) build(k);
        }
    }
    for (auto& constraint : binary_bounds) constraints.push_back(std::move(constraint));

    Model model(std::make_shared<Poly>(std::move(objective_poly)), constraints);
    if (auto report = libvek::detail::ReportNonFiniteValues(model, libvek::detail::NonFiniteFileHeader("QPLIB")))
        throw FileFormatError(*report);
    return LoadedModel{std::move(model), VariableGenerator{std::move(allocator)}};
}

}  // namespace detail

LoadedModel LoadQplibText(std::string_view text, PenaltyFormulation formulation) {
    return detail::ReadQplib(text, formulation, detail::QplibSizeLimits{});
}

LoadedModel LoadQplib(std::istream& in, PenaltyFormulation formulation) {
    const std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    return LoadQplibText(text, formulation);
}

}  // namespace libvek::loader::qplib
