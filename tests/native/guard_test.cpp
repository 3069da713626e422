// The guard's parts, each shown holding and failing by itself, on a small
// module made for the test inside an embedded interpreter: every place a
// binding can live (From), every shape, every identity rule and every
// presence.  Each case makes one change to the module's objects, asks the
// guard, and undoes the change, after which the guard holds again.
#include "frame/guard.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "frame/frame.h"
#include "frame/internal.h"

namespace normalize::frame {

// The module namespace the guards' From::globals reads: the probe module's.
PyObject* probe_namespace = nullptr;
// Returns a borrowed pointer that is null until Interpreter::SetUp has run, so no guard with a
// globals step may be asked before that.
PyObject* module_dict() noexcept { return probe_namespace; }

namespace {

// The cases depend on details here: inherited lives on Base and not on C, sm wraps the same f that
// is bound globally, sqrt is the very object math.sqrt, and Plain is a tuple subclass with its own
// __init__. saved keeps the originals alive while a case has them replaced.
const char kProbeSource[] = R"(
import collections, math, sys, types

def f(x=1):
    return x

def g(x=1):
    return -x

class Base:
    inherited = 1

class Other:
    pass

class C(Base):
    attr = 2
    sm = staticmethod(f)

c = C()
sqrt = math.sqrt
kind = int
Row = collections.namedtuple("Row", "a b")
Plain = type("Plain", (tuple,), {"__init__": lambda self, *a: None})
saved = {}
)";

// The steps below store the addresses of these objects, which is why they have static storage.
// create_names() has to run before a guard looks anything up by them.
const Name kProbe{"probe"}, kF{"f"}, kC{"C"}, kAttr{"attr"}, kInherited{"inherited"}, kSm{"sm"}, kObj{"c"},
    kSqrt{"sqrt"}, kMath{"math"}, kRow{"Row"}, kKind{"kind"}, kMissing{"missing"}, kLen{"len"},
    kCollections{"collections"};

// Runs `code` in the probe module's namespace; false when it raised.
bool run(const std::string& code) {
    // One dict serves as globals and locals, so functions defined by the code get the probe
    // namespace as their __globals__. The dict is passed directly, so an undo still runs while
    // 'probe' is missing from sys.modules.
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, probe_namespace, probe_namespace);
    if (result == nullptr) {
        // Printing also clears the exception, so a failed snippet does not leave one pending for
        // the next call into the interpreter.
        PyErr_Print();
        return false;
    }
    Py_DECREF(result);
    return true;
}

// Starts the interpreter once for the whole program. The order matters: interpreter, names,
// module, namespace, and last the probe source, which needs the namespace.
class Interpreter : public testing::Environment {
public:
    void SetUp() override {
        // The argument 0 leaves out Python's signal handlers, so signals keep their usual effect
        // on the test program.
        Py_InitializeEx(0);
        ASSERT_EQ(create_names(), 0);
        PyObject* module = PyImport_AddModule("probe");  // borrowed: sys.modules holds it
        ASSERT_NE(module, nullptr);
        probe_namespace = PyModule_GetDict(module);
        ASSERT_TRUE(run(kProbeSource));
    }
};

// Registered during static initialization, before the tests run; the framework takes ownership and
// deletes the object.
const testing::Environment* const kInterpreter = testing::AddGlobalTestEnvironment(new Interpreter);

// ---- the guards under test ----

enum : int8_t { kProbeModule, kHangs };

