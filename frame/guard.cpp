// The walk behind Guard::holds() (frame/guard.h).
#include "frame/guard.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "frame/frame.h"

namespace normalize::frame {
namespace {

const uint64_t kZero = 0;

// A type's version tag is read with the 4 bytes of padding after it.
static_assert(offsetof(PyTypeObject, tp_finalize) == offsetof(PyTypeObject, tp_version_tag) + 8 &&
              sizeof(unsigned int) == 4 && sizeof(PyTypeObject::tp_flags) == 8);

GuardCore*& guard_head() noexcept {
    static GuardCore* head = nullptr;
    return head;
}

// Where a staticmethod object keeps the callable it wraps, read from the
// type's own member table (its `__func__`); null when it cannot be found.
PyObject* const* staticmethod_func_field(PyObject* staticmethod) noexcept {
    static const Py_ssize_t offset = [] {
        for (const PyMemberDef* m = PyStaticMethod_Type.tp_members; m != nullptr && m->name != nullptr; ++m) {
            if (std::strcmp(m->name, "__func__") == 0 && m->type == T_OBJECT) return m->offset;
        }
        return Py_ssize_t{-1};
    }();
    if (offset < 0) return nullptr;
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(staticmethod) + offset);
}

// A heap type whose one base is tuple and whose instances are laid out as
// tuple's, made by the default allocator and initialised by object's
// __init__ (as collections.namedtuple makes them).
bool laid_out_as_tuple(PyObject* v) noexcept {
    if (Py_TYPE(v) != &PyType_Type) return false;
    const PyTypeObject* t = reinterpret_cast<const PyTypeObject*>(v);
    return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 && t->tp_base == &PyTuple_Type &&
           t->tp_bases != nullptr && PyTuple_CheckExact(t->tp_bases) && PyTuple_GET_SIZE(t->tp_bases) == 1 &&
           t->tp_init == PyBaseObject_Type.tp_init && t->tp_alloc == PyType_GenericAlloc &&
           t->tp_basicsize == PyTuple_Type.tp_basicsize && t->tp_itemsize == PyTuple_Type.tp_itemsize &&
           t->tp_dictoffset == 0 && t->tp_weaklistoffset == 0;
}

// ---- the parts of a step, each defined here alone ----

// Shape: what kind of object the binding is.
namespace shape {

// Whether `v`, found for `step`, has the step's shape; `found` holds what the
// earlier steps found.
bool holds(const Step& step, PyObject* v, const Ref* found) noexcept {
    switch (step.shape) {
        case Shape::any:
            return true;
        case Shape::module:
            return PyModule_CheckExact(v);
        case Shape::type:
            return PyType_Check(v);
        case Shape::function:
            return PyFunction_Check(v);
        case Shape::builtin:
            return PyCFunction_Check(v);
        case Shape::staticmethod:
            return Py_TYPE(v) == &PyStaticMethod_Type && staticmethod_func_field(v) != nullptr;
        case Shape::tuple_type:
            return laid_out_as_tuple(v);
        case Shape::instance:
            // Whatever instance is bound now: the library replaces it by one
            // of its own making (a new cache after a locale change).
            return found[step.cls] && reinterpret_cast<PyObject*>(Py_TYPE(v)) == found[step.cls].get();
    }
    return false;
}

// The fields of `v` that can change without moving any version and that the
// shape relies on, passed to word(), for holds() to re-read: an object's
// class (`__class__` can be assigned; a module's attributes are its
// namespace's entries only while its class is the module type itself), a
// staticmethod's callable (staticmethod.__init__ can re-point it in place).
template <class Word>
void watch(const Step& step, PyObject* v, Word&& word) noexcept {
    if (step.shape == Shape::staticmethod) {
        if (Py_TYPE(v) == &PyStaticMethod_Type && staticmethod_func_field(v) != nullptr) {
            word(staticmethod_func_field(v));
        }
    } else if (step.shape == Shape::instance || PyModule_Check(v)) {
        // A module's too while its class is another than the module type, so that
        // putting the class back is seen.
        word(compat::type_field(v));
    }
}

}  // namespace shape

// Rule: which identity the binding keeps from the walk that captured it.
namespace rule {

bool on_code(Rule r) { return r == Rule::code || r == Rule::code_and_defaults; }

// Whether `v` keeps the identity the step's rule asks for, against what
// `s` captured; `capture` is set where nothing is captured yet and `v` is to
// be taken.
template <class State>
bool holds(const Step& step, const State& s, PyObject* v, bool& capture) noexcept {
    switch (step.rule) {
        case Rule::none:
            return true;
        case Rule::same:
            if (step.expected != nullptr) return v == step.expected();
            if (*s.captured) return v == s.captured->get();
            break;
        case Rule::code:
            if (*s.captured) return v == s.captured->get() && compat::function_code(v) == s.code->get();
            break;
        case Rule::code_and_defaults:
            if (*s.captured) {
                return v == s.captured->get() && compat::function_code(v) == s.code->get() &&
                       compat::function_defaults(v) == s.defaults->get() &&
                       compat::function_kwdefaults(v) == s.kwdefaults->get();
            }
            break;
        case Rule::c_function:
            if (s.impl != nullptr) return compat::cfunction_impl(v) == s.impl;
            break;
    }
    capture = true;
    return true;
}

// Takes what the rule keeps of `v` into `s`; what `s` held before goes to
// old(), for the caller to release last.
template <class State, class Old>
void capture(const Step& step, State& s, PyObject* v, Old&& old) noexcept {
    if (step.rule == Rule::c_function) {
        s.impl = compat::cfunction_impl(v);
        return;
    }
    old(std::exchange(*s.captured, Ref::borrow(v)));
    if (on_code(step.rule)) old(std::exchange(*s.code, Ref::borrow(compat::function_code(v))));
    if (step.rule == Rule::code_and_defaults) {
        old(std::exchange(*s.defaults, Ref::borrow(compat::function_defaults(v))));
        old(std::exchange(*s.kwdefaults, Ref::borrow(compat::function_kwdefaults(v))));
    }
}

// The fields the rule compares that no version shows (a function's code put
// back in place moves no version), passed to word(); also where the step did
// not match, so that a binding put right is seen.
template <class Word>
void watch(const Step& step, PyObject* v, Word&& word) noexcept {
    if (!on_code(step.rule) || !PyFunction_Check(v)) return;
    word(compat::function_code_field(v));
    if (step.rule == Rule::code_and_defaults) {
        word(compat::function_defaults_field(v));
        word(compat::function_kwdefaults_field(v));
    }
}

}  // namespace rule

}  // namespace

