// A move-only, type-erased callable with no arguments and no result: the task type of the worker pool.
// (std::move_only_function is C++23; this is the small subset the pool needs.)
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace libvek::detail {

class UniqueFunction {
public:
    UniqueFunction() noexcept = default;

    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> && std::is_invocable_v<F&>)
    UniqueFunction(F&& f) : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return callable_ != nullptr; }
    void operator()() { callable_->Call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void Call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F&& f) : f(std::move(f)) {}
        explicit Model(const F& f) : f(f) {}
        void Call() override { f(); }
        F f;
    };
    std::unique_ptr<Concept> callable_;
};

}  // namespace libvek::detail