// From: where the binding lives.
constexpr Step kGlobalsSteps[] = {{kProbeModule, From::globals, Shape::function, Rule::none, &kF}};
// Looks the module up in sys.modules, so replacing or removing that entry must be noticed.
constexpr Step kModulesSteps[] = {{kProbeModule, From::modules, Shape::module, Rule::none, &kProbe}};
// The first field of a step is its own position and the last one the position of the step it hangs
// from: here f is read from whatever step 0 found.
constexpr Step kModuleAttrSteps[] = {
    {kProbeModule, From::modules, Shape::module, Rule::none, &kProbe},
    {kHangs, From::attr, Shape::function, Rule::none, &kF, kProbeModule},
};
// Positions 1 and 2. Reusing kHangs for the first keeps the numbers in line with the array order.
enum : int8_t { kClassStep = kHangs, kClassAttr };
constexpr Step kTypeAttrSteps[] = {
    {kProbeModule, From::modules, Shape::module, Rule::none, &kProbe},
    {kClassStep, From::attr, Shape::type, Rule::none, &kC, kProbeModule},
    {kClassAttr, From::attr, Shape::any, Rule::same, &kInherited, kClassStep},  // along the MRO
};
// Reads collections from f's own globals, so the guard depends both on that dict and on which
// function f is.
constexpr Step kGlobalsOfSteps[] = {
    {kProbeModule, From::globals, Shape::function, Rule::none, &kF},
    {kHangs, From::globals_of, Shape::module, Rule::same, &kCollections, kProbeModule},
};
// Finds len through f's builtins. Rule::c_function ties it to the C function behind it, so binding
// abs in its place fails.
constexpr Step kBuiltinsOfSteps[] = {
    {kProbeModule, From::globals, Shape::function, Rule::none, &kF},
    {kHangs, From::builtins_of, Shape::builtin, Rule::c_function, &kLen, kProbeModule},
};
enum : int8_t { kBuiltinStep = kHangs, kItsModule };
// The last step takes the module a builtin belongs to. Nothing is looked up by name, hence the
// null, and Rule::same demands the same module each time; math.floor in place of sqrt therefore
// passes while len does not.
constexpr Step kSelfOfSteps[] = {
    {kProbeModule, From::modules, Shape::module, Rule::none, &kProbe},
    {kBuiltinStep, From::attr, Shape::builtin, Rule::none, &kSqrt, kProbeModule},
    {kItsModule, From::self_of, Shape::module, Rule::same, nullptr, kBuiltinStep},
};
enum : int8_t { kStaticStep = kHangs, kWrappedFn };
// The middle step must see the staticmethod object and not the function that ordinary attribute
// access would give. The last step opens it, so that a wrapper re-pointed in place is noticed
// although the wrapper is still the same object.
constexpr Step kWrappedSteps[] = {
    {kProbeModule, From::globals, Shape::type, Rule::none, &kC},
    {kStaticStep, From::attr, Shape::staticmethod, Rule::none, &kSm, kProbeModule},
    {kWrappedFn, From::wrapped, Shape::function, Rule::code, nullptr, kStaticStep},
};

// Shape: what the binding must be.
constexpr Step kTypeShape[] = {{kProbeModule, From::globals, Shape::type, Rule::none, &kC}};
// The constants are plain positions: step 0 is the class C here, and instance_of names it as the
// class that the object in step 1 must have.
constexpr Step kInstanceShape[] = {
    {kProbeModule, From::globals, Shape::type, Rule::none, &kC},
    Step{kHangs, From::globals, Shape::instance, Rule::none, &kObj}.instance_of(kProbeModule),
};
// With Rule::none any builtin will do, even one from another module; kCFunctionRule below is the
// strict counterpart.
constexpr Step kBuiltinShape[] = {
    {kProbeModule, From::modules, Shape::module, Rule::none, &kMath},
    {kHangs, From::attr, Shape::builtin, Rule::none, &kSqrt, kProbeModule},
};
// Any named tuple class fits, whatever its fields, but a tuple subclass with its own __init__ does
// not.
constexpr Step kTupleTypeShape[] = {{kProbeModule, From::globals, Shape::tuple_type, Rule::none, &kRow}};

