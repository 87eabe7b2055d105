// Freeing a container's storage before the container goes out of scope. Assigning `{}` to a
// vector or a hash map only clears it and keeps its allocation, so a large scratch table would
// stay mapped to the end of its function, beside the tables that come after it.
#pragma once

namespace libvek::detail {

// Leaves `container` empty, its storage freed: it is swapped with an empty one, which then goes.
template <class Container>
void ReleaseStorage(Container& container) noexcept {
    Container().swap(container);
}

}  // namespace libvek::detail