// A word that never holds: the 8 bytes of a zero are not 1.
const GuardCore::Word GuardCore::kNever{&kZero, 1};

GuardCore::GuardCore(const Step* steps, StepState* state, int count, CaptureHook hook) noexcept
    : steps_(steps), state_(state), count_(count), hook_(hook), next_(guard_head()) {
    guard_head() = this;
    forget();
}

GuardCore::GuardCore(const Step* steps, StepState* state, int count, PyObject* root,
                     CaptureHook hook) noexcept
    : steps_(steps), state_(state), count_(count), root_(root), hook_(hook) {
    forget();
}

// Nothing trusted: the first word never holds, so the next holds() walks.
void GuardCore::forget() noexcept {
    word_count_ = 1;
    words_[0] = words_[1] = kNever;
}

void GuardCore::capture_all() noexcept {
    for (GuardCore* g = guard_head(); g != nullptr; g = g->next_) g->holds();
}

// What one walk read: each namespace and type with the version it had
// before anything was read from it, and whether the walk may be trusted
// (every look-up worked and there was room to record what it read).
struct GuardCore::Reads {
    Seen seen[kMaxSeen];
    int count = 0;
    bool cacheable = true;

    void see(PyObject* owner, bool type, uint64_t version) {
        if (!type && compat::kSharedDictVersion) {
            for (int k = 0; k < count; ++k) {
                if (!seen[k].type) return;  // one count covers every watched dict
            }
        }
        for (int k = 0; k < count; ++k) {
            if (seen[k].owner == owner) return;
        }
        if (count == kMaxSeen) {
            cacheable = false;
            return;
        }
        seen[count++] = Seen{owner, version, type};
    }

