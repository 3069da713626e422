// A fast path's answer, and a fast path declared once with its precondition,
// its fast function and the generic steps it stands for:
//
//   frame::FastPath<frame::Call&, PyObject*> text_of{date_guard, fast_text, generic_text};
//   ...   Ref text = text_of(call, v);   // fast_text where the guard holds and it applies
//
// A fast function says done (with its result), failed (with the error set,
// as the generic steps would have raised it) or declined (nothing anyone can
// see was done, no error set: the generic steps run instead).
#pragma once

#include <utility>

#include "frame/guard.h"
#include "frame/ref.h"

namespace normalize::frame {

class [[nodiscard]] Fast {
public:
    // Done: `result`, or failed where it is null (its error set).
    static Fast done(Ref result) noexcept { return Fast(std::move(result), false); }
    static Fast failed() noexcept { return Fast(Ref(), false); }
    static Fast declined() noexcept { return Fast(Ref(), true); }

    bool is_declined() const noexcept { return declined_; }
    bool is_failed() const noexcept { return !declined_ && !result_; }

    // The result of a call that was not declined (null when it failed).
    Ref take() noexcept { return std::move(result_); }

private:
    Fast(Ref result, bool declined) noexcept : result_(std::move(result)), declined_(declined) {}

    Ref result_;
    bool declined_;
};

template <class... Args>
class FastPath {
public:
    using FastFn = Fast (*)(Args...);
    using GenericFn = Ref (*)(Args...);

    FastPath(GuardCore& guard, FastFn fast, GenericFn generic) noexcept
        : guard_(guard), fast_(fast), generic_(generic) {}

    // The fast function where the guard holds and it does not decline, else
    // the generic steps: a new reference, or null with an error set.
    Ref operator()(Args... args) const {
        if (guard_.holds()) {
            Fast got = fast_(args...);
            if (!got.is_declined()) return got.take();
        }
        return generic_(args...);
    }

private:
    GuardCore& guard_;
    FastFn fast_;
    GenericFn generic_;
};

}  // namespace normalize::frame