// Rule: which identity the binding keeps.
constexpr Step kSameRule[] = {{kProbeModule, From::globals, Shape::any, Rule::same, &kObj}};
// A function and not a pointer, because the reinterpret_cast would not be allowed in the constexpr
// step.
PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
// The object to match comes from int_type and not from what the name was bound to when first seen.
constexpr Step kExpectedRule[] = {
    Step{kProbeModule, From::globals, Shape::any, Rule::same, &kKind}.expecting(int_type)};
// Replacing f's defaults leaves this rule holding; the next one differs just in that point.
constexpr Step kCodeRule[] = {{kProbeModule, From::globals, Shape::function, Rule::code, &kF}};
constexpr Step kCodeAndDefaultsRule[] = {
    {kProbeModule, From::globals, Shape::function, Rule::code_and_defaults, &kF}};
constexpr Step kCFunctionRule[] = {
    {kProbeModule, From::modules, Shape::module, Rule::none, &kMath},
    {kHangs, From::attr, Shape::builtin, Rule::c_function, &kSqrt, kProbeModule},
};

// Presence: whether the binding must be there.
constexpr Step kOptional[] = {
    {kProbeModule, From::globals, Shape::type, Rule::none, &kC},
    Step{kHangs, From::attr, Shape::any, Rule::none, &kMissing, kProbeModule}.may_be_absent(),
};
// The reverse of kOptional: a binding found on C or on one of its bases makes the guard fail.
constexpr Step kAbsent[] = {
    {kProbeModule, From::globals, Shape::type, Rule::none, &kC},
    Step{kHangs, From::attr, Shape::any, Rule::none, &kMissing, kProbeModule}.must_be_absent(),
};

// Checked at compile time, so a wrong position or an impossible combination in a table stops the
// build and does not surface as a failing case.
static_assert(well_formed(kGlobalsSteps) && well_formed(kModulesSteps) && well_formed(kModuleAttrSteps) &&
              well_formed(kTypeAttrSteps) && well_formed(kGlobalsOfSteps) && well_formed(kBuiltinsOfSteps) &&
              well_formed(kWrappedSteps) && well_formed(kSelfOfSteps) && well_formed(kTypeShape) &&
              well_formed(kInstanceShape) && well_formed(kBuiltinShape) && well_formed(kTupleTypeShape) &&
              well_formed(kSameRule) && well_formed(kExpectedRule) && well_formed(kCodeRule) &&
              well_formed(kCodeAndDefaultsRule) && well_formed(kCFunctionRule) && well_formed(kOptional) &&
              well_formed(kAbsent));

// Parts that do not fit together are refused at compile time.
constexpr Step kCodeOnAType[] = {{kProbeModule, From::globals, Shape::type, Rule::code, &kC}};
// A Python function has a code object and no C function to compare.
constexpr Step kCFunctionOnAFunction[] = {
    {kProbeModule, From::globals, Shape::function, Rule::c_function, &kF}};
// An identity rule needs an object to compare, which a binding that may be missing cannot promise.
constexpr Step kOptionalWithIdentity[] = {
    Step{kProbeModule, From::globals, Shape::any, Rule::same, &kF}.may_be_absent()};
// Without instance_of there is no class to check the object against.
constexpr Step kInstanceWithoutClass[] = {{kProbeModule, From::globals, Shape::instance, Rule::none, &kObj}};
// From::attr needs an earlier step to read from, and none is named.
constexpr Step kHangingFromNothing[] = {{kProbeModule, From::attr, Shape::any, Rule::none, &kF}};
static_assert(!well_formed(kCodeOnAType) && !well_formed(kCFunctionOnAFunction) &&
              !well_formed(kOptionalWithIdentity) && !well_formed(kInstanceWithoutClass) &&
              !well_formed(kHangingFromNothing));

