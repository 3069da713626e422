// The function table's checks (frame/frame.h): what frame::table() fills in
// and what it refuses, each refusal shown by a table that has only that
// fault, all decided as the test compiles.  Built with the guard's test (it
// needs the interpreter's headers, not a running interpreter).
#include <gtest/gtest.h>

#include "frame/frame.h"

namespace normalize::frame {
namespace {

PyObject* one(Call&, PyObject* x) { return x; }
PyObject* two(Call&, PyObject*, PyObject* y) { return y; }
PyObject* three(Call&, PyObject*, PyObject*, PyObject* z) { return z; }
void notes_one(const Failure&, Finding&, Arg) {}
void notes_two(const Failure&, Finding&, Arg, Arg) {}

struct FirstLine {
    static constexpr int definition = 1;
    enum : int { result = 1 };
};
struct SecondLine {
    static constexpr int definition = 1 + kLinesPerFunction;
    enum : int { result = 2 };
};
// Starts one line too early for a block after FirstLine's.
struct CrowdingLine {
    static constexpr int definition = kLinesPerFunction;
    enum : int { result = 1 };
};

constexpr Import kImportA{"a_module", nullptr, "a"};
constexpr Import kImportB{"b_module", "b", "b"};

constexpr FunctionDef kGood[] = {
    {.name = "f",
     .params = {"x"},
     .convention = Convention::one_object,
     .body = body<&one>,
     .lines = lines<FirstLine>,
     .notes = notes<&notes_one>},
    {.name = "g",
     .params = {"x", "y"},
     .convention = Convention::named,
     .body = body<&two>,
     .lines = lines<SecondLine>,
     .notes = notes<&notes_two>,
     .globals = {kImportA}},
};
constexpr auto kGoodTable = table(kGood);
static_assert(table_fault(kGood) == RowFault::none);
static_assert(kGoodTable[0].total == 1 && kGoodTable[0].required == 1 && kGoodTable[0].def_line == 1);
static_assert(kGoodTable[1].total == 2 && kGoodTable[1].required == 2 &&
              kGoodTable[1].def_line == 1 + kLinesPerFunction);

// Each table below differs from kGood in one field of one row.
constexpr FunctionDef kNoBody[] = {
    {.name = "f", .params = {"x"}, .convention = Convention::named, .lines = lines<FirstLine>}};
static_assert(table_fault(kNoBody) == RowFault::no_body);

constexpr FunctionDef kOtherParameters[] = {{.name = "f",
                                             .params = {"x", "y"},
                                             .convention = Convention::named,
                                             .body = body<&three>,
                                             .lines = lines<FirstLine>}};
static_assert(table_fault(kOtherParameters) == RowFault::other_parameters_than_its_body);

constexpr FunctionDef kMoreRequired[] = {{.name = "f",
                                          .params = {"x", "y"},
                                          .convention = Convention::named,
                                          .required = 3,
                                          .body = body<&two>,
                                          .lines = lines<FirstLine>}};
static_assert(table_fault(kMoreRequired) == RowFault::more_required_than_parameters);

constexpr FunctionDef kOneObjectOfTwo[] = {{.name = "f",
                                            .params = {"x", "y"},
                                            .convention = Convention::one_object,
                                            .body = body<&two>,
                                            .lines = lines<FirstLine>}};
static_assert(table_fault(kOneObjectOfTwo) == RowFault::one_object_without_one_parameter);

constexpr FunctionDef kNoLines[] = {
    {.name = "f", .params = {"x"}, .convention = Convention::named, .body = body<&one>}};
static_assert(table_fault(kNoLines) == RowFault::no_lines_type);

constexpr FunctionDef kCrowded[] = {{.name = "f",
                                     .params = {"x"},
                                     .convention = Convention::named,
                                     .body = body<&one>,
                                     .lines = lines<FirstLine>},
                                    {.name = "g",
                                     .params = {"x"},
                                     .convention = Convention::named,
                                     .body = body<&one>,
                                     .lines = lines<CrowdingLine>}};
static_assert(table_fault(kCrowded) == RowFault::block_within_the_block_before);

// Rows out of table order: the second block starts before the first.
constexpr FunctionDef kOutOfOrder[] = {{.name = "g",
                                        .params = {"x"},
                                        .convention = Convention::named,
                                        .body = body<&one>,
                                        .lines = lines<SecondLine>},
                                       {.name = "f",
                                        .params = {"x"},
                                        .convention = Convention::named,
                                        .body = body<&one>,
                                        .lines = lines<FirstLine>}};
static_assert(table_fault(kOutOfOrder) == RowFault::block_within_the_block_before);

constexpr FunctionDef kOtherNotes[] = {{.name = "f",
                                        .params = {"x", "y"},
                                        .convention = Convention::named,
                                        .body = body<&two>,
                                        .lines = lines<FirstLine>,
                                        .notes = notes<&notes_one>}};
static_assert(table_fault(kOtherNotes) == RowFault::notes_of_other_parameters);

// The globals the rows read against the imports.
constexpr Import kBoth[] = {kImportB, kImportA};
constexpr Import kOnlyB[] = {kImportB};
// An import of the same module under another global is another import.
constexpr Import kOtherGlobal[] = {{"a_module", nullptr, "a2"}, kImportB};
static_assert(imports_cover(kGoodTable, kBoth));
static_assert(!imports_cover(kGoodTable, kOnlyB));
static_assert(!imports_cover(kGoodTable, kOtherGlobal));

TEST(Table, RowsAsWrittenAreKept) {
    // Fields table() leaves as the row has them.
    EXPECT_STREQ(kGoodTable[1].name, "g");
    EXPECT_STREQ(kGoodTable[1].globals[0].global, "a");
    EXPECT_EQ(kGoodTable[1].globals[1].module, nullptr);
    EXPECT_EQ(kGoodTable[0].notes.params, 1);
    EXPECT_EQ(kGoodTable[1].notes.impl.p2, &notes_two);
    EXPECT_EQ(kGoodTable[0].body.impl.p1, &one);
    // A Name made from an Import names its global.
    static const Name name{kImportB};
    EXPECT_STREQ(name.text(), "b");
}

}  // namespace
}  // namespace normalize::frame
