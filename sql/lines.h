// The statements of dt_replace_compile, each named by its line in the plain
// Python form (tests/oracles/sql.py), counted from the `def` line (0), and
// that line itself (`definition`, where the function's block of
// frame::kLinesPerFunction traceback lines starts).  The body follows that
// form statement by statement and calls call.at() with the name before each,
// so that an exception leaving it is reported on that line; the notes on its
// failures (sql/notes.cpp) tell the statements apart by the same names.  The
// function's row names the type (frame::lines).
#pragma once

namespace normalize::sql {

struct DtReplaceCompileLine {
    static constexpr int definition = 201;  // the `def` line: the block of its traceback lines
    enum : int {
        dialect = 6,            // dialect = mysql_dialetct.dialect()
        statement = 7,          // statement = query.with_labels().statement, or on sqlalchemy's own
                                // Query from 1.4 on the set_label_style() that with_labels() wraps
        comp = 8,               // comp = dialect.statement_compiler(dialect, statement,
                                //     compile_kwargs={"render_postcompile": True})
        compile_attr = 10,      // comp.compile, where the compiler has it
        compile_call = 14,      // comp.compile(), where it does something
        unexpanded = 15,        // an expanding parameter left unexpanded (sqlalchemy 1.3): ValueError
        comp_params = 16,       // comp_params = comp.params
        params = 17,            // params = []
        loop = 18,              // for k in comp.positiontup:
        value = 19,             //     v = comp_params[k]
        dated = 21,             //     a str: if k.startswith(fields):
        strftime = 22,          //         v = pd.Timestamp(v).strftime(str_mat)
        strftime_check = 23,    //         if not issubclass(type(v), str):
        strftime_refused = 24,  //             raise TypeError("strftime() did not return a str")
        quoted = 25,            //         v = quote(v)
        literal = 27,           //     anything else: v = literal(k, v) (NULL, True/False, X'..', a
                                //     number, quoted text)
        append = 28,            //     params.append(v)
        result = 29,            // return comp.string % tuple(params)
    };
};

}  // namespace normalize::sql