// The template argument is the number of steps in the table. These guards are built before SetUp
// starts the interpreter, so their constructors must not touch Python, and the cases share them,
// which is why a case has to put things back.
Guard<1> globals_guard{kGlobalsSteps};
Guard<1> modules_guard{kModulesSteps};
Guard<2> module_attr_guard{kModuleAttrSteps};
Guard<3> type_attr_guard{kTypeAttrSteps};
Guard<2> globals_of_guard{kGlobalsOfSteps};
Guard<2> builtins_of_guard{kBuiltinsOfSteps};
Guard<3> wrapped_guard{kWrappedSteps};
Guard<3> self_of_guard{kSelfOfSteps};
Guard<1> type_shape{kTypeShape};
Guard<2> instance_shape{kInstanceShape};
Guard<2> builtin_shape{kBuiltinShape};
Guard<1> tuple_type_shape{kTupleTypeShape};
Guard<1> same_rule{kSameRule};
Guard<1> expected_rule{kExpectedRule};
Guard<1> code_rule{kCodeRule};
Guard<1> code_and_defaults_rule{kCodeAndDefaultsRule};
Guard<2> c_function_rule{kCFunctionRule};
Guard<2> optional_presence{kOptional};
Guard<2> absent_presence{kAbsent};

// One change to the probe module and its undoing: the guard holds before,
// `holds_after` once the change is made, and again once it is undone.
struct Case {
    // Used in failure messages and, by way of case_name, as the test's name.
    const char* part;
    GuardCore* guard;
    const char* change;
    const char* undo;
    bool holds_after;
};

// Saves a binding in `saved`, for the undo to put the very object back.
#define SAVE(expr) "saved[\"" expr "\"] = " expr "\n"
// The key must repeat the text given to SAVE letter for letter, while the target may differ:
// C.__dict__['sm'] is saved from the class dict, which keeps the staticmethod itself, and restored
// through C.sm, because a class's __dict__ cannot be assigned to.
#define RESTORE(target, key) target " = saved[\"" key "\"]\n"

