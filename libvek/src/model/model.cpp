// The model: its allocator, its variables, the parallel pass over its penalties, the objective
// with every weighted penalty added, and its copy.
#include "libvek/model/model.hpp"

#include <ranges>
#include <stdexcept>

#include "libvek/constraint/penalty.hpp"
#include "libvek/poly/poly_builder.hpp"

namespace libvek {
namespace {

// Sets the bit of every variable of the polynomial; the sparse form's marker is no variable.
void MarkVariables(std::vector<bool>& used, const Poly& p) {
    if (p.sparse_form) {
        const auto& form = *p.sparse_form;
        for (IndexType r : form.row_variables)
            if (r != form.no_variable && r < used.size()) used[r] = true;
        for (IndexType c : form.column_variables)
            if (c != form.no_variable && c < used.size()) used[c] = true;
        return;
    }
    for (const auto& [ids, c] : p.terms)
        for (IndexType id : ids)
            if (id < used.size()) used[id] = true;
}

}  // namespace

std::shared_ptr<VariableAllocator> Model::FindAllocator() const {
    std::shared_ptr<VariableAllocator> found = objective ? objective->allocator : nullptr;
    for (const auto& constraint : constraints) {
        const auto& own = constraint->Condition().left.allocator;
        if (!own) continue;
        if (!found) {
            found = own;
        } else if (found != own) {
            throw std::invalid_argument(detail::DifferentAllocatorMessage);
        }
    }
    return found;
}

std::vector<const VariableRecord*> Model::GetVariables(bool with_penalty) const {
    const std::shared_ptr<VariableAllocator> allocator = FindAllocator();
    if (!allocator) return {};
    // Penalty generation may append auxiliary variables: the size is read afterwards.
    if (with_penalty) ParallelGetPenalty();
    std::vector<bool> used(allocator->VariableCount(), false);
    MarkVariables(used, *objective);
    for (const auto& constraint : constraints) {
        MarkVariables(used, constraint->Condition().left);
        if (with_penalty) MarkVariables(used, *constraint->WeightedPenalty());
    }
    std::vector<const VariableRecord*> records;
    for (std::size_t id = 0; id < used.size(); ++id)
        if (used[id]) records.push_back(&allocator->records[id]);
    return records;
}

void Model::ParallelGetPenalty() const { GenerateWeightedPenalties(constraints); }

Poly Model::CalcUnconstrainedObjectivePoly() const {
    ParallelGetPenalty();
    std::shared_ptr<VariableAllocator> allocator = FindAllocator();
    std::uint64_t expected = objective->size();
    for (const auto& constraint : constraints) expected += constraint->WeightedPenalty()->size();
    PolyBuilder builder(std::move(allocator), expected, std::source_location::current());
    builder.Add(std::ranges::single_view<const Poly*>(objective.get()) |
                std::views::transform([](const Poly* p) -> const Poly& { return *p; }));
    // The caches hold every weighted penalty now; they outlive the builder's reads.
    std::vector<std::shared_ptr<const Poly>> penalties;
    penalties.reserve(constraints.size());
    for (const auto& constraint : constraints) penalties.push_back(constraint->WeightedPenalty());
    builder.Add(penalties | std::views::transform([](const std::shared_ptr<const Poly>& p) -> const Poly& { return *p; }));
    return builder.Build();
}

Model Model::Copy() const {
    return Model(std::make_shared<Poly>(*objective), detail::CopyConstraints(constraints));
}

}  // namespace libvek
