// Guards: "is every binding a fast path relies on still the object it was
// when the fast path was written against it?"
//
// A guard is a short chain of bindings, declared once where it is used, each
// step named by an enumerator of the guard's own, listed in step order:
//
//   enum : int8_t { kTimeModule, kTimeStrftime };
//   constexpr frame::Step kSteps[] = {
//       {kTimeModule, frame::From::modules, frame::Match::module, &kTime},   // sys.modules['time']
//       {kTimeStrftime, frame::From::attr, frame::Match::builtin, &kStrftime, kTimeModule},
//   };
//   static_assert(frame::well_formed(kSteps));
//   frame::Guard<2> time_guard{kSteps};
//   ...   if (time_guard.holds()) { ... }
//
// Each step names where its binding lives (the module namespace, sys.modules,
// an attribute of an earlier step's module or type, the globals or builtins
// of an earlier step's function, the function an earlier step's staticmethod
// wraps, or the object a LocalGuard is made for) and what the bound object
// must be (see Match); a step that hangs from another names it by its enumerator, and
// well_formed() checks, at compile time, that every step's enumerator is its
// place and that it hangs only from steps before it.  Objects
// are captured at the first walk that finds the whole chain, at the latest
// when the module is executed, and compared with what is bound on every later
// walk.
//
// holds() is meant for hot paths and is inline: it compares one list of
// words with what the last walk left there, the versions of the namespaces
// and types it read (dict watchers or version tags, frame/compat.h) and the
// few facts a version cannot show (a function's code and defaults, a
// staticmethod's callable, a module's class).  When any differs it walks the
// chain again.  The walk takes its own reference to everything it
// finds before the next look-up (a look-up can run Python code through a
// key's __eq__), records each namespace's version before reading from it and
// trusts the result only when none of them moved while it walked; it swaps
// its findings in at the end and releases what the guard held before last.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/compat.h"
#include "frame/ref.h"

namespace normalize::frame {

class Name;

// Where a step's binding lives.
enum class From : uint8_t {
    globals,      // the module namespace
    modules,      // sys.modules (the interpreter's module table)
    attr,         // an attribute of step `of`: its namespace entry for an exact module, its MRO for a type
    globals_of,   // the globals of step `of`, a Python function
    builtins_of,  // the builtins step `of`, a Python function, runs with
    wrapped,      // the callable step `of`, a staticmethod, wraps
    given,        // the object a LocalGuard is made for (a type or a function made at run time)
};

// What the bound object must be.
enum class Match : uint8_t {
    any,           // whatever is bound (the value is what the guard reports)
    module,        // an exact module, whichever
    same,          // the object captured (or `expected()`, when given)
    function,      // the Python function captured, still running its captured code with its captured defaults
    builtin,       // a builtin function running the captured C function (a re-imported module's counts)
    absent,        // nothing: no class along the type's MRO has the attribute
    instance,      // an exact instance of the class step `cls` found (a cache the library may rebuild)
    maybe,         // whatever is bound, or nothing (the value is what the guard reports, or null)
    type,          // a class, whichever
    builtin_of,    // a builtin function of the module step `of` (its self), running the captured C function
    staticmethod,  // an exact staticmethod, still wrapping what it wrapped at the walk
    tuple_type,    // a heap type laid out exactly as tuple: its one base, its sizes, object's __init__
    code,          // the Python function captured, still running its captured code (every call passes every
                   // parameter: its defaults are not relied on)
};

// Fields in the order a declaration reads (a few bytes of padding in a table
// of two dozen steps).
struct Step {   // NOLINT(clang-analyzer-optin.performance.Padding)
    int8_t id;  // the step's own enumerator: its place in the guard
    From from;
    Match match;
    const Name* name;
    int8_t of = -1;                     // where hangs_from_a_step(from): the step it hangs from
    PyObject* (*expected)() = nullptr;  // Match::same: the one object allowed (borrowed; null: none yet)
    int8_t cls = -1;                    // Match::instance: the step that finds the class
};

// Whether a binding found `from` there lives in what an earlier step found.
constexpr bool hangs_from_a_step(From from) {
    return from == From::attr || from == From::globals_of || from == From::builtins_of ||
           from == From::wrapped;
}

// Every step's enumerator is its place, and every step it hangs from (or
// takes its class from) comes before it.
template <size_t N>
constexpr bool well_formed(const Step (&steps)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const Step& s = steps[i];
        const int at = static_cast<int>(i);
        if (s.id != at) return false;
        if (hangs_from_a_step(s.from) != (s.of >= 0) || s.of >= at) return false;
        if (s.match == Match::builtin_of && s.from != From::attr) return false;
        if ((s.match == Match::instance) != (s.cls >= 0) || s.cls >= at) return false;
    }
    return true;
}

inline constexpr int kMaxSeen = 12;
inline constexpr int kMaxSteps = 32;