// The entries with holds_after true matter as much as the others: they show that a guard does not
// fail on a change its shape, rule or presence permits, such as rebinding f to g under Rule::none.
const Case kCases[] = {
    // From
    {"globals: rebound", &globals_guard, SAVE("f") "f = 5", RESTORE("f", "f"), false},
    {"globals: deleted", &globals_guard, SAVE("f") "del f", RESTORE("f", "f"), false},
    {"modules: replaced", &modules_guard,
     SAVE("sys.modules['probe']") "sys.modules['probe'] = types.SimpleNamespace()",
     RESTORE("sys.modules['probe']", "sys.modules['probe']"), false},
    {"modules: removed", &modules_guard, SAVE("sys.modules['probe']") "del sys.modules['probe']",
     RESTORE("sys.modules['probe']", "sys.modules['probe']"), false},
    {"attr of a module: rebound", &module_attr_guard, SAVE("f") "f = 5", RESTORE("f", "f"), false},
    {"attr of a module: its class changed", &module_attr_guard,
     "sys.modules['probe'].__class__ = type('M', (types.ModuleType,), {})",
     "sys.modules['probe'].__class__ = types.ModuleType", false},
    {"attr of a type: shadowed below", &type_attr_guard, "C.inherited = 5", "del C.inherited", false},
    {"attr of a type: rebound above", &type_attr_guard, SAVE("Base.inherited") "Base.inherited = 5",
     RESTORE("Base.inherited", "Base.inherited"), false},
    {"attr of a type: its bases changed", &type_attr_guard, "C.__bases__ = (Other,)", "C.__bases__ = (Base,)",
     false},
    {"globals of a function: rebound", &globals_of_guard, "collections = math", "import collections", false},
    {"globals of a function: the function's own changed", &globals_of_guard,
     SAVE("f") "f = types.FunctionType(f.__code__, {'collections': math})", RESTORE("f", "f"), false},
    {"builtins of a function: shadowed", &builtins_of_guard,
     "import builtins; saved['len'] = builtins.len; builtins.len = abs", "builtins.len = saved['len']",
     false},
    {"wrapped by a staticmethod: re-pointed in place", &wrapped_guard, "C.__dict__['sm'].__init__(g)",
     "C.__dict__['sm'].__init__(f)", false},
    {"wrapped by a staticmethod: replaced", &wrapped_guard, SAVE("C.__dict__['sm']") "C.sm = staticmethod(g)",
     RESTORE("C.sm", "C.__dict__['sm']"), false},

    // Shape
    {"shape type: an instance", &type_shape, SAVE("C") "C = c", RESTORE("C", "C"), false},
    {"shape type: another class", &type_shape, SAVE("C") "C = Base", RESTORE("C", "C"), true},
    {"shape instance: of another class", &instance_shape, SAVE("c") "c = Base()", RESTORE("c", "c"), false},
    {"shape instance: another of the class", &instance_shape, SAVE("c") "c = C()", RESTORE("c", "c"), true},
    {"shape instance: its class changed", &instance_shape, "c.__class__ = Base", "c.__class__ = C", false},
    {"shape builtin: a Python function", &builtin_shape, SAVE("math.sqrt") "math.sqrt = f",
     RESTORE("math.sqrt", "math.sqrt"), false},
    {"shape builtin: another builtin of the module", &builtin_shape,
     SAVE("math.sqrt") "math.sqrt = math.floor", RESTORE("math.sqrt", "math.sqrt"), true},
    {"shape builtin: a builtin of another module", &builtin_shape, SAVE("math.sqrt") "math.sqrt = len",
     RESTORE("math.sqrt", "math.sqrt"), true},
    {"self of a builtin: another module's", &self_of_guard, SAVE("sqrt") "sqrt = len",
     RESTORE("sqrt", "sqrt"), false},
    {"self of a builtin: the same module's", &self_of_guard, SAVE("sqrt") "sqrt = math.floor",
     RESTORE("sqrt", "sqrt"), true},
    {"shape function: a builtin", &module_attr_guard, SAVE("f") "f = len", RESTORE("f", "f"), false},
    {"shape module: not an exact module", &modules_guard,
     SAVE("sys.modules['probe']") "sys.modules['probe'] = type('M', (types.ModuleType,), {})('probe')",
     RESTORE("sys.modules['probe']", "sys.modules['probe']"), false},
    {"shape tuple_type: a tuple subclass with an __init__", &tuple_type_shape, SAVE("Row") "Row = Plain",
     RESTORE("Row", "Row"), false},
    {"shape tuple_type: another named tuple", &tuple_type_shape,
     SAVE("Row") "Row = collections.namedtuple('R', 'x')", RESTORE("Row", "Row"), true},
    {"shape staticmethod: a function", &wrapped_guard, SAVE("C.__dict__['sm']") "C.sm = f",
     RESTORE("C.sm", "C.__dict__['sm']"), false},

    // Rule
    {"rule none: rebound", &module_attr_guard, SAVE("f") "f = g", RESTORE("f", "f"), true},
    {"rule same: rebound", &same_rule, SAVE("c") "c = C()", RESTORE("c", "c"), false},
    {"rule same (expected): rebound", &expected_rule, "kind = float", "kind = int", false},
    {"rule code: code changed", &code_rule, SAVE("f.__code__") "f.__code__ = g.__code__",
     RESTORE("f.__code__", "f.__code__"), false},
    {"rule code: defaults changed", &code_rule, SAVE("f.__defaults__") "f.__defaults__ = (2,)",
     RESTORE("f.__defaults__", "f.__defaults__"), true},
    {"rule code: another function of the same code", &code_rule,
     SAVE("f") "f = types.FunctionType(f.__code__, globals())", RESTORE("f", "f"), false},
    {"rule code_and_defaults: defaults changed", &code_and_defaults_rule,
     SAVE("f.__defaults__") "f.__defaults__ = (2,)", RESTORE("f.__defaults__", "f.__defaults__"), false},
    {"rule code_and_defaults: keyword defaults changed", &code_and_defaults_rule,
     "f.__kwdefaults__ = {'y': 1}", "f.__kwdefaults__ = None", false},
    {"rule c_function: another builtin", &c_function_rule, SAVE("math.sqrt") "math.sqrt = math.floor",
     RESTORE("math.sqrt", "math.sqrt"), false},

    // Presence
    {"presence required: deleted", &type_attr_guard, SAVE("Base.inherited") "del Base.inherited",
     RESTORE("Base.inherited", "Base.inherited"), false},
    {"presence optional: bound", &optional_presence, "C.missing = 1", "del C.missing", true},
    {"presence optional: bound on a base", &optional_presence, "Base.missing = 1", "del Base.missing", true},
    {"presence absent: bound", &absent_presence, "C.missing = 1", "del C.missing", false},
    {"presence absent: bound on a base", &absent_presence, "Base.missing = 1", "del Base.missing", false},
};

