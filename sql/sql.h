// SQL rendering: one finished MySQL text from a sqlalchemy query, its bound
// values written in as literals.
#pragma once

#include "frame/frame.h"
#include "sql/lines.h"

namespace normalize::sql {

// The module globals of dt_replace_compile: mysql_dialetct and pd, which it
// reads, and compiler, sqlalchemy's statement compiler module, bound beside
// them (the body makes its compiler through the dialect's statement_compiler,
// the same class for the MySQL dialect).
inline constexpr frame::Import kImportPd{"pandas", nullptr, "pd"};
inline constexpr frame::Import kImportCompiler{"sqlalchemy.sql", "compiler", "compiler"};
inline constexpr frame::Import kImportMysqlDialetct{"sqlalchemy.dialects", "mysql", "mysql_dialetct"};

// dt_replace_compile(query, fields, str_mat): the query compiled by the MySQL
// dialect's statement compiler, every placeholder replaced by the literal of
// its value; string values of parameters whose names start with `fields`
// rewritten as dates in `str_mat` first.  The arguments are borrowed.  New
// reference to a str, or null with an exception set.
PyObject* dt_replace_compile(frame::Call& call, PyObject* query, PyObject* fields, PyObject* str_mat);

// Its diagnosis (frame/notes.h), sql/notes.cpp.
void diagnose_dt_replace_compile(const frame::Failure& failure, frame::Finding& finding, frame::Arg query,
                                 frame::Arg fields, frame::Arg str_mat);

}  // namespace normalize::sql
