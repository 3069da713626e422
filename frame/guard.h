// Guards: "is every binding a fast path relies on still the object it was
// when the fast path was written against it?"
//
// What a fast path honours, and so what its guard must watch:
//   * every global and builtin its function's plain form reads itself;
//   * every public binding of the libraries the plain form calls directly:
//     the public names of public modules, and the public methods and
//     attributes of the classes it uses (DataFrame.itertuples,
//     collections.namedtuple, np.full, np.fromiter, datetime.strptime,
//     time.strftime, ...);
//   * every input value, whatever its type (subclasses, overridden special
//     methods, lying length hints): the fast functions check their inputs
//     themselves and decline what they cannot be sure of.
// What the libraries do in ordinary use (a new time zone or locale, caches
// rebuilt, pandas 3's default frames) keeps the fast path on.  The libraries'
// internals (private modules and names, what their own functions read from
// their namespaces or the builtins) are assumed as shipped, as the
// interpreter's own C accelerators assume them: a step on an internal pins
// the shape of a release (which function strptime goes through, which class
// an index's values are), never the globals inside library code.  What the
// module adds of its own (its mended behaviours) reads nothing the plain form
// does not, so a patched library name cannot change only the module's result.
//
// A guard is a short chain of bindings, declared once where it is used, each
// step named by an enumerator of the guard's own scope, listed in step order:
//
//   struct TimeStep {
//       enum : int8_t { time_module, strftime };
//   };
//   constexpr frame::Step kTimeSteps[] = {
//       {TimeStep::time_module, From::modules, Shape::module, Rule::none, &kTime},  // sys.modules['time']
//       {TimeStep::strftime, From::attr, Shape::builtin, Rule::c_function, &kStrftime,
//        TimeStep::time_module},  // time.strftime
//   };
//   static_assert(frame::well_formed(kTimeSteps));
//   frame::Guard<2> time_guard{kTimeSteps};
//   ...   if (time_guard.holds()) { ... }
//
// A step has four parts, each defined in one place (guard.cpp):
//   From   where its binding lives (the module namespace, sys.modules, an
//          attribute of an earlier step's module or type, the globals or
//          builtins of an earlier step's function, the function an earlier
//          step's staticmethod wraps, or the object a LocalGuard is made for);
//   Shape  what kind of object the binding must be;
//   Rule   which identity it must keep from walk to walk;
//   Presence  whether it must be there, may be missing, or must be missing.
// A step that hangs from another names it by its enumerator, and
// well_formed() checks, at compile time, that every step's enumerator is its
// place, that it hangs only from steps before it and that its parts fit
// together.  Objects are captured at the first walk that finds the whole
// chain, at the latest when the module is executed, and compared with what is
// bound on every later walk.
//
// holds() is meant for hot paths and is inline: it compares one list of
// words with what the last walk left there, the versions of the namespaces
// and types it read (dict watchers or version tags, frame/compat.h) and the
// few facts a version cannot show (a function's code and defaults, a
// staticmethod's callable, an object's class).  When any differs it walks the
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
    self_of,      // the object step `of`, a builtin function, belongs to (its self: the module that made it)
    given,        // the object a LocalGuard is made for (a type or a function made at run time)
};

// What kind of object the binding must be.
enum class Shape : uint8_t {
    any,           // whatever is bound
    module,        // an exact module
    type,          // a class
    function,      // a Python function
    builtin,       // a builtin function
    staticmethod,  // an exact staticmethod
    tuple_type,    // a heap type laid out exactly as tuple: its one base, its sizes, object's __init__
    instance,      // an exact instance of the class step `cls` found (a cache the library may rebuild)
};

// Which identity the binding must keep from the first walk that found it.
enum class Rule : uint8_t {
    none,               // none: what is bound now is what the guard reports
    same,               // the object captured (or `expected()`, when given)
    code,               // the function captured, still running its captured code (every call passes
                        // every parameter: its defaults are not relied on)
    code_and_defaults,  // the function captured, still running its captured code with its captured defaults
    c_function,         // a builtin running the captured C function: another builtin object over the
                        // same C code (as a module imported again makes) holds as well
};

// Whether the binding must be there.
enum class Presence : uint8_t {
    required,  // bound (the value is what the guard reports)
    optional,  // bound, or nothing (the value is null then)
    absent,    // nothing: no namespace along the way (no class along a type's MRO) has the name
};

