// Compact images of large term maps: making them on the pool, and the registry that the maps'
// handles name.
#include "libvek/poly/term_map_image.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

std::size_t TermMapImage::RunOf(std::uint64_t t) const noexcept {
    const auto after = std::upper_bound(runs.begin(), runs.end(), t,
                                        [](std::uint64_t term, const Run& run) { return term < run.first_term; });
    return static_cast<std::size_t>(after - runs.begin()) - 1;
}

namespace {

// Images by handle (a handle is its place plus one), and the places free for reuse. The registry
// is never destroyed: maps that outlive static destruction still drop their handles.
class ImageRegistry {
public:
    static ImageRegistry& Get() {
        static ImageRegistry* const registry = new ImageRegistry;
        return *registry;
    }

    std::uint32_t Add(std::shared_ptr<const TermMapImage> image) {
        const std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            const std::uint32_t place = free_.back();
            free_.pop_back();
            images_[place] = std::move(image);
            return place + 1;
        }
        // Handles stay below TermMapImages::Wanted.
        if (images_.size() + 2 >= TermMapImages::Wanted) return 0;
        images_.push_back(std::move(image));
        return static_cast<std::uint32_t>(images_.size());
    }

    std::shared_ptr<const TermMapImage> Find(std::uint32_t handle) {
        const std::lock_guard lock(mutex_);
        return images_[handle - 1];
    }

    // The image leaves the registry; it is freed outside the lock when no evaluation reads it.
    std::shared_ptr<const TermMapImage> Remove(std::uint32_t handle) noexcept {
        const std::lock_guard lock(mutex_);
        std::shared_ptr<const TermMapImage> image = std::move(images_[handle - 1]);
        // A place that cannot be listed as free (no memory) is only lost.
        try {
            free_.push_back(handle - 1);
        } catch (...) {
        }
        return image;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<const TermMapImage>> images_;
    std::vector<std::uint32_t> free_;
};

// The image of the map's entries, made on the pool: each chunk of terms counts its ids and its
// runs of one degree, and after a prefix sum writes its own part of every array.
std::shared_ptr<const TermMapImage> MakeImage(std::span<const Term> terms) {
    const std::uint64_t n = terms.size();
    const std::uint64_t chunks = StandardChunkCount(n / 4);
    struct Counts {
        std::uint64_t ids = 0;
        std::uint64_t runs = 0;
    };
    auto chunk_first = [&](std::uint64_t c) { return c * n / chunks; };
    std::vector<Counts> counts(chunks);
    // A chunk of the pass is a chunk of terms (on a pool worker the pass runs them all inline).
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first_chunk, std::uint64_t last_chunk) {
        for (std::uint64_t c = first_chunk; c < last_chunk; ++c) {
            Counts& count = counts[c];
            std::uint32_t degree = UINT32_MAX;
            for (std::uint64_t t = chunk_first(c); t < chunk_first(c + 1); ++t) {
                const std::uint32_t size = terms[t].first.size();
                count.ids += size;
                count.runs += size != degree ? 1 : 0;
                degree = size;
            }
        }
    });
    auto image = std::make_shared<TermMapImage>();
    std::vector<Counts> starts(chunks + 1);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        starts[c + 1].ids = starts[c].ids + counts[c].ids;
        starts[c + 1].runs = starts[c].runs + counts[c].runs;
    }
    image->terms = n;
    image->coefficients = std::make_unique_for_overwrite<double[]>(n);
    image->ids = std::make_unique_for_overwrite<IndexType[]>(std::max<std::uint64_t>(starts[chunks].ids, 1));
    image->runs.resize(starts[chunks].runs);
    double* const coefficients = image->coefficients.get();
    IndexType* const ids = image->ids.get();
    TermMapImage::Run* const runs = image->runs.data();
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first_chunk, std::uint64_t last_chunk) {
        for (std::uint64_t c = first_chunk; c < last_chunk; ++c) {
            std::uint64_t at = starts[c].ids;
            std::uint64_t run = starts[c].runs;
            std::uint32_t degree = UINT32_MAX;
            for (std::uint64_t t = chunk_first(c); t < chunk_first(c + 1); ++t) {
                const Symbols& key = terms[t].first;
                const std::uint32_t size = key.size();
                if (size != degree) {
                    runs[run++] = {at, static_cast<std::uint32_t>(t), size};
                    degree = size;
                }
                coefficients[t] = terms[t].second;
                const IndexType* const key_ids = key.data();
                for (std::uint32_t k = 0; k < size; ++k) ids[at + k] = key_ids[k];
                at += size;
            }
        }
    });
    return image;
}

}  // namespace

std::shared_ptr<const TermMapImage> TermMapImageFor(const TermMap& map) {
    if (map.size() < ImageTerms) return nullptr;
    std::atomic<std::uint32_t>& handle = TermMapImages::Handle(map);
    std::uint32_t held = handle.load(std::memory_order_acquire);
    if (held == 0) {
        // The first evaluation: a map evaluated once does not pay for an image.
        handle.compare_exchange_strong(held, TermMapImages::Wanted, std::memory_order_relaxed);
        return nullptr;
    }
    ImageRegistry& registry = ImageRegistry::Get();
    if (held != TermMapImages::Wanted) return registry.Find(held);
    std::shared_ptr<const TermMapImage> image = MakeImage(map.Entries());
    const std::uint32_t added = registry.Add(image);
    if (added == 0) return image;
    if (handle.compare_exchange_strong(held, added, std::memory_order_acq_rel)) return image;
    // Another thread's image was kept first: this one leaves the registry (it is read once).
    registry.Remove(added);
    return image;
}

void TermMapImages::Drop(std::uint32_t handle) noexcept {
    if (handle == 0 || handle == Wanted) return;
    const std::shared_ptr<const TermMapImage> image = ImageRegistry::Get().Remove(handle);
}

}  // namespace libvek::detail