// The mechanism behind Guard<N>; use Guard<N>.
class GuardCore {
public:
    GuardCore(const GuardCore&) = delete;
    GuardCore& operator=(const GuardCore&) = delete;

    // True when every step holds.  Never sets an error; an error met while
    // walking counts as "does not hold" and is cleared.
    bool holds() noexcept {
        if (fresh()) return ok_;
        return walk();
    }

    // What step `i` found at the last walk (borrowed); meaningful right after
    // holds() returned true, before any Python code runs.
    PyObject* value(int i) const noexcept { return state_[i].value->get(); }

    // Captures every registered guard (the module's execution step calls it
    // once the libraries are imported); a chain not found yet is left for its
    // first use.
    static void capture_all() noexcept;

protected:
    struct StepState {
        ProcessRef value;                       // found at the last walk
        ProcessRef captured;                    // Match::same / function: the captured object
        ProcessRef code, defaults, kwdefaults;  // Match::function: as captured
        PyCFunction impl = nullptr;             // Match::builtin
    };

    // A guard of the registry (capture_all walks it), or, given `root`, one
    // of a LocalGuard, kept out of it.
    GuardCore(const Step* steps, StepState* state, int count) noexcept;
    GuardCore(const Step* steps, StepState* state, int count, PyObject* root) noexcept;

private:
    struct Seen {
        PyObject* owner;  // a dict, or a type when `type` is set (borrowed; a held value keeps it)
        uint64_t version;
        bool type;
    };

    // One word the last walk relied on: the 8 bytes at `where` are still
    // `expected`.  A namespace's version, a type's flags and version tag (the
    // tag with the padding after it, which nothing writes), and the facts no
    // version shows: a module's or an instance's class, a staticmethod's
    // callable, a function's code and defaults.  All are fields of objects
    // the guard holds, or the one count of every watched dict.
    struct Word {
        const void* where;
        uint64_t expected;
    };

    static uint64_t load(const void* where) noexcept {
        uint64_t value;
        std::memcpy(&value, where, sizeof value);
        return value;
    }

    // Every word as the last trusted walk left it.  The words end with one
    // that never holds, so the loop needs no count; before a trusted walk
    // the first word is that one too.
    // Up to 8 words (a row type's guard has 5 or 6) are compared straight
    // through, without a loop.
    bool fresh() const noexcept {
        const Word* w = words_;
        switch (word_count_) {
            case 8:
                if (load(w[7].where) != w[7].expected) return false;
                [[fallthrough]];
            case 7:
                if (load(w[6].where) != w[6].expected) return false;
                [[fallthrough]];
            case 6:
                if (load(w[5].where) != w[5].expected) return false;
                [[fallthrough]];
            case 5:
                if (load(w[4].where) != w[4].expected) return false;
                [[fallthrough]];
            case 4:
                if (load(w[3].where) != w[3].expected) return false;
                [[fallthrough]];
            case 3:
                if (load(w[2].where) != w[2].expected) return false;
                [[fallthrough]];
            case 2:
                if (load(w[1].where) != w[1].expected) return false;
                [[fallthrough]];
            case 1:
                return load(w[0].where) == w[0].expected;
            case 0:
                return true;
            default:
                while (load(w->where) == w->expected) ++w;
                return w == words_ + word_count_;
        }
    }

    static const Word kNever;
    void forget() noexcept;

    struct Reads;
    bool walk() noexcept;
    bool walk_once() noexcept;
    bool matches(int i, PyObject* v, const Ref* found, bool& capture) const noexcept;
    void install(Ref* found, const bool* capture, const Reads& reads, bool ok, Ref* old_captures) noexcept;

    const Step* steps_;
    StepState* state_;
    int count_;
    bool ok_ = false;
    int word_count_ = 1;
    Word words_[3 * kMaxSeen + 3 * kMaxSteps + 1];
    PyObject* root_ = nullptr;  // From::given (borrowed: a LocalGuard's maker holds it)
    GuardCore* next_ = nullptr;
};

template <int N>
class Guard : public GuardCore {
    static_assert(N >= 1 && N <= kMaxSteps);

public:
    explicit Guard(const Step (&steps)[N]) noexcept : GuardCore(steps, state_, N) {}

private:
    StepState state_[N];
};

// A guard over objects made at run time (a named-tuple type, the function
// behind its __new__ and that function's globals), for as long as its maker
// holds them: its steps start from `root` (From::given), and what it holds is
// released with it.  Not in the registry of capture_all().
template <int N>
class LocalGuard : public GuardCore {
    static_assert(N >= 1 && N <= kMaxSteps);

public:
    LocalGuard(const Step (&steps)[N], PyObject* root) noexcept : GuardCore(steps, state_, N, root) {}
    ~LocalGuard() {
        for (StepState& s : state_) {
            s.value->reset();
            s.captured->reset();
            s.code->reset();
            s.defaults->reset();
            s.kwdefaults->reset();
        }
    }

private:
    StepState state_[N];
};

}  // namespace normalize::frame
