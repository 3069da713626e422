// The walk behind Guard::holds() (frame/guard.h).
#include "frame/guard.h"

#include <utility>

#include "frame/frame.h"

namespace normalize::frame {
namespace {

GuardCore*& guard_head() noexcept {
    static GuardCore* head = nullptr;
    return head;
}

}  // namespace

GuardCore::GuardCore(const Step* steps, StepState* state, int count) noexcept
    : steps_(steps), state_(state), count_(count), next_(guard_head()) {
    guard_head() = this;
}

void GuardCore::capture_all() noexcept {
    for (GuardCore* g = guard_head(); g != nullptr; g = g->next_) g->holds();
}

// One walk.  What it finds is held in `found` until the end, when it is
// swapped into the guard; the guard's previous values leave with `found`, so
// they are released last, once the guard is consistent again.
bool GuardCore::walk() noexcept {
    constexpr int kMax = kMaxSteps;
    Ref found[kMax];
    Seen seen[kMaxSeen];
    int seen_count = 0;
    bool cacheable = true;

    // Records the version of `owner` before anything is read from it.
    auto see = [&](PyObject* owner, bool type, uint64_t version) {
        if (!type && compat::kSharedDictVersion) {
            for (int k = 0; k < seen_count; ++k) {
                if (!seen[k].type) return;  // one count covers every watched dict
            }
        }
        for (int k = 0; k < seen_count; ++k) {
            if (seen[k].owner == owner) return;
        }
        if (seen_count == kMaxSeen) {
            cacheable = false;
            return;
        }
        seen[seen_count++] = Seen{owner, version, type};
    };

    // The entry `name` of the namespace `dict`, as a new reference (empty when
    // absent or when the look-up failed).
    auto from_dict = [&](PyObject* dict, PyObject* name) -> Ref {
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
    };

    // `name` along the MRO of `type`, with the type's version tag, read before
    // and after the look-up and equal both times.
    auto from_type = [&](PyTypeObject* type, PyObject* name) -> Ref {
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
    };

    bool ok = true;
    bool capture[kMax] = {};
    for (int i = 0; i < count_ && ok; ++i) {
        const Step& step = steps_[i];
        Ref value;
        switch (step.from) {
            case From::globals: {
                PyObject* dict = module_dict();
                if (dict != nullptr) value = from_dict(dict, step.name->get());
                break;
            }
            case From::modules:
                value = from_dict(PyImport_GetModuleDict(), step.name->get());
                break;
            case From::attr: {
                PyObject* owner = found[step.of].get();
                if (PyModule_CheckExact(owner)) {
                    value = from_dict(PyModule_GetDict(owner), step.name->get());
                } else if (PyType_Check(owner)) {
                    value = from_type(reinterpret_cast<PyTypeObject*>(owner), step.name->get());
                }
                break;
            }
            case From::globals_of: {
                PyObject* owner = found[step.of].get();
                if (PyFunction_Check(owner))
                    value = from_dict(compat::function_globals(owner), step.name->get());
                break;
            }
            case From::builtins_of: {
                PyObject* owner = found[step.of].get();
                PyObject* builtins = PyFunction_Check(owner) ? compat::function_builtins(owner) : nullptr;
                if (builtins != nullptr && PyDict_CheckExact(builtins))
                    value = from_dict(builtins, step.name->get());
                break;
            }
        }
        if (step.match == Match::absent) {
            ok = !value;
            continue;
        }
        if (!value) {
            ok = false;
            break;
        }
        const StepState& s = state_[i];
        PyObject* v = value.get();
        switch (step.match) {
            case Match::any:
                break;
            case Match::module:
                ok = PyModule_CheckExact(v);
                break;
            case Match::same:
                if (step.expected != nullptr) {
                    ok = v == step.expected();
                } else if (*s.captured) {
                    ok = v == s.captured->get();
                } else {
                    capture[i] = true;
                }
                break;
            case Match::function:
                if (!PyFunction_Check(v)) {
                    ok = false;
                } else if (*s.captured) {
                    ok = v == s.captured->get() && compat::function_code(v) == s.code->get() &&
                         compat::function_defaults(v) == s.defaults->get() &&
                         compat::function_kwdefaults(v) == s.kwdefaults->get();
                } else {
                    capture[i] = true;
                }
                break;
            case Match::absent:
                break;
            case Match::instance:
                // Whatever instance is bound now: the library replaces it by
                // one of its own making (a new cache after a locale change).
                ok = step.cls >= 0 && step.cls < i && found[step.cls] &&
                     reinterpret_cast<PyObject*>(Py_TYPE(v)) == found[step.cls].get();
                break;
            case Match::builtin:
                if (!PyCFunction_Check(v)) {
                    ok = false;
                } else if (s.impl != nullptr) {
                    ok = compat::cfunction_impl(v) == s.impl;
                } else {
                    capture[i] = true;
                }
                break;
        }
        found[i] = std::move(value);
    }

    // A namespace or type that moved while the walk read it (a look-up ran
    // code that changed it): nothing found is trusted, and the next call
    // walks again.
    for (int k = 0; k < seen_count && cacheable; ++k) {
        const Seen& s = seen[k];
        unsigned int tag = 0;
        if (s.type) {
            cacheable =
                compat::type_version(reinterpret_cast<PyTypeObject*>(s.owner), tag) && tag == s.version;
        } else {
            cacheable = compat::dict_version(s.owner) == s.version;
        }
    }
    if (!cacheable) {
        walked_ = false;
        ok_ = false;
        return false;  // `found` is released here, the guard untouched
    }

    // Install: captures first (they hold references of their own), then the
    // values, the old ones moving into `found`.
    Ref old_captures[kMax * 4];
    int old_count = 0;
    for (int i = 0; i < count_; ++i) {
        if (!ok || !capture[i]) continue;
        StepState& s = state_[i];
        PyObject* v = found[i].get();
        old_captures[old_count++] = std::exchange(*s.captured, Ref::borrow(v));
        if (steps_[i].match == Match::function) {
            old_captures[old_count++] = std::exchange(*s.code, Ref::borrow(compat::function_code(v)));
            old_captures[old_count++] = std::exchange(*s.defaults, Ref::borrow(compat::function_defaults(v)));
            old_captures[old_count++] =
                std::exchange(*s.kwdefaults, Ref::borrow(compat::function_kwdefaults(v)));
        } else if (steps_[i].match == Match::builtin) {
            s.impl = compat::cfunction_impl(v);
        }
    }
    for (int i = 0; i < count_; ++i) std::swap(*state_[i].value, found[i]);
    dict_count_ = type_count_ = 0;
    for (int k = 0; k < seen_count; ++k) {
        if (seen[k].type) {
            types_[type_count_++] = SeenType{reinterpret_cast<PyTypeObject*>(seen[k].owner),
                                             static_cast<unsigned int>(seen[k].version)};
        } else {
            dicts_[dict_count_++] = SeenDict{seen[k].owner, seen[k].version};
        }
    }
    walked_ = true;
    fact_count_ = 0;
    for (int i = 0; ok && i < count_; ++i) {
        const StepState& s = state_[i];
        PyObject* v = s.value->get();
        auto fact = [this](PyObject* const* where, const void* expected) {
            facts_[fact_count_++] = {where, expected};
        };
        if (steps_[i].match == Match::function) {
            fact(compat::function_code_field(v), s.code->get());
            fact(compat::function_defaults_field(v), s.defaults->get());
            fact(compat::function_kwdefaults_field(v), s.kwdefaults->get());
        } else if (steps_[i].match == Match::instance) {
            // `__class__` can be assigned without touching any namespace.
            fact(compat::type_field(v), Py_TYPE(v));
        } else if (v != nullptr && PyModule_CheckExact(v)) {
            // A module's attributes are its namespace's entries only while its
            // class is the plain module type.
            fact(compat::type_field(v), &PyModule_Type);
        }
    }
    ok_ = ok;

    // Releasing what the guard held before can run code that changes what
    // it guards (and walks it again): the answer is read afresh afterwards.
    for (Ref& r : found) r.reset();
    for (Ref& r : old_captures) r.reset();
    return unchanged() && ok_ && live();
}

bool Entry::watch(PyObject* dict, PyObject* name, PyObject* expected) noexcept {
    if (compat::watch_dict(dict) < 0) {
        PyErr_Clear();
        return false;
    }
    dict_ = Ref::borrow(dict);
    name_ = name;
    expected_ = expected;
    version_ = compat::dict_version(dict) - 1;  // never matches before the first check
    return recheck();
}

// The namespace moved: the binding is read again; while it is as before a
// new version is recorded, provided the look-up itself changed nothing.
bool Entry::recheck() const noexcept {
    const uint64_t before = compat::dict_version(dict_.get());
    Ref found;
    if (dict_lookup(dict_.get(), name_, found) <= 0) {
        PyErr_Clear();
        return false;
    }
    if (found.get() != expected_ || compat::dict_version(dict_.get()) != before) return false;
    version_ = before;
    return true;
}

}  // namespace normalize::frame