// The parameter is one row of kCases, so a row is reported as a test of its own.
class GuardPart : public testing::TestWithParam<Case> {};

TEST_P(GuardPart, HoldsFailsAndHoldsAgain) {
    const Case& c = GetParam();
    // Walks the untouched module first. Without this, a guard that fails for some other reason
    // would pass the cases that expect false.
    ASSERT_TRUE(c.guard->holds()) << c.part << ": before the change";
    ASSERT_TRUE(run(c.change)) << c.part;
    // An EXPECT and not an ASSERT, so the undo below still runs after a mismatch and later cases
    // start from an intact module.
    EXPECT_EQ(c.guard->holds(), c.holds_after) << c.part << ": after the change";
    ASSERT_TRUE(run(c.undo)) << c.part;
    // Failing must not be permanent: with the original objects back, the same guard has to hold
    // again.
    EXPECT_TRUE(c.guard->holds()) << c.part << ": once undone";
    // Missing names and attributes raise inside Python; the guard has to clear such errors itself.
    EXPECT_FALSE(PyErr_Occurred());
}

// Test names may hold letters, digits and underscores, so other characters are replaced: "globals:
// rebound" at index 0 becomes "globals__rebound_0". The index keeps names apart that would turn
// out equal.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.part; *p != '\0'; ++p) {
        // The cast matters because isalnum is undefined for negative values other than EOF.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Parts, GuardPart, testing::ValuesIn(kCases), case_name);

// What a guard reports: the value bound now (rule none), null for an
// optional binding that is missing.
TEST(GuardValue, ReportsWhatIsBound) {
    ASSERT_TRUE(module_attr_guard.holds());
    ASSERT_TRUE(run(SAVE("f") "f = g"));
    // Asked again before value() is read, so that the walk has seen the rebinding to g.
    ASSERT_TRUE(module_attr_guard.holds());
    // Compares addresses: the guard must report the object itself, here g, which Rule::none lets
    // take the place of f.
    EXPECT_EQ(module_attr_guard.value(kHangs), PyDict_GetItemString(probe_namespace, "g"));
    ASSERT_TRUE(run(RESTORE("f", "f")));

    ASSERT_TRUE(optional_presence.holds());
    // A null value goes together with a guard that holds, so code reading an optional binding has
    // to test for null first.
    EXPECT_EQ(optional_presence.value(kHangs), nullptr);
    ASSERT_TRUE(run("C.missing = 7"));
    ASSERT_TRUE(optional_presence.holds());
    ASSERT_NE(optional_presence.value(kHangs), nullptr);
    EXPECT_EQ(PyLong_AsLong(optional_presence.value(kHangs)), 7);
    // Later tests use the same class, so the attribute must not stay behind.
    ASSERT_TRUE(run("del C.missing"));
}

