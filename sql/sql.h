// SQL rendering: one finished MySQL text from a sqlalchemy query, its bound
// values written in as literals.
#pragma once

#include "frame/frame.h"

namespace normalize::sql {

// dt_replace_compile(query, fields, str_mat): the query compiled by the MySQL
// dialect's statement compiler, every placeholder replaced by the literal of
// its value; string values of parameters whose names start with `fields`
// rewritten as dates in `str_mat` first.  The arguments are borrowed.  New
// reference to a str, or null with an exception set.
PyObject* dt_replace_compile(frame::Call& call, PyObject* query, PyObject* fields, PyObject* str_mat);

}  // namespace normalize::sql
