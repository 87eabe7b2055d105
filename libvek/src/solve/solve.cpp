// Resolving the option names of a solve call.
#include "libvek/solve/solve.hpp"

namespace libvek {

// Translates the method names of a solve call into enum values through EnumOf and groups them with
// the numeric settings in one ResolvedOptions, the encodings and quadratization under `conversion`
// and the embedding with its limits under `embedding`.
ResolvedOptions ResolveOptions(const EnumArg<IntegerEncodingMethod>& integer, const EnumArg<RealEncodingMethod>& real,
                               const EnumArg<QuadratizationMethod>& quadratization, double substitution_multiplier,
                               const EnumArg<EmbeddingMethod>& embedding, double embedding_timeout,
                               double chain_strength) {
    ResolvedOptions options;
    options.conversion.integer_encoding_method = EnumOf(integer);
    options.conversion.real_encoding_method = EnumOf(real);
    options.conversion.quadratization_method = EnumOf(quadratization);
    // Numbers pass through unchanged; only the method names are translated here.
    options.conversion.substitution_multiplier = substitution_multiplier;
    options.embedding.embedding_method = EnumOf(embedding);
    options.embedding.embedding_timeout = embedding_timeout;
    options.embedding.chain_strength = chain_strength;
    return options;
}

}  // namespace libvek
