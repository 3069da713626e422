// A fast path's answer, and a fast path declared once with its guard, its
// fast function and the generic steps it stands for:
//
//   const frame::FastPath<fast_text, generic_text> text_of{date_guard};
//   ...   Ref text = text_of(call, v);   // fast_text where the guard holds and it does not decline
//
// A fast function says done (with its result), failed (with the error set,
// as the generic steps would have raised it) or declined (nothing anyone can
// see was done, no error set: the generic steps run instead).  The generic
// steps return a new reference, or null with an error set.
#pragma once

#include <cassert>
#include <utility>

#include "frame/guard.h"
#include "frame/ref.h"

namespace normalize::frame {

class [[nodiscard]] Fast {
public:
    // Done: `result`, never null (a fast function that failed says failed()).
    static Fast done(Ref result) noexcept {
        assert(result);
        return Fast(std::move(result), false);
    }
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

// The fast and generic functions are template arguments, so that each call
// site calls them directly; both take the same arguments.
template <auto FastFn, auto GenericFn>
class FastPath {
public:
    explicit constexpr FastPath(GuardCore& guard) noexcept : guard_(guard) {}

    // The fast function where the guard holds and it does not decline, else
    // the generic steps: a new reference, or null with an error set.
    template <class... Args>
    Ref operator()(Args&&... args) const {
        if (guard_.holds()) {
            Fast got = FastFn(args...);
            if (!got.is_declined()) return got.take();
        }
        return GenericFn(std::forward<Args>(args)...);
    }

private:
    GuardCore& guard_;
};

}  // namespace normalize::frame