// A capture hook whose Python code changes what the guard reads and asks
// the guard from inside: the answer is the chain as it is afterwards.
constexpr Step kHookedSteps[] = {{kProbeModule, From::globals, Shape::function, Rule::none, &kF}};
static_assert(well_formed(kHookedSteps));
// The hook is a plain function and the guard's initializer names it, so the guard is defined after
// the hook and reached through this pointer.
GuardCore* hooked_guard = nullptr;
// Runs in the middle of holds(), rebinds f and then starts a second walk of the same guard. It
// returns true when the snippet ran, so a failure of the outer call comes from the changed binding
// and not from a refusal by the hook.
bool rebinding_hook(const GuardCore&) {
    const bool ran = run(SAVE("f") "f = 5");
    // The answer is ignored; what counts is that the nested walk leaves the outer one able to give
    // the right answer.
    hooked_guard->holds();
    return ran;
}
Guard<1> hooked{kHookedSteps, rebinding_hook};

TEST(GuardHook, WalkFromInsideTheHook) {
    hooked_guard = &hooked;
    EXPECT_FALSE(hooked.holds());  // the hook rebound f to an int
    ASSERT_TRUE(run(RESTORE("f", "f")));
    // Had the hook run once more in this call, f would be bound to 5 again; the check below
    // therefore expects the function that was put back.
    EXPECT_TRUE(hooked.holds());
    EXPECT_EQ(hooked.value(0), PyDict_GetItemString(probe_namespace, "f"));
    EXPECT_FALSE(PyErr_Occurred());
}

// A guard over an object made at run time (From::given), with a capture
// hook: it holds while the hook accepts what its walk found, and fails once
// what a step reads is rebound.
constexpr Step kGivenSteps[] = {
    {0, From::given, Shape::type, Rule::none, nullptr},
    {1, From::attr, Shape::function, Rule::code, &kF, 0},
};
static_assert(well_formed(kGivenSteps));
// A hook receives just the guard, so the test steers it through this variable.
bool given_accepted = false;
// Reads value(1) while the walk is being accepted, so what the steps found must be available to a
// hook before holds() returns.
bool given_hook(const GuardCore& guard) { return given_accepted && PyFunction_Check(guard.value(1)); }

TEST(GuardGiven, LocalGuardWithHook) {
    ASSERT_TRUE(run("class Given:\n    def f(self):\n        return 1\n"));
    // A borrowed reference: the namespace keeps the class alive while the guards below use it.
    PyObject* given = PyDict_GetItemString(probe_namespace, "Given");
    ASSERT_NE(given, nullptr);
    {
        // The class fits both steps here, so the refusal can come from the hook alone.
        given_accepted = false;
        LocalGuard<2> refused{kGivenSteps, given, given_hook};
        EXPECT_FALSE(refused.holds());
    }
    given_accepted = true;
    LocalGuard<2> guard{kGivenSteps, given, given_hook};
    ASSERT_TRUE(guard.holds());
    EXPECT_EQ(guard.value(0), given);
    // Given itself is unchanged and f is still a function, but the lambda has another code object,
    // which Rule::code does not accept.
    ASSERT_TRUE(run("Given.f = lambda self: 2"));
    EXPECT_FALSE(guard.holds());
    EXPECT_FALSE(PyErr_Occurred());
}

// A module imported afresh is a new object whose builtins run the same C
// functions: the rule c_function holds for them.
TEST(GuardValue, ReimportedModuleCounts) {
    // The first walk fixes which C function sqrt has to run, before the module is replaced.
    ASSERT_TRUE(c_function_rule.holds());
    // Removing the entry first forces a real import; otherwise import_module would return the
    // cached module. saved keeps the old one alive for the restore.
    ASSERT_TRUE(run(SAVE("sys.modules['math']") "del sys.modules['math']\nimport importlib\n"
                                                "fresh = importlib.import_module('math')"));
    EXPECT_TRUE(c_function_rule.holds());
    ASSERT_TRUE(run(RESTORE("sys.modules['math']", "sys.modules['math']")));
    // Going back to the first module object must be accepted just like the move away from it.
    EXPECT_TRUE(c_function_rule.holds());
}

}  // namespace
}  // namespace normalize::frame
