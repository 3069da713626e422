// Registration and one-time creation of the module's constants.
//
// Name and Constant objects are defined at namespace scope all over the module;
// their constructors run when the shared library is loaded and only link them
// into a list.  The execution step creates the objects (create_names,
// create_constants).  Once created they live until the process ends, so a
// later import after a failed one reuses them.
#include "frame/internal.h"

namespace normalize::frame {
namespace {

// Function-local statics: safe whatever order the translation units'
// initialisers run in.
Name*& name_head() noexcept {
    static Name* head = nullptr;
    return head;
}
Constant*& constant_head() noexcept {
    static Constant* head = nullptr;
    return head;
}

}  // namespace

Name::Name(const char* text) noexcept : text_(text), next_(name_head()) { name_head() = this; }

Constant::Constant(Builder build) noexcept : build_(build), next_(constant_head()) { constant_head() = this; }

int create_names() {
    for (Name* n = name_head(); n != nullptr; n = n->next_) {
        if (n->obj_ != nullptr) continue;
        n->obj_ = PyUnicode_InternFromString(n->text_);
        if (n->obj_ == nullptr) return -1;
    }
    return 0;
}

namespace detail {
PyObject* small_ints[kSmallIntMax - kSmallIntMin + 1] = {};
}

int create_constants() {
    for (int v = kSmallIntMin; v <= kSmallIntMax; ++v) {
        PyObject*& slot = detail::small_ints[v - kSmallIntMin];
        if (slot == nullptr) slot = PyLong_FromLong(v);
        if (slot == nullptr) return -1;
    }
    for (Constant* c = constant_head(); c != nullptr; c = c->next_) {
        if (c->obj_ != nullptr) continue;
        c->obj_ = c->build_();
        if (c->obj_ == nullptr) return -1;
    }
    return 0;
}

}  // namespace normalize::frame
