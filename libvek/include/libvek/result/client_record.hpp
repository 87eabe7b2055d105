// The record that one solve of a client kind returns, which a Result keeps per solve. Each kind
// names it as `Record` in its specialisation of `SolveChainTraits`, the driver's view of the kind
// (declared here, below the driver, so that a result needs nothing of the driver to name it).
#pragma once

namespace libvek {

template <class Client>
struct SolveChainTraits;

template <class Client>
using ClientRecord = typename SolveChainTraits<Client>::Record;

}  // namespace libvek
