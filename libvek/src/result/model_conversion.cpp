// The model conversion record and the variable count of a model.
#include "libvek/result/model_conversion.hpp"

namespace libvek {
namespace detail {

std::uint32_t CountModelVariables(const Model& model) {
    const auto allocator = model.FindAllocator();
    // A model with no allocator to be found counts as having 0 variables.
    return allocator ? static_cast<std::uint32_t>(allocator->VariableCount()) : 0;
}

}  // namespace detail

// The count must read the model member, since intermediate is already moved from; this needs model
// declared before num_variables.
ModelConversion::ModelConversion(Model&& intermediate, IntermediateMapping&& mapping_, PerSolveLists<Values>&& values)
    : model(std::make_shared<Model>(std::move(intermediate))),
      mapping(std::make_shared<IntermediateMapping>(std::move(mapping_))),
      values_list(std::move(values)),
      num_variables(detail::CountModelVariables(*model)) {}

ModelConversion ModelConversion::SplitSolve(std::size_t solve) const {
    ModelConversion one;
    one.values_list = values_list.SplitSolve(solve);
    one.model = model;
    one.mapping = mapping;
    // Recounted from the shared model instead of copied from this record; a null model, which the
    // split passes on unchanged, gives 0.
    one.num_variables = model ? detail::CountModelVariables(*model) : 0;
    return one;
}

}  // namespace libvek