// Fields in the order a declaration reads; the rarer parts are set by the
// constexpr modifiers below, e.g. `Step{...}.may_be_absent()`.
struct Step {   // NOLINT(clang-analyzer-optin.performance.Padding)
    int8_t id;  // the step's own enumerator: its place in the guard
    From from;
    Shape shape;
    Rule rule;
    const Name* name;
    int8_t of = -1;  // where hangs_from_a_step(from): the step it hangs from
    Presence presence = Presence::required;
    PyObject* (*expected)() = nullptr;  // Rule::same: the one object allowed (borrowed; null: none yet)
    int8_t cls = -1;                    // Shape::instance: the step that finds the class

    constexpr Step may_be_absent() const {
        Step s = *this;
        s.presence = Presence::optional;
        return s;
    }
    constexpr Step must_be_absent() const {
        Step s = *this;
        s.presence = Presence::absent;
        return s;
    }
    constexpr Step expecting(PyObject* (*object)()) const {
        Step s = *this;
        s.expected = object;
        return s;
    }
    constexpr Step instance_of(int8_t class_step) const {
        Step s = *this;
        s.cls = class_step;
        return s;
    }
};

// Whether a binding found `from` there lives in what an earlier step found.
constexpr bool hangs_from_a_step(From from) {
    return from == From::attr || from == From::globals_of || from == From::builtins_of ||
           from == From::wrapped || from == From::self_of;
}

// Whether a step's parts fit together: a rule on code needs a function, one
// on the C function a builtin, an expected object the rule `same`; a missing
// binding has neither shape nor identity; an instance names its class.
constexpr bool parts_fit(const Step& s) {
    const bool on_code = s.rule == Rule::code || s.rule == Rule::code_and_defaults;
    if (on_code && s.shape != Shape::function) return false;
    if (s.rule == Rule::c_function && s.shape != Shape::builtin) return false;
    if (s.expected != nullptr && s.rule != Rule::same) return false;
    if (s.presence != Presence::required && (s.shape != Shape::any || s.rule != Rule::none)) return false;
    return (s.shape == Shape::instance) == (s.cls >= 0);
}

// Every step's enumerator is its place, every step it hangs from (or takes
// its class from) comes before it, and its parts fit together.
template <size_t N>
constexpr bool well_formed(const Step (&steps)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const Step& s = steps[i];
        const int at = static_cast<int>(i);
        if (s.id != at) return false;
        if (hangs_from_a_step(s.from) != (s.of >= 0) || s.of >= at) return false;
        if (s.cls >= at || !parts_fit(s)) return false;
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

    // True when the last walk held and nothing it relied on has moved since:
    // holds() without walking again, so it runs no Python code.
    bool holds_as_walked() const noexcept { return fresh() && ok_; }

    // What step `i` found at the last walk (borrowed); meaningful right after
    // holds() returned true, before any Python code runs.
    PyObject* value(int i) const noexcept { return state_[i].value->get(); }

    // What a guard derives from the objects it found, once they are found:
    // called after the first walk that holds (and after each later one, until
    // it succeeds), with value() meaningful; false when what it needs is not
    // there, and the guard then does not hold.  It may run Python code; it
    // clears any error it leaves.
    using CaptureHook = bool (*)(const GuardCore& guard);

    // Captures every registered guard (the module's execution step calls it
    // once the libraries are imported); a chain not found yet is left for its
    // first use.
    static void capture_all() noexcept;

protected:
    struct StepState {
        ProcessRef value;                       // found at the last walk
        ProcessRef captured;                    // Rule::same, code, code_and_defaults: the captured object
        ProcessRef code, defaults, kwdefaults;  // Rule::code (its code), code_and_defaults: as captured
        PyCFunction impl = nullptr;             // Rule::c_function
    };

    // A guard of the registry (capture_all walks it), or, given `root`, one
    // of a LocalGuard, kept out of it.
    GuardCore(const Step* steps, StepState* state, int count, CaptureHook hook) noexcept;
    GuardCore(const Step* steps, StepState* state, int count, PyObject* root, CaptureHook hook) noexcept;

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
    CaptureHook hook_ = nullptr;
    bool hooked_ = false;   // the hook succeeded
    bool hooking_ = false;  // the hook is running (a walk it sets off does not run it again)
    unsigned walks_ = 0;    // walks begun, to see one the hook's Python code set off
    GuardCore* next_ = nullptr;
};

template <int N>
class Guard : public GuardCore {
    static_assert(N >= 1 && N <= kMaxSteps);

public:
    explicit Guard(const Step (&steps)[N], CaptureHook hook = nullptr) noexcept
        : GuardCore(steps, state_, N, hook) {}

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
    LocalGuard(const Step (&steps)[N], PyObject* root, CaptureHook hook = nullptr) noexcept
        : GuardCore(steps, state_, N, root, hook) {}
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
