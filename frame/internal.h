// Declarations shared by the frame's own files; nothing here is for the bodies.
#pragma once

#include <Python.h>

#include "frame/frame.h"

namespace normalize::frame {

// Process-wide state (static storage, life of the process).
struct State {
    int64_t interpreter_id = -1;
    Ref module;    // kept once the execution step starts its work; none after a failed execution
    Ref dict;      // the module namespace
    Ref builtins;  // the builtins module
    Ref range;     // builtins.range, resolved once
};
State& state() noexcept;

// Create every registered Name / Constant that does not exist yet; 0 or -1.
int create_names();
int create_constants();

// Makes the method table entries of the `count` rows of `table` (once); 0 or
// -1.  Then new_function() makes the function object of a row: a builtin
// function with `module` as its `__self__`.
int prepare_functions(const FunctionDef* table, int count);
Ref new_function(const FunctionDef& def, PyObject* module);

// Names the frame itself uses.
extern const Name kQualifiedName;  // "brontelia.mod.tesvak.utils.normalize"
extern const Name kRangeName;      // "range"

}  // namespace normalize::frame