    // The entry `name` of the namespace `dict`, as a new reference (empty when
    // absent or when the look-up failed).
    Ref from_dict(PyObject* dict, PyObject* name) {
        if (compat::watch_dict(dict) < 0) {
            PyErr_Clear();
            cacheable = false;
            return Ref();
        }
        see(dict, false, compat::dict_version(dict));
        Ref value;
        if (dict_lookup(dict, name, value) < 0) {
            PyErr_Clear();
            cacheable = false;
        }
        return value;
    }

    // `name` along the MRO of `type`, with the type's version tag, read before
    // and after the look-up and equal both times.
    Ref from_type(PyTypeObject* type, PyObject* name) {
        unsigned int before = 0, after = 0;
        if (!compat::type_version(type, before)) {
            compat::type_lookup(type, name);  // assigns a tag where the type can have one
            if (!compat::type_version(type, before)) {
                cacheable = false;
                return Ref();
            }
        }
        Ref value = Ref::borrow(compat::type_lookup(type, name));
        if (!compat::type_version(type, after) || after != before) {
            cacheable = false;
            return Ref();
        }
        see(reinterpret_cast<PyObject*>(type), true, before);
        return value;
    }

    // The binding `step` names, as a new reference (empty when there is none);
    // `found` holds what the earlier steps found.
    Ref binding(const Step& step, const Ref* found, PyObject* root) {
        PyObject* const name = step.name != nullptr ? step.name->get() : nullptr;
        PyObject* const owner = step.of >= 0 ? found[step.of].get() : nullptr;
        if (hangs_from_a_step(step.from) && owner == nullptr) return Ref();  // well_formed() rules it out
        switch (step.from) {
            case From::globals: {
                PyObject* dict = module_dict();
                return dict != nullptr ? from_dict(dict, name) : Ref();
            }
            case From::modules:
                return from_dict(PyImport_GetModuleDict(), name);
            case From::attr:
                if (PyModule_CheckExact(owner)) return from_dict(PyModule_GetDict(owner), name);
                if (PyType_Check(owner)) return from_type(reinterpret_cast<PyTypeObject*>(owner), name);
                return Ref();
            case From::globals_of:
                return PyFunction_Check(owner) ? from_dict(compat::function_globals(owner), name) : Ref();
            case From::builtins_of: {
                PyObject* builtins = PyFunction_Check(owner) ? compat::function_builtins(owner) : nullptr;
                return builtins != nullptr && PyDict_CheckExact(builtins) ? from_dict(builtins, name) : Ref();
            }
            case From::wrapped: {
                // No namespace holds it: the staticmethod's step re-reads
                // the field as a fact.
                PyObject* const* field =
                    Py_TYPE(owner) == &PyStaticMethod_Type ? staticmethod_func_field(owner) : nullptr;
                return field != nullptr ? Ref::borrow(*field) : Ref();
            }
            case From::self_of:
                // Set when the builtin is made, which Python code cannot
                // change: nothing to re-read.
                return PyCFunction_Check(owner) ? Ref::borrow(compat::cfunction_self(owner)) : Ref();
            case From::given:
                return Ref::borrow(root);
        }
        return Ref();
    }

    // A namespace or type that moved while the walk read it (a look-up ran
    // code that changed it).
    bool moved() const {
        for (int k = 0; k < count; ++k) {
            const Seen& s = seen[k];
            unsigned int tag = 0;
            const bool same = s.type ? compat::type_version(reinterpret_cast<PyTypeObject*>(s.owner), tag) &&
                                           tag == s.version
                                     : compat::dict_version(s.owner) == s.version;
            if (!same) return true;
        }
        return false;
    }
};

// Whether `v`, bound for step `i`, has its shape and keeps its identity;
// `capture` is set where the step has nothing captured yet and takes `v`.
bool GuardCore::matches(int i, PyObject* v, const Ref* found, bool& capture) const noexcept {
    const Step& step = steps_[i];
    return shape::holds(step, v, found) && rule::holds(step, state_[i], v, capture);
}

