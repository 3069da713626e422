// What the module frame offers the function bodies.
//
//   * Name / Constant: objects created once by the module's execution step and
//     held for the life of the process.  Declare them at namespace scope in the
//     subsystem that uses them; they register themselves and the execution step
//     creates all of them before any function object exists.
//   * GlobalSite: one place in a body where a module global is read.  Each read
//     looks the global up at that moment (module namespace, then builtins), with
//     a cache keyed on the namespace's version tag.
//   * Call: the per-call context a body receives; it records the statement being
//     run so that an escaping exception gets a traceback entry on that line.
//   * FunctionDef: one row of the function table (frame/table.cpp).
//
// Conventions: functions returning PyObject* or Ref return null with a Python
// exception set on failure; functions returning int return -1 with an exception
// set.  Bodies never see binding or traceback mechanics.
#pragma once

#include <Python.h>

#include <cstdint>

#include "frame/guard.h"
#include "frame/ref.h"

namespace normalize::frame {

// The fixed qualified name of the module: `__module__` of every function, the key
// in sys.modules and the prefix of every traceback entry.
inline constexpr const char kModuleName[] = "brontelia.mod.tesvak.utils.normalize";

// An interned string constant, e.g. `const frame::Name kStrip{"strip"};`.
class Name {
public:
    explicit Name(const char* text) noexcept;
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // Borrowed; valid once the module is initialised.
    PyObject* get() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend int create_names();
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// A constant object made by `build` (a new reference, or null with an exception
// set), e.g. a tuple or slice: `const frame::Constant kDash{[] { ... }};`.
// Builders run after every Name exists, in no fixed order among themselves: a
// builder may use Names but never another Constant.
class Constant {
public:
    using Builder = PyObject* (*)();
    explicit Constant(Builder build) noexcept;
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return obj_; }

private:
    friend int create_constants();
    Builder build_;
    PyObject* obj_ = nullptr;
    Constant* next_;
};

// One place where a body reads a module global, e.g.
//   static frame::GlobalSite np_site{kNp};   ...   Ref np = np_site.read();
// read() returns a new reference, or null with the lookup's error or
// NameError "name '%U' is not defined" set.  The value found in the module
// namespace is kept by a one-step guard (frame/guard.h), so a rebinding or
// deletion of the global is seen by the next read.
class GlobalSite {
public:
    explicit GlobalSite(const Name& name) noexcept
        : name_(name), step_{{From::globals, 0, Match::any, &name}}, guard_(step_) {}
    GlobalSite(const GlobalSite&) = delete;
    GlobalSite& operator=(const GlobalSite&) = delete;

    Ref read();

private:
    const Name& name_;
    const Step step_[1];
    Guard<1> guard_;
};

// The builtin `range`, resolved once at initialisation (borrowed).
PyObject* builtin_range() noexcept;

// The module namespace (borrowed); null before initialisation.
PyObject* module_dict() noexcept;

// Adds one traceback entry to the pending exception: function name `funcname`
// (a full name such as "brontelia.mod.tesvak.utils.normalize.nd2_fromiter.genexpr"),
// the module's file name, line `lineno`.  If the entry cannot be made, the error
// of that failure replaces the pending exception.  Call with an exception set.
void add_traceback(const char* funcname, int lineno) noexcept;

// The per-call context.  A body calls `call.at(k)` before statement k of its
// source (k counted from the function's definition line, which is 0), so that
// an exception leaving the body is reported on that line.
class Call {
public:
    void at(int statement) noexcept { statement_ = statement; }
    int statement() const noexcept { return statement_; }

private:
    int statement_ = 0;
};

using ObjectBody = PyObject* (*)(Call& call, PyObject* symbol);
using NamedBody = PyObject* (*)(Call& call, PyObject* const* args);

inline constexpr int kMaxParams = 3;

// One row of the function table.
struct FunctionDef {
    const char* name;
    const char* doc;             // null: `__doc__` is None
    ObjectBody object_body;      // set for a one-object function (vectorcall, METH_O rules)
    NamedBody named_body;        // set for a function with named parameters (tp_call)
    const char* params[kMaxParams];
    int required;                // R
    int total;                   // M
    const Constant* defaults;    // tuple of the M - R defaults, or null
    int def_line;                // line of the definition in the module's source
};

// The function table, in the order the functions are created and bound.
extern const FunctionDef kFunctions[];
extern const int kFunctionCount;

}  // namespace normalize::frame
