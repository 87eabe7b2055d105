// The records a constraint keeps: the four-byte lock under contention, and a copy made at each
// stage of a constraint's caches (nothing asked yet, the penalty, the weighted penalty, the left
// side's summary), which shares what was there and compares equal until one of them fills more.
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/record_mutex.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::Constraint;
using libvek::detail::RecordMutex;

TEST(RecordMutex, ExcludesUnderContention) {
    RecordMutex mutex;
    RecordMutex other;
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::latch start(threads);
    // Not atomic: only the lock keeps the increments from being lost.
    long long count = 0;
    long long pairs = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < rounds; ++k) {
                if ((k + t) % 8 == 0) {
                    const std::scoped_lock both(mutex, other);
                    ++pairs;
                    ++count;
                } else {
                    const std::lock_guard lock(mutex);
                    ++count;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(count, static_cast<long long>(threads) * rounds);
    EXPECT_EQ(pairs, static_cast<long long>(threads) * rounds / 8);
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

std::shared_ptr<libvek::VariableAllocator> BinaryVariables(int count) {
    auto allocator = std::make_shared<libvek::VariableAllocator>();
    for (int k = 0; k < count; ++k) allocator->AddVariable(libvek::VariableType::Binary, -poly_test::Inf, poly_test::Inf);
    return allocator;
}

struct CopyStage {
    std::string name;
    // What the source is asked for before it is copied.
    std::function<void(const Constraint&)> before;
    // What the copy then finds shared with the source.
    std::function<bool(const Constraint&, const Constraint&)> shared;
    // Whether the two compare equal once each has made the rest for itself: only where what each
    // made compares by value (the summary), not by identity (the penalties).
    bool equal_once_both_fill;
};

TEST(ConstraintRecord, ACopySharesWhatItsSourceHeld) {
    const std::vector<CopyStage> stages = {
        {"nothing asked", [](const Constraint&) {},
         [](const Constraint& source, const Constraint& copy) { return !source.HasPenalty() && !copy.HasPenalty(); }},
        {"the penalty", [](const Constraint& c) { (void)c.Penalty(); },
         [](const Constraint& source, const Constraint& copy) {
             return copy.HasPenalty() && copy.PlannedSquare() == source.PlannedSquare() &&
                    copy.Penalty() == source.Penalty();
         },
         false},
        {"the weighted penalty", [](const Constraint& c) { (void)c.WeightedPenalty(); },
         [](const Constraint& source, const Constraint& copy) {
             return copy.WeightedPenalty() == source.WeightedPenalty() && copy.Penalty() == source.Penalty();
         },
         true},
        {"the left side's summary", [](const Constraint& c) { (void)c.LeftVariables(); },
         [](const Constraint& source, const Constraint& copy) {
             return &copy.LeftVariables() == &source.LeftVariables() && !copy.HasPenalty();
         },
         false},
    };
    for (const CopyStage& stage : stages) {
        SCOPED_TRACE(stage.name);
        const auto allocator = BinaryVariables(4);
        const libvek::Poly left = poly_test::MakePoly(allocator, {{{0}, 1.0}, {{1}, 1.0}, {{2}, 2.0}, {{3}, 1.0}});
        Constraint source = libvek::EqualTo(left, 2.0, "row");
        source.SetWeight(3.0);
        stage.before(source);
        const Constraint copy(source);
        EXPECT_TRUE(copy == source);
        EXPECT_TRUE(stage.shared(source, copy));
        // The copy fills what the source had not: the two then differ, and the source is unchanged.
        const bool had_penalty = source.HasPenalty();
        (void)copy.WeightedPenalty();
        (void)copy.LeftVariables();
        EXPECT_EQ(source.HasPenalty(), had_penalty);
        EXPECT_FALSE(copy == source);
        (void)source.WeightedPenalty();
        (void)source.LeftVariables();
        EXPECT_EQ(copy == source, stage.equal_once_both_fill);
        EXPECT_TRUE(*copy.Penalty() == *source.Penalty());
    }
}

}  // namespace
