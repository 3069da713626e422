// Notes on failed calls: when a call fails because an argument is not what
// the function takes, the exception keeps its type, message and traceback
// entries and gains a note (BaseException.add_note, CPython 3.11 and later)
// that names the function, the parameter, what it takes and what it got:
//
//   get_wek_interval(): dtstr takes a date text starting YYYYMMDD (such as
//   '20230615'); got 20230615 (int)
//
// Each function may have one diagnosis, declared in its subsystem beside a
// table of what its parameters take and named by the function's row.  The
// frame runs it only on the error path, after the body failed and its
// traceback entry was added.  A
// diagnosis reads the arguments with exact-type checks alone (no Python code
// runs while it decides), and the pending exception's type; it names a
// parameter only when that argument is of a type the function's own steps
// raise that exception for, so an error from the caller's own objects (a
// method of a str subclass, an __iter__ or __len__ that raises) gets no note.
#pragma once

#include <Python.h>

#include <cassert>
#include <string>

#include "frame/compat.h"
#include "frame/frame.h"

namespace normalize::frame {

// A failed call as its diagnosis sees it.  Everything is borrowed and alive
// until the diagnosis returns.
struct Failure {
    PyObject* const* args;  // the bound arguments, in parameter order
    int count;              // how many: the function's parameters
    int statement;          // the statement the body was at (Call::statement())
    PyObject* error;        // the type of the pending exception

    bool raised(PyObject* type) const noexcept { return error == type; }

    // The parameter the argument `arg` of this call is bound to, or -1 for
    // a reference that is not one of the call's arguments.
    int param_of(Arg arg) const noexcept {
        for (int i = 0; i < count; ++i) {
            if (&arg == &args[i]) return i;
        }
        assert(false && "an Arg that is not one of the failed call's arguments");
        return -1;
    }
};

// A second look, for a failure whose argument exact types cannot tell
// (a frame's column labels, a dtype numpy does not read): runs after the
// diagnosis, with the exception taken out, and may run Python code.  It
// fills or corrects the finding and returns whether to make the note; an
// exception it raises is cleared and makes no note.  It reads the arguments
// by name as its diagnosis does, e.g.
//   bool confirm_labels(const frame::Failure&, frame::Finding&, frame::Arg frame, frame::Arg tuple_name);
// and the diagnosis asks for it with
//   finding.confirm = frame::second_look<&confirm_labels>;
using SecondLook = ByArgs<bool>;
template <auto Fn>
inline constexpr SecondLook second_look = detail::make_by_args<Fn>();

// What a diagnosis found wrong with one argument.
struct Finding {
    explicit Finding(const Failure& failure) noexcept : failure_(&failure) {}

    int param = -1;        // the parameter's index; -1: nothing to note
    std::string takes;     // what the parameter takes, e.g. "an int (how many weeks)"
    std::string got;       // what it got, when a shortened repr and the type name do not suit
    SecondLook confirm{};  // set: the note waits for its answer (param may be set by it)

    // The note is about the argument `arg` (one the diagnosis received).
    void blame(Arg arg) noexcept { param = failure_->param_of(arg); }

private:
    const Failure* failure_;
};

// A function's diagnosis: fills the finding for a failure it recognises and
// leaves it alone otherwise.  It receives the failure, the finding, then the
// call's arguments by name, one frame::Arg per parameter as the body has
// them, e.g.
//   void diagnose_weeks(const frame::Failure&, frame::Finding&, frame::Arg dtstr, frame::Arg n);
// and the function's row names it: `.notes = frame::notes<&calendar::diagnose_weeks>`.
// It runs with the exception set and must not run Python code or change
// it; what needs Python code to tell goes to `finding.confirm`.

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
// after its traceback entry: adds the note of the row's diagnosis
// (`notes`), if it finds one, to the pending exception.  The exception stays the same
// object with the same type, message and traceback whatever happens here;
// a note that cannot be made is left out.  Nothing happens on interpreters
// without exception notes.
void add_failure_note(const FunctionDef& def, PyObject* const* args, int statement) noexcept;

inline void note_failure(const FunctionDef& def, PyObject* const* args, int statement) noexcept {
    if constexpr (compat::kExceptionNotes) add_failure_note(def, args, statement);
}

}  // namespace normalize::frame