// Takes what a trusted walk found: captures first (they hold references of
// their own), then the values, the old ones moving into `found` and
// `old_captures` for the caller to release last; then the versions read and
// the facts no version shows.
void GuardCore::install(Ref* found, const bool* capture, const Reads& reads, bool ok,
                        Ref* old_captures) noexcept {
    int old_count = 0;
    for (int i = 0; ok && i < count_; ++i) {
        if (!capture[i]) continue;
        rule::capture(steps_[i], state_[i], found[i].get(),
                      [&](Ref old) { old_captures[old_count++] = std::move(old); });
    }
    for (int i = 0; i < count_; ++i) std::swap(*state_[i].value, found[i]);
    word_count_ = 0;
    auto word = [this](const void* where) { words_[word_count_++] = {where, load(where)}; };
    for (int k = 0; k < reads.count; ++k) {
        const Seen& seen = reads.seen[k];
        if (seen.type) {
            // Read as the walk found them: moved() saw the same valid tag.
            PyTypeObject* type = reinterpret_cast<PyTypeObject*>(seen.owner);
            // Up to 3.12 a change clears its valid-tag flag, leaving the tag.
            if constexpr (compat::kTypeVersionInFlags) word(&type->tp_flags);
            word(&type->tp_version_tag);
        } else {
            word(compat::dict_version_field(seen.owner));
        }
    }
    for (int i = 0; i < count_; ++i) {
        PyObject* v = state_[i].value->get();
        if (v == nullptr) continue;
        shape::watch(steps_[i], v, word);
        rule::watch(steps_[i], v, word);
    }
    words_[word_count_] = kNever;
    ok_ = ok;
}

// One walk: every step's binding read and matched in order, held in `found`
// until the end, when it is swapped into the guard; the guard's previous
// values leave with `found`, so they are released last, once the guard is
// consistent again.
bool GuardCore::walk_once() noexcept {
    ++walks_;
    Ref found[kMaxSteps];
    bool capture[kMaxSteps] = {};
    Reads reads;
    bool ok = true;
    for (int i = 0; i < count_ && ok; ++i) {
        Ref value = reads.binding(steps_[i], found, root_);
        // Presence: nothing bound counts only where the look-up worked.
        if (!value && steps_[i].presence != Presence::required) {
            ok = reads.cacheable;
        } else if (steps_[i].presence == Presence::absent) {
            ok = false;
        } else {
            ok = value && matches(i, value.get(), found, capture[i]);
            found[i] = std::move(value);
        }
    }
    if (!reads.cacheable || reads.moved()) {
        // Nothing found is trusted, and the next call walks again.
        forget();
        ok_ = false;
        return false;  // `found` is released here, the guard untouched
    }
    Ref old_captures[kMaxSteps * 4];
    install(found, capture, reads, ok, old_captures);
    if (ok_ && hook_ != nullptr && !hooked_) {
        if (hooking_) {
            ok_ = false;  // asked from inside the hook: not ready yet
        } else {
            const unsigned walks = walks_;
            hooking_ = true;
            hooked_ = hook_(*this);
            hooking_ = false;
            if (PyErr_Occurred()) PyErr_Clear();
            if (walks_ != walks) {
                // The hook's Python code walked the guard again: what that
                // walk left is not this one's answer, so the next look walks.
                forget();
                ok_ = false;
            } else {
                // Until it succeeds the guard does not hold; the next walk,
                // once anything it read moves, runs the hook again.
                ok_ = hooked_;
            }
        }
    }

    // Releasing what the guard held before can run code that changes what
    // it guards (and walks it again): the answer is read afresh afterwards.
    for (Ref& r : found) r.reset();
    for (Ref& r : old_captures) r.reset();
    return true;
}

// Releasing what the guard held before can also move the versions without
// changing anything it reads (from 3.12 the one count of every watched dict
// moves when a dropped module takes its namespace with it): one more walk
// then finds them settled, its own releases dropping nothing the guard uses.
bool GuardCore::walk() noexcept {
    for (int round = 0; round < 2; ++round) {
        if (!walk_once()) return false;
        if (fresh()) return ok_;
    }
    return false;
}

}  // namespace normalize::frame
