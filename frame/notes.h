// Notes on failed calls: when a call fails because an argument is not what
// the function takes, the exception keeps its type, message and traceback
// entries and gains a note (BaseException.add_note, CPython 3.11 and later)
// that names the function, the parameter, what it takes and what it got:
//
//   get_wek_interval(): dtstr takes a date text starting YYYYMMDD (such as
//   '20230615'); got 20230615 (int)
//
// Each function may have one Diagnosis, declared in its subsystem beside a
// table of what its parameters take.  The frame runs it only on the error
// path, after the body failed and its traceback entry was added.  A
// diagnosis reads the arguments with exact-type checks alone (no Python code
// runs while it decides), and the pending exception's type; it names a
// parameter only when that argument is of a type the function's own steps
// raise that exception for, so an error from the caller's own objects (a
// method of a str subclass, an __iter__ or __len__ that raises) gets no note.
#pragma once

#include <Python.h>

#include <string>

#include "frame/compat.h"
#include "frame/frame.h"

namespace normalize::frame {

// A failed call as its diagnosis sees it.  Everything is borrowed and alive
// until the diagnosis returns.
struct Failure {
    PyObject* const* args;  // the bound arguments, in parameter order
    int statement;          // the statement the body was at (Call::statement())
    PyObject* error;        // the type of the pending exception

    bool raised(PyObject* type) const noexcept { return error == type; }
};

struct Finding;

// A second look, for a failure whose argument exact types cannot tell
// (a frame's column labels, a dtype numpy does not read): runs after the
// diagnosis, with the exception taken out, and may run Python code.  It
// fills or corrects `finding` and returns whether to make the note; an
// exception it raises is cleared and makes no note.
using Confirm = bool (*)(const Failure& failure, Finding& finding);

// What a diagnosis found wrong with one argument.
struct Finding {
    int param = -1;             // the parameter's index; -1: nothing to note
    std::string takes;          // what the parameter takes, e.g. "an int (how many weeks)"
    std::string got;            // what it got, when a shortened repr and the type name do not suit
    Confirm confirm = nullptr;  // set: the note waits for its answer (param may be set by it)
};

// Fills `finding` for a failure it recognises; leaves it alone otherwise.
// Runs with the exception set and must not run Python code or change it;
// what needs Python code to tell goes to `finding.confirm`.
using Diagnose = void (*)(const Failure& failure, Finding& finding);

// The diagnosis of the function `function` (a name in the function table),
// e.g. `const frame::Diagnosis kWeekNotes{"get_wek_interval", diagnose_weeks};`
// at namespace scope; it registers itself.
class Diagnosis {
public:
    Diagnosis(const char* function, Diagnose diagnose) noexcept;
    Diagnosis(const Diagnosis&) = delete;
    Diagnosis& operator=(const Diagnosis&) = delete;

    // The diagnosis declared for `function`, or null.
    static const Diagnosis* find(const char* function) noexcept;

    Diagnose diagnose() const noexcept { return diagnose_; }

private:
    const char* function_;
    Diagnose diagnose_;
    const Diagnosis* next_;
};

// Whether `obj` is of one of the exact builtin types (None, bool, int,
// float, complex, str, bytes, bytearray, tuple, list, dict, set, frozenset)
// whose operations that the bodies run (len, slicing, attribute look-ups,
// str(), iter(), arithmetic with ints) run no code but the interpreter's.
bool is_builtin_value(PyObject* obj) noexcept;

// Whether `obj` is a builtin scalar: None, bool, int, float or complex.
bool is_builtin_scalar(PyObject* obj) noexcept;

// Whether `name` is an exact str that namedtuple() takes as a type or field
// name: an identifier that is no keyword (and, with `field`, does not start
// with an underscore).
bool is_namedtuple_name(PyObject* name, bool field) noexcept;

// Called by the frame when the body of `def` failed with an exception set,
// after its traceback entry: adds the note of the function's diagnosis, if
// it finds one, to the pending exception.  The exception stays the same
// object with the same type, message and traceback whatever happens here;
// a note that cannot be made is left out.  Nothing happens on interpreters
// without exception notes.
void add_failure_note(const FunctionDef& def, PyObject* const* args, int statement) noexcept;

inline void note_failure(const FunctionDef& def, PyObject* const* args, int statement) noexcept {
    if constexpr (compat::kExceptionNotes) add_failure_note(def, args, statement);
}

}  // namespace normalize::frame
