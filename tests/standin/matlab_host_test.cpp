// The gateway's MATLAB branch (mex/Kelvane.cpp without HAVE_OCTAVE), run
// through mexFunction in the stand-in MATLAB host: its errors, its outputs
// for full and sparse X, and Ctrl+C through utIsInterruptPending. Every call
// must also keep the host's rules (no violation): host calls from the
// calling thread only, inputs never written, only existing arrays touched.
// The sanitizer build adds LeakSanitizer, which reports anything an error's
// longjmp left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "tests/oracle.hpp"
#include "tests/standin/kelvane_calls.hpp"
#include "tests/test_data.hpp"

namespace {

using namespace kelvane_calls;
using standin::CallResult;

// Positions in the vector that inputsFor builds. The tests replace single inputs by these indices,
// so the order here must stay that of inputsFor and of the module's arguments.
enum Input { kUnused = 0, kX, kY, kLambda, kEta, kBeta, kT };

::testing::AssertionResult sameBits(const std::vector<double>& expected,
                                    const std::vector<double>& actual) {
  // The loop below indexes both vectors by the expected size, so unequal lengths must end the
  // comparison here.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "sizes differ: " << expected.size() << " vs " << actual.size();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Two NaNs count as equal whatever their sign or payload. All other values are compared by
    // their bytes, which tells 0.0 from -0.0 where == would not.
    const bool bothNaN = std::isnan(expected[k]) && std::isnan(actual[k]);
    if (!bothNaN && std::memcmp(&expected[k], &actual[k], sizeof(double)) != 0) {
      return ::testing::AssertionFailure() << "entry " << k << " differs: " << std::hexfloat
                                           << expected[k] << " vs " << actual[k];
    }
  }
  return ::testing::AssertionSuccess();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

// The host rules the call kept, and an error raised the MATLAB way.
void expectCleanCall(const CallResult& result) {
  EXPECT_TRUE(result.violations.empty()) << "host rules broken:" << joined(result.violations);
}

// Checks a call that must fail: the host's rules were kept, the identifier matches exactly, no
// output came back, and the message is one line that has the given word. The checks are EXPECTs,
// so one failure does not hide the others.
void expectError(const CallResult& result, const std::string& id, const std::string& word) {
  expectCleanCall(result);
  EXPECT_FALSE(result.returned) << "mexFunction returned instead of raising " << id;
  EXPECT_EQ(id, result.errorId) << result.errorMessage;
  EXPECT_TRUE(result.outputs.empty());
  const std::string& message = result.errorMessage;
  // The word is used as a regular expression with a boundary only in front of it. It must start a
  // word but may go on, so "row" would be found in "rows" but not in "arrow".
  EXPECT_TRUE(std::regex_search(message, std::regex("\\b" + word)))
      << "message '" << message << "' does not name '" << word << "'";
  EXPECT_EQ(std::string::npos, message.find('\n')) << "more than one line: " << message;
  // MATLAB shows the message as given; a "Kelvane: " prefix of its own would
  // be shown twice by Octave, which adds one.
  EXPECT_NE(0u, message.rfind("Kelvane:", 0)) << "message has a prefix: " << message;
}

// The valid call that the malformed ones start from. The table in badCalls relies on its 5
// features and 40 samples: replacements for X are often 5-by-40, and the y of 39 labels is one
// short. A change of size here must be carried over there.
Problem smallProblem(double T = 12) {
  return {testdata::make(5, 40, testdata::Kind::Gaussian, 3), 0.05, 0.9, 0.8, T};
}

// ---------------------------------------------------------------------------
// The stand-in's own traps: if one of them did not fire, the checks below
// would pass on a module that breaks the host's rules.

void pollFromAnotherThread(int, mxArray*[], int, const mxArray*[]) {
  // The join keeps the poll inside the call, so the host still has a current call to charge it to.
  // Destroying a thread that was not joined would end the program.
  std::thread([] { utIsInterruptPending(); }).join();
}

void errorAfterMakingAnArray(int, mxArray*[], int, const mxArray*[]) {
  // The array is neither stored as an output nor destroyed, so only the host can free it once the
  // error has ended the call. That makes the count of 1 the test expects.
  mxCreateDoubleMatrix(3, 1, mxREAL);
  mexErrMsgIdAndTxt("Standin:selfTest", "failed after %d arrays", 1);
}

void writeThroughGetPr(int, mxArray*[], int, const mxArray* prhs[]) {
  // The test passes a double 0 here, so storing 1.0 really changes the input's bytes.
  mxGetPr(prhs[0])[0] = 1.0;
}

// Flips one bit of the first element, in whatever class it is stored.
void writeThroughGetData(int, mxArray*[], int, const mxArray* prhs[]) {
  // Exclusive or with 1 changes the byte whatever it held: the int8 0 becomes 1 and the sparse
  // logical 1 becomes 0. A fixed value could happen to equal the old one and change nothing.
  static_cast<unsigned char*>(mxGetData(prhs[0]))[0] ^= 1u;
}

TEST(StandinHost, ReportsAPollFromAnotherThread) {
  const ArrayPtr x = number(0);
  const CallResult result = standin::call(pollFromAnotherThread, 0, {x.get()});
  // An ASSERT, because the next line reads the first violation and must not do so on an empty
  // list.
  ASSERT_EQ(1u, result.violations.size());
  EXPECT_NE(std::string::npos, result.violations[0].find("utIsInterruptPending"));
}

TEST(StandinHost, ErrorEndsTheCallAndFreesItsArrays) {
  const CallResult result = standin::call(errorAfterMakingAnArray, 1, {});
  EXPECT_FALSE(result.returned);
  EXPECT_EQ("Standin:selfTest", result.errorId);
  // The text also shows that the host fills in the format's arguments, which the checks on the
  // gateway's messages build on.
  EXPECT_EQ("failed after 1 arrays", result.errorMessage);
  EXPECT_EQ(1, result.arraysFreedByHost);
  EXPECT_TRUE(result.outputs.empty());
}

TEST(StandinHost, ReportsAWriteIntoAnInput) {
  const struct {
    const char* name;
    ArrayPtr input;
    standin::MexEntry write;
  } cases[] = {
      {"double, through mxGetPr", number(0), writeThroughGetPr},
      {"int8, through mxGetData", number(0, ClassId::Int8), writeThroughGetData},
      {"sparse logical, through mxGetData",
       standin::makeSparse(2, 1, {0, 1}, {1}, {1}, ClassId::Logical), writeThroughGetData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult result = standin::call(c.write, 0, {c.input.get()});
    ASSERT_EQ(1u, result.violations.size());
    EXPECT_NE(std::string::npos, result.violations[0].find("inputs"));
  }
}

#if defined(KELVANE_MODULE_FILE)
TEST(StandinHost, ModuleLoadsAndReportsItsInterface) {
  // Windows hands back the handle of a module that is already loaded, so this looks at the same
  // module that kelvaneEntry uses.
  const HMODULE module = LoadLibraryA(KELVANE_MODULE_FILE);
  ASSERT_NE(nullptr, module) << "cannot load " << KELVANE_MODULE_FILE;
  ASSERT_NE(nullptr, kelvaneEntry());
  using ApiVersion = void (*)(unsigned int*, unsigned int*);
  const auto version = reinterpret_cast<ApiVersion>(
      reinterpret_cast<void*>(GetProcAddress(module, "mexfilerequiredapiversion")));
  ASSERT_NE(nullptr, version);
  // Both start at 0, so a function that wrote nothing would fail the two checks below.
  unsigned int release = 0, api = 0;
  version(&release, &api);
  EXPECT_EQ(0x2017Au, release);
  EXPECT_EQ(0x07300000u, api);
}
#endif

// ---------------------------------------------------------------------------
// Malformed calls: the identifier and a message that names the input (and,
// for X and y, every class it may have), raised before any array is made or
// any step run.

using Change = std::function<void(std::vector<ArrayPtr>&)>;
using Make = std::function<ArrayPtr()>;

// Replaces one input of an otherwise valid call. The table keeps the recipe and not the array:
// make runs when the change is applied, so each test gets an array of its own. Both arguments are
// captured by value because the change outlives this call.
Change with(Input position, Make make) {
  return [position, make](std::vector<ArrayPtr>& inputs) { inputs[position] = make(); };
}

// Appends the options after the seven inputs, in the order given. Nothing here checks that they
// form name-value pairs, so a case can put a number where a name belongs, as {4, 4} does.
Change withOptions(const Options& options) {
  return [options](std::vector<ArrayPtr>& inputs) {
    for (const OptionValue& value : options) inputs.push_back(optionArray(value));
  };
}

// Drops the inputs from the end, so 6 leaves out T alone. The count must not exceed seven, or
// resize would add empty pointers instead of removing inputs.
Change keepFirst(std::size_t count) {
  return [count](std::vector<ArrayPtr>& inputs) { inputs.resize(count); };
}

// Passes no values, as these cases turn on class, shape and complexity. The lambda copies its
// arguments because it runs long after they are gone.
Make full(ClassId classId, std::vector<std::size_t> dims, bool complex = false) {
  return [=] { return standin::makeFull(classId, dims, {}, complex); };
}

Make scalarOf(ClassId classId, double value) {
  return [=] { return number(value, classId); };
}

Make sparseOf(ClassId classId, std::size_t m, std::size_t n, bool complex = false) {
  return [=] {
    // A sparse matrix of n columns needs n + 1 column starts. With all of them 0 each column
    // begins and ends at the same place, so 40 columns take 41 zeros and no rows or values.
    return standin::makeSparse(m, n, std::vector<mwIndex>(n + 1, 0), {}, {}, classId,
                               complex);
  };
}

// One malformed call: the change is applied to a fresh valid call, which is then made with nlhs
// outputs. The error must carry exactly id, and its message must have a word that begins with
// word.
struct BadCall {
  std::string name;
  int nlhs;
  Change change;
  std::string id;
  std::string word;
};

void PrintTo(const BadCall& c, std::ostream* out) { *out << c.name; }

std::vector<BadCall> badCalls() {
  // One above the largest 32-bit signed integer. HistoryBeyondMemory passes 2147483647, which gets
  // past the check on T and is refused for memory instead, so the two tests hold the limit from
  // both sides.
  const double kTooLarge = 2147483648.0;
  std::vector<BadCall> cases = {
      {"no inputs", 1, keepFirst(0), "Kelvane:inputCount", "seven"},
      {"six inputs", 1, keepFirst(6), "Kelvane:inputCount", "seven"},
      {"eight inputs", 1, [](auto& in) { in.push_back(number(1)); }, "Kelvane:inputCount",
       "seven"},
      {"three outputs", 3, [](auto&) {}, "Kelvane:outputCount", "two"},
      {"int64 X", 1, with(kX, full(ClassId::Int64, {5, 40})), "Kelvane:invalidX", "int64"},
      {"uint64 X", 1, with(kX, full(ClassId::UInt64, {5, 40})), "Kelvane:invalidX",
       "uint64"},
      {"char X", 1, with(kX, full(ClassId::Char, {1, 40})), "Kelvane:invalidX", "X"},
      {"complex X", 1, with(kX, full(ClassId::Double, {5, 40}, true)), "Kelvane:invalidX",
       "X"},
      {"cell X", 1, with(kX, full(ClassId::Cell, {1, 1})), "Kelvane:invalidX", "X"},
      {"struct X", 1, with(kX, full(ClassId::Struct, {1, 1})), "Kelvane:invalidX", "X"},
      {"3-D X", 1, with(kX, full(ClassId::Double, {5, 20, 2})), "Kelvane:invalidX", "X"},
      {"complex sparse X", 1, with(kX, sparseOf(ClassId::Double, 5, 40, true)),
       "Kelvane:invalidX", "X"},
      {"X rows above 2^31-1", 1, with(kX, full(ClassId::Double, {2147483648u, 0})),
       "Kelvane:xTooLarge", "rows"},
      {"X columns above 2^31-1", 1, with(kX, full(ClassId::Double, {0, 2147483648u})),
       "Kelvane:xTooLarge", "columns"},
      {"int64 y", 1, with(kY, full(ClassId::Int64, {1, 40})), "Kelvane:invalidY", "y"},
      {"char y", 1, with(kY, full(ClassId::Char, {1, 40})), "Kelvane:invalidY", "y"},
      {"logical y", 1, with(kY, full(ClassId::Logical, {1, 40})), "Kelvane:invalidY", "y"},
      {"complex y", 1, with(kY, full(ClassId::Double, {1, 40}, true)), "Kelvane:invalidY",
       "y"},
      {"sparse y", 1, with(kY, sparseOf(ClassId::Double, 1, 40)), "Kelvane:invalidY", "y"},
      {"cell y", 1, with(kY, full(ClassId::Cell, {1, 40})), "Kelvane:invalidY", "y"},
      {"y one short", 1, with(kY, full(ClassId::Double, {1, 39})), "Kelvane:yTooShort", "y"},
      {"empty y", 1, with(kY, full(ClassId::Double, {0, 0})), "Kelvane:yTooShort", "y"},
      {"negative T", 1, with(kT, scalarOf(ClassId::Double, -1)),
       "Kelvane:invalidIterationCount", "T"},
      {"fractional T", 1, with(kT, scalarOf(ClassId::Double, 2.5)),
       "Kelvane:invalidIterationCount", "T"},
      {"NaN T", 1, with(kT, scalarOf(ClassId::Double, NAN)), "Kelvane:invalidIterationCount",
       "T"},
      {"Inf T", 1, with(kT, scalarOf(ClassId::Double, INFINITY)),
       "Kelvane:invalidIterationCount", "T"},
      {"T = 2^31", 1, with(kT, scalarOf(ClassId::Double, kTooLarge)),
       "Kelvane:invalidIterationCount", "T"},
      {"negative int8 T", 1, with(kT, scalarOf(ClassId::Int8, -1)),
       "Kelvane:invalidIterationCount", "T"},
      {"huge uint64 T", 1, with(kT, scalarOf(ClassId::UInt64, 18446744073709551615.0)),
       "Kelvane:invalidIterationCount", "T"},
      {"bad T, bare call", 0, with(kT, scalarOf(ClassId::Double, -1)),
       "Kelvane:invalidIterationCount", "T"},
      {"bad T, two outputs", 2, with(kT, scalarOf(ClassId::Double, 0.5)),
       "Kelvane:invalidIterationCount", "T"},
      {"unknown option", 1, withOptions({"Thread", 4}), "Kelvane:unknownOption", "Threads"},
      {"option name not text", 1, withOptions({4, 4}), "Kelvane:unknownOption", "Threads"},
      {"NUL inside an option name", 1, withOptions({std::string("Verbose\0junk", 12), 1}),
       "Kelvane:unknownOption", "Threads"},
      {"Threads 0", 1, withOptions({"Threads", 0}), "Kelvane:invalidThreads", "Threads"},
      {"Threads 2.5", 1, withOptions({"Threads", 2.5}), "Kelvane:invalidThreads", "Threads"},
      {"Threads 1025", 1, withOptions({"Threads", 1025}), "Kelvane:invalidThreads",
       "Threads"},
      {"Threads NaN", 1, withOptions({"Threads", NAN}), "Kelvane:invalidThreads", "Threads"},
      {"Threads as text", 1, withOptions({"Threads", "four"}), "Kelvane:invalidThreads",
       "Threads"},
      {"Threads twice", 1, withOptions({"Threads", 2, "threads", 2}),
       "Kelvane:duplicateOption", "once"},
      {"Verbose -1", 1, withOptions({"Verbose", -1}), "Kelvane:invalidVerbose", "Verbose"},
      {"Verbose 2.5", 1, withOptions({"Verbose", 2.5}), "Kelvane:invalidVerbose", "Verbose"},
      {"Verbose NaN", 1, withOptions({"Verbose", NAN}), "Kelvane:invalidVerbose", "Verbose"},
      {"Verbose 2^31", 1, withOptions({"Verbose", 2147483648.0}), "Kelvane:invalidVerbose",
       "Verbose"},
      {"Verbose as text", 1, withOptions({"Verbose", "yes"}), "Kelvane:invalidVerbose",
       "Verbose"},
      {"Verbose twice", 0, withOptions({"Verbose", 1, "VERBOSE", 1}), "Kelvane:duplicateOption",
       "once"},
      {"OutputFcn 3", 1, withOptions({"OutputFcn", 3}), "Kelvane:invalidOutputFcn", "OutputFcn"},
      {"OutputFcn as text", 1, withOptions({"OutputFcn", "plot"}), "Kelvane:invalidOutputFcn",
       "OutputFcn"},
      {"OutputFcn a cell", 1, [](auto& in) {
         // An OptionValue holds a number or a text, so this pair is appended by hand to get a cell
         // array in as the value.
         in.push_back(text("OutputFcn"));
         in.push_back(standin::makeFull(ClassId::Cell, {1, 1}));
       },
       "Kelvane:invalidOutputFcn", "OutputFcn"},
      {"OutputEvery 0", 1, withOptions({"OutputEvery", 0}), "Kelvane:invalidOutputEvery",
       "OutputEvery"},
      {"OutputEvery 1.5", 0, withOptions({"OutputEvery", 1.5}), "Kelvane:invalidOutputEvery",
       "OutputEvery"},
      {"OutputEvery -1", 2, withOptions({"OutputEvery", -1}), "Kelvane:invalidOutputEvery",
       "OutputEvery"},
      {"unknown option names the new ones", 1, withOptions({"Display", 1}),
       "Kelvane:unknownOption", "OutputFcn"},
  };

  // Every scalar input rejects the same non-scalar and non-numeric forms.
  const struct {
    // The same position can fail in two ways for T: a wrong form gives the invalidT listed here,
    // while a real scalar of a bad value, such as -1 or 2.5, gives invalidIterationCount in the
    // table above.
    Input position;
    const char* name;
    const char* id;
  } scalars[] = {{kLambda, "lambda", "Kelvane:invalidLambda"},
                 {kEta, "eta", "Kelvane:invalidEta"},
                 {kBeta, "beta", "Kelvane:invalidBeta"},
                 {kT, "T", "Kelvane:invalidT"}};
  const struct {
    const char* name;
    Make make;
  } badScalars[] = {{"logical", scalarOf(ClassId::Logical, 1)},
                    {"char", scalarOf(ClassId::Char, 'a')},
                    {"cell", full(ClassId::Cell, {1, 1})},
                    {"struct", full(ClassId::Struct, {1, 1})},
                    {"function handle", full(ClassId::FunctionHandle, {1, 1})},
                    {"empty", full(ClassId::Double, {0, 0})},
                    {"matrix", full(ClassId::Double, {2, 2})},
                    {"complex", full(ClassId::Double, {1, 1}, true)},
                    {"sparse", sparseOf(ClassId::Double, 1, 1)}};
  // Crosses 4 inputs with 9 forms into 36 cases, such as "logical lambda", which expects
  // Kelvane:invalidLambda and a message that names lambda.
  for (const auto& scalar : scalars)
    for (const auto& bad : badScalars)
      cases.push_back({std::string(bad.name) + " " + scalar.name, 1,
                       with(scalar.position, bad.make), scalar.id, scalar.name});
  // lambda, eta and beta may be vectors of settings (a sweep); T may not.
  cases.push_back({"row T", 1, with(kT, full(ClassId::Double, {1, 2})), "Kelvane:invalidT", "T"});
  cases.push_back({"column T", 1, with(kT, full(ClassId::Double, {2, 1})), "Kelvane:invalidT", "T"});
  // eta gets 3 settings as a row and beta 2 as a column, while lambda keeps its single value. A
  // single value goes with a vector of another input, as HistoryBeyondMemory relies on, so the
  // clash is 3 against 2.
  cases.push_back({"settings of different lengths", 1,
                   [](std::vector<ArrayPtr>& inputs) {
                     with(kEta, full(ClassId::Double, {1, 3}))(inputs);
                     with(kBeta, full(ClassId::Double, {2, 1}))(inputs);
                   },
                   "Kelvane:settingsLength", "lambda"});
  return cases;
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "X rows above
// 2^31-1" becomes X_rows_above_2_31_1. Names within a table must still differ after this. The cast
// is needed because isalnum is undefined for negative char values.
std::string caseName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The classes a refused X or y is told it may have.
const std::vector<std::string> kXClasses = {"double", "single", "int8",   "uint8",  "int16",
                                            "uint16", "int32",  "uint32", "logical"};
// The list for X without logical, which the table expects to be refused for y.
const std::vector<std::string> kYClasses = {"double", "single", "int8",  "uint8",
                                            "int16",  "uint16", "int32", "uint32"};

void expectNamesEvery(const std::string& message, const std::vector<std::string>& classes) {
  for (const std::string& name : classes) {
    // A boundary on both sides makes each class stand on its own: a message with only uint8 does
    // not count as naming int8.
    EXPECT_TRUE(std::regex_search(message, std::regex("\\b" + name + "\\b")))
        << "message '" << message << "' does not name " << name;
  }
}

class RejectsBadCall : public ::testing::TestWithParam<BadCall> {};

TEST_P(RejectsBadCall, WithItsIdentifierBeforeAnyWork) {
  const BadCall& c = GetParam();
  // Every case starts from a valid call built anew, so the one change made to it is what the error
  // must be about.
  std::vector<ArrayPtr> inputs = inputsFor(smallProblem(), Storage::Full);
  c.change(inputs);
  const CallResult result = callKelvane(c.nlhs, inputs);
  expectError(result, c.id, c.word);
  if (c.id == "Kelvane:invalidX") expectNamesEvery(result.errorMessage, kXClasses);
  if (c.id == "Kelvane:invalidY") expectNamesEvery(result.errorMessage, kYClasses);
  // The solver asks about Ctrl+C as it steps, and MatchesOracle requires that of good calls. No
  // poll at all therefore shows that the error came before the first step.
  EXPECT_EQ(0, result.polls) << "the solver ran";
  EXPECT_EQ(0, result.arraysFreedByHost) << "arrays were made before the error";
}

INSTANTIATE_TEST_SUITE_P(Table, RejectsBadCall, ::testing::ValuesIn(badCalls()),
                         [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// Good calls: h and w equal the plain loops bit for bit, for every output
// count and storage of X.

struct GoodCall {
  // A call that must succeed. It stores no expected numbers, since the test works them out from
  // the problem with the oracle.
  std::string name;
  Storage storage;
  int nlhs;
  Problem problem;
  Options options;
};

void PrintTo(const GoodCall& c, std::ostream* out) { *out << c.name; }

std::vector<GoodCall> goodCalls() {
  // withZeros clears feature 0 and every sample whose index leaves 6 when divided by 7. Of these
  // 50 samples that empties seven, from 6 to 48, so the sparse form has both empty rows and empty
  // columns.
  const Problem zeros = {withZeros(testdata::make(9, 50, testdata::Kind::Gaussian, 4)), 0.02,
                         1.0, 0.7, 15};
  const Problem noFeatures = {testdata::make(0, 4, testdata::Kind::Gaussian), 0.1, 0.5, 0.3,
                              3};
  // Without samples the history is NaN, as the case's name says, so this case leans on sameBits
  // taking two NaNs as equal.
  const Problem noSamples = {testdata::make(3, 0, testdata::Kind::Gaussian), 0.1, 0.5, 0.3, 2};
  // Large enough for the run to take several threads when allowed.
  const Problem threaded = {withZeros(testdata::make(64, 4096, testdata::Kind::Gaussian, 6)),
                            0.05, 0.5, 0.9, 4};
  return {
      {"full, bare call", Storage::Full, 0, smallProblem(), {}},
      {"full, h", Storage::Full, 1, smallProblem(), {}},
      {"full, h and w", Storage::Full, 2, smallProblem(), {}},
      {"full, T = 0", Storage::Full, 2, smallProblem(0), {}},
      {"full with zeros, h and w", Storage::Full, 2, zeros, {}},
      {"sparse, bare call", Storage::Sparse, 0, zeros, {}},
      {"sparse, h", Storage::Sparse, 1, zeros, {}},
      {"sparse, h and w", Storage::Sparse, 2, zeros, {}},
      {"sparse, no stored entries", Storage::Sparse, 2,
       {testdata::DataSet{4, 6, std::vector<double>(24, 0.0), std::vector<double>(6, 1.0)},
        0.1, 0.5, 0.5, 4},
       {}},
      {"no features, w is 0-by-1", Storage::Full, 2, noFeatures, {}},
      {"no samples, h is NaN", Storage::Sparse, 1, noSamples, {}},
      {"full, 4 threads", Storage::Full, 2, threaded, {"Threads", 4}},
      {"sparse, 4 threads", Storage::Sparse, 2, threaded, {"Threads", 4}},
      {"option name in any case", Storage::Full, 1, threaded, {"tHREADS", 3}},
  };
}

class MatchesOracle : public ::testing::TestWithParam<GoodCall> {};

TEST_P(MatchesOracle, HistoryAndWeights) {
  const GoodCall& c = GetParam();
  const Problem& p = c.problem;
  const oracle::Run want =
      oracle::run(p.data.X.data(), p.data.y.data(), p.data.n, p.data.d, p.lambda, p.eta,
                  p.beta, p.T);
  const CallResult result = callKelvane(c.nlhs, inputsFor(p, c.storage, c.options));
  expectCleanCall(result);
  ASSERT_TRUE(result.returned) << result.errorId << ": " << result.errorMessage;
  // MATLAB leaves room for one output even when none is asked for, the one that would become ans.
  // So nlhs of 0 and 1 both give one slot, and 2 gives two.
  ASSERT_EQ(std::max(c.nlhs, 1), static_cast<int>(result.outputs.size()));
  if (c.nlhs == 0) {
    EXPECT_EQ(nullptr, result.outputs[0]) << "a bare call set ans";
  }
  if (c.nlhs >= 1) {
    const mxArray* h = result.outputs[0].get();
    ASSERT_NE(nullptr, h);
    // The history has one entry more than there are steps: T = 12 gives 13 rows, and T = 0 still
    // gives one.
    EXPECT_EQ(static_cast<std::size_t>(p.T) + 1, mxGetM(h));
    EXPECT_EQ(1u, mxGetN(h));
    EXPECT_TRUE(sameBits(want.history, valuesOf(h))) << "h";
  }
  if (c.nlhs == 2) {
    const mxArray* w = result.outputs[1].get();
    ASSERT_NE(nullptr, w);
    // The shape needs its own check, because valuesOf returns a flat list. With no features w must
    // be 0-by-1, which the list alone could not tell from 0-by-0.
    EXPECT_EQ(static_cast<std::size_t>(p.data.d), mxGetM(w));
    EXPECT_EQ(1u, mxGetN(w));
    EXPECT_TRUE(sameBits(want.weights, valuesOf(w))) << "w";
  }
  // Ctrl+C is asked between steps, so a call that runs T steps asks T times
  // at least; it never said yes here.
  EXPECT_GE(result.polls, static_cast<std::int64_t>(p.T)) << "Ctrl+C was not asked";
  // On a good call the gateway must itself destroy whatever it made besides the outputs, leaving
  // the host nothing to free.
  EXPECT_EQ(0, result.arraysFreedByHost);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchesOracle, ::testing::ValuesIn(goodCalls()),
                         [](const auto& info) { return caseName(info.param.name); });

// Scalars of other numeric classes are read as their double values (through
// mxGetScalar; mxGetPr would read the raw storage).
TEST(MatchesOracle, ScalarsOfOtherNumericClasses) {
  const Problem p = smallProblem(6);
  // 0.05 has no exact float value, so it is rounded to float first and the oracle gets the number
  // that the single array really holds. The other scalars are small whole numbers, exact in their
  // classes.
  const double lambda = static_cast<double>(static_cast<float>(p.lambda));
  const oracle::Run want =
      oracle::run(p.data.X.data(), p.data.y.data(), p.data.n, p.data.d, lambda, 1.0, 0.0, 6);
  std::vector<ArrayPtr> inputs = inputsFor(p, Storage::Full);
  inputs[kLambda] = number(lambda, ClassId::Single);
  inputs[kEta] = number(1, ClassId::Int8);
  inputs[kBeta] = number(0, ClassId::UInt8);
  inputs[kT] = number(6, ClassId::Int32);
  const CallResult result = callKelvane(1, inputs);
  expectCleanCall(result);
  ASSERT_TRUE(result.returned) << result.errorId << ": " << result.errorMessage;
  EXPECT_TRUE(sameBits(want.history, valuesOf(result.outputs[0].get())));
}

// ---------------------------------------------------------------------------
// X and y in other classes: read in their own storage through mxGetData, they
// give the bits of the same values stored as double, with one thread and
// with four.

double highestOf(ClassId c) {
  // The largest value of each integer class. The default of 1 is not used for scaling, because
  // asClass handles double, single and logical before it asks.
  switch (c) {
    case ClassId::Int8: return 127;
    case ClassId::UInt8: return 255;
    case ClassId::Int16: return 32767;
    case ClassId::UInt16: return 65535;
    case ClassId::Int32: return 2147483647.0;
    case ClassId::UInt32: return 4294967295.0;
    default: return 1;
  }
}

bool isUnsigned(ClassId c) {
  return c == ClassId::UInt8 || c == ClassId::UInt16 || c == ClassId::UInt32;
}

// Values class `c` holds exactly: singles rounded to float; integers scaled
// to the class's range, so that some reach its limits (where a misread of
// the sign or the width shows); logical 1 where positive.
std::vector<double> asClass(ClassId c, std::vector<double> values) {
  for (double& x : values) {
    switch (c) {
      case ClassId::Double: break;
      case ClassId::Single: x = static_cast<float>(x); break;
      // Zero and negative values both become 0, so the entries that withZeros cleared stay zero.
      case ClassId::Logical: x = x > 0 ? 1 : 0; break;
      default: {
        const double high = highestOf(c);
        const double low = isUnsigned(c) ? 0 : -high - 1;
        // An input of 3 or more in size reaches the class's limit. For int8, 1.5 gives 63.5 and
        // rounds to 64, while -4 gives -169 and is clamped to -128. Unsigned classes take the
        // absolute value first, so negative samples do not all collapse to 0. Zeros stay zero,
        // which keeps the empty rows and columns.
        x = std::clamp(std::round((isUnsigned(c) ? std::abs(x) : x) * high / 3), low, high);
      }
    }
  }
  return values;
}

// A step of 1/L, L the gradient's Lipschitz bound (0.25 max |y_i|^2
// |x_i|^2 + lambda), so that a run on any scale of X stays finite.
double safeStep(const testdata::DataSet& data, double lambda) {
  double bound = 0;
  for (std::int32_t i = 0; i < data.n; ++i) {
    double squares = 0;
    for (std::int32_t j = 0; j < data.d; ++j) {
      const double x = data.X[static_cast<std::size_t>(i) * data.d + j];
      squares += x * x;
    }
    // The largest sample decides, not the sum over samples. An empty sample or a label of 0 adds
    // nothing to the bound.
    bound = std::max(bound, 0.25 * data.y[i] * data.y[i] * squares);
  }
  // For one sample (3, 4) with label 1 and lambda 0.05, squares is 25, the bound 6.25 and the step
  // 1/6.3, about 0.16. A positive lambda keeps the divisor above zero even when every sample is
  // empty.
  return 1 / (bound + lambda);
}

// One pairing of classes for X and y. The double run it is compared with uses the same storage and
// options, so the class is the only difference.
struct ClassCall {
  std::string name;
  ClassId xClass;
  Storage storage;
  ClassId yClass;
  Options options;
};

void PrintTo(const ClassCall& c, std::ostream* out) { *out << c.name; }

std::vector<ClassCall> classCalls() {
  const struct {
    const char* name;
    ClassId xClass;
    Storage storage;
    ClassId yClass;
  } stored[] = {
      {"single X", ClassId::Single, Storage::Full, ClassId::Double},
      {"int8 X", ClassId::Int8, Storage::Full, ClassId::Double},
      {"uint8 X", ClassId::UInt8, Storage::Full, ClassId::Double},
      {"int16 X", ClassId::Int16, Storage::Full, ClassId::Double},
      {"uint16 X", ClassId::UInt16, Storage::Full, ClassId::Double},
      {"int32 X", ClassId::Int32, Storage::Full, ClassId::Double},
      {"uint32 X", ClassId::UInt32, Storage::Full, ClassId::Double},
      {"logical X", ClassId::Logical, Storage::Full, ClassId::Double},
      {"sparse logical X", ClassId::Logical, Storage::Sparse, ClassId::Double},
      {"single y", ClassId::Double, Storage::Full, ClassId::Single},
      {"int8 y", ClassId::Double, Storage::Full, ClassId::Int8},
  };
  std::vector<ClassCall> cases;
  // Each of the 11 rows gives two cases, one without options and one with Threads set to 4, so 22
  // in all.
  for (const auto& s : stored) {
    cases.push_back({s.name, s.xClass, s.storage, s.yClass, {}});
    cases.push_back({std::string(s.name) + ", 4 threads", s.xClass, s.storage, s.yClass,
                     {"Threads", 4}});
  }
  return cases;
}

class StoredClassMatchesDouble : public ::testing::TestWithParam<ClassCall> {};

TEST_P(StoredClassMatchesDouble, HistoryAndWeights) {
  const ClassCall& c = GetParam();
  // Labels 1, -1, 0, 2.5, -0.5, doubled and rounded for an integer y; large
  // enough for several threads.
  testdata::DataSet data = withZeros(testdata::make(64, 4096, testdata::Kind::OddLabels, 6));
  // Converted before either run, so the double run and the run in the class's own storage start
  // from equal values. Otherwise rounding to the class would show up as a difference in the
  // results.
  data.X = asClass(c.xClass, data.X);
  if (c.yClass != ClassId::Double && c.yClass != ClassId::Single) {
    // Doubling makes the halves whole: 2.5 becomes 5 and -0.5 becomes -1, which int8 holds
    // exactly. Single needs no such change, as all five labels are exact in it.
    for (double& label : data.y) label = std::round(2 * label);
  }
  // The step is taken from the converted data, because scaling to an integer class can make the
  // entries vastly larger. A step fitted to the Gaussian values would be far too long for X near
  // the int32 limits.
  const Problem p = {data, 0.05, safeStep(data, 0.05), 0.9, 6};

  std::vector<ArrayPtr> inputs = inputsFor(p, c.storage, c.options);
  // The reference here is the module itself on double input, not the oracle. Only X and y are
  // replaced before the second call, so the other five inputs and the options are shared.
  const CallResult want = callKelvane(2, inputs);
  inputs[kX] = matrixX(p.data, c.storage, c.xClass);
  inputs[kY] =
      standin::makeFull(c.yClass, {1, static_cast<std::size_t>(p.data.n)}, p.data.y);
  const CallResult got = callKelvane(2, inputs);

  expectCleanCall(want);
  expectCleanCall(got);
  ASSERT_TRUE(want.returned) << want.errorId << ": " << want.errorMessage;
  ASSERT_TRUE(got.returned) << got.errorId << ": " << got.errorMessage;
  const std::vector<double> h = valuesOf(want.outputs[0].get());
  // An overflowed history would be filled with infinities or NaNs, and sameBits takes any two NaNs
  // as equal, so a misread of X could pass unseen.
  ASSERT_TRUE(std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); }))
      << "the run on double X overflowed, so the comparison would show little";
  EXPECT_TRUE(sameBits(h, valuesOf(got.outputs[0].get()))) << "h";
  EXPECT_TRUE(sameBits(valuesOf(want.outputs[1].get()), valuesOf(got.outputs[1].get())))
      << "w";
  EXPECT_EQ(0, got.arraysFreedByHost) << "arrays were left for the host to free";
}

INSTANTIATE_TEST_SUITE_P(Table, StoredClassMatchesDouble, ::testing::ValuesIn(classCalls()),
                         [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// Ctrl+C: utIsInterruptPending says yes after k polls. The call must end at
// that poll with Kelvane:interrupted and return nothing, and the host must go
// on working. X has 2 Mi entries, so a step is asked about more than once
// and k = 0 stops inside the first step; left alone, a call would run
// 1000 steps (seconds, or minutes in the sanitizer build).

struct Interruption {
  std::string name;
  Storage storage;
  int nlhs;
  // The number of polls answered no before the yes. At 0 the very first poll stops the run, and at
  // 5 the sixth does.
  std::int64_t interruptAfterPolls;
  Options options;
};

void PrintTo(const Interruption& c, std::ostream* out) { *out << c.name; }

const Interruption kInterruptions[] = {
    {"full, in the first step", Storage::Full, 1, 0, {}},
    {"full, a few steps in", Storage::Full, 2, 5, {}},
    {"full, bare call", Storage::Full, 0, 3, {}},
    {"sparse, in the first step", Storage::Sparse, 1, 0, {}},
    {"sparse, a few steps in", Storage::Sparse, 2, 5, {}},
    {"full, 4 threads, in the first step", Storage::Full, 1, 0, {"Threads", 4}},
    {"full, 4 threads, a few steps in", Storage::Full, 2, 5, {"Threads", 4}},
    {"sparse, 4 threads, a few steps in", Storage::Sparse, 0, 5, {"Threads", 4}},
};

class InterruptedCall : public ::testing::TestWithParam<Interruption> {
 protected:
  static void SetUpTestSuite() {
    // Built once for the whole suite, since X alone has 64 times 32768 doubles, or 16 MiB. The
    // tests only read it: inputsFor makes new arrays from it for each call. Its 1000 steps leave
    // the run far from done when the yes comes.
    large_ = new Problem{testdata::make(64, 1 << 15, testdata::Kind::Gaussian), 0.1, 0.5,
                         0.9, 1000};
  }
  static void TearDownTestSuite() {
    delete large_;
    large_ = nullptr;
  }
  static Problem* large_;
};

Problem* InterruptedCall::large_ = nullptr;

TEST_P(InterruptedCall, EndsInKelvaneInterrupted) {
  const Interruption& c = GetParam();
  standin::CallOptions options;
  options.interruptAfterPolls = c.interruptAfterPolls;
  const CallResult result =
      callKelvane(c.nlhs, inputsFor(*large_, c.storage, c.options), options);
  expectError(result, "Kelvane:interrupted", "interrupted");
  // Exactly one poll beyond the noes: after 5 noes the yes is the sixth. More would mean that the
  // run kept asking once it had its answer.
  EXPECT_EQ(c.interruptAfterPolls + 1, result.polls) << "asked again after the yes";

  // The host goes on: the next call is answered as usual.
  const Problem p = smallProblem();
  const oracle::Run want =
      oracle::run(p.data.X.data(), p.data.y.data(), p.data.n, p.data.d, p.lambda, p.eta,
                  p.beta, p.T);
  // Made with the same storage and options but no interruption, so a stop flag or worker state
  // left over from the ended run would show in this history.
  const CallResult next = callKelvane(1, inputsFor(p, c.storage, c.options));
  expectCleanCall(next);
  ASSERT_TRUE(next.returned) << next.errorId;
  EXPECT_TRUE(sameBits(want.history, valuesOf(next.outputs[0].get())));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedCall, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// Memory runs out: a 2147483647-by-0 X costs nothing to pass, but the
// solver's work vectors (4 of 16 GiB) cannot be had under an address-space
// limit, and neither can w for two outputs, which the host itself refuses.
// Needs the limit set before the program starts (ulimit -v, at most 8 GiB).

struct OutOfMemory {
  std::string name;
  int nlhs;
  std::string id;
  std::string word;
  // How many arrays the error leaves behind for the host. The gateway's own errors come before any
  // output is made, while a refusal by the host can come after h exists.
  int arraysFreedByHost;
};

void PrintTo(const OutOfMemory& c, std::ostream* out) { *out << c.name; }

const OutOfMemory kOutOfMemory[] = {
    {"work vectors, bare call", 0, "Kelvane:outOfMemory", "memory", 0},
    {"work vectors, h", 1, "Kelvane:outOfMemory", "memory", 0},
    // The host's error leaves h, already made, for the host to free.
    {"w, refused by the host", 2, "standin:outOfMemory", "memory", 1},
};

bool addressSpaceIsLimited() {
#if defined(__unix__)
  // Reads the soft limit, the one that is enforced. 8 GiB is well under the nearly 16 GiB that one
  // vector of 2147483647 doubles takes, so such a vector cannot be had. The shift is done in
  // rlim_t because 8 << 30 does not fit in an int.
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur <= (rlim_t{8} << 30);
#else
  // No limit is read on other systems, so the tests that need one are skipped there.
  return false;
#endif
}

class OutOfMemoryCall : public ::testing::TestWithParam<OutOfMemory> {};

TEST_P(OutOfMemoryCall, EndsInAnOutOfMemoryError) {
  // Without the limit the allocations might succeed, and the test would then take tens of GiB
  // instead of failing as expected.
  if (!addressSpaceIsLimited()) GTEST_SKIP() << "needs ulimit -v of at most 8 GiB";
  const OutOfMemory& c = GetParam();
  Problem p = smallProblem(3);
  std::vector<ArrayPtr> inputs = inputsFor(p, Storage::Full);
  // The largest row count that is let through, as one more row is refused with Kelvane:xTooLarge.
  // With 0 columns the array holds no elements, and the empty y that follows is long enough for 0
  // samples.
  inputs[kX] = standin::makeFull(ClassId::Double, {2147483647u, 0});
  inputs[kY] = standin::makeFull(ClassId::Double, {0, 0});
  const CallResult result = callKelvane(c.nlhs, inputs);
  expectError(result, c.id, c.word);
  EXPECT_EQ(c.arraysFreedByHost, result.arraysFreedByHost);
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfMemoryCall, ::testing::ValuesIn(kOutOfMemory),
                         [](const auto& info) { return caseName(info.param.name); });

// T = 2^31 - 1 and 2^20 settings: a history of 16 PiB, larger than any
// machine's memory, while the sweep's tables of 5 features (120 MiB) fit.
// Refused before any array is made or any step is run.
TEST(HistoryBeyondMemory, IsRefusedBeforeAnyWork) {
  // With T + 1 = 2^31 entries for each of 2^20 settings at 8 bytes, the history takes 2^54 bytes.
  // That still fits in a 64-bit size, so the request must be refused for its size and not for an
  // overflow in the arithmetic.
  const std::size_t K = std::size_t{1} << 20;
  std::vector<ArrayPtr> inputs = inputsFor(smallProblem(2147483647.0), Storage::Full);
  // lambda alone sets the number of settings, while eta and beta keep their single values. The
  // settings are all equal because no step is meant to run on them.
  inputs[kLambda] = standin::makeFull(ClassId::Double, {1, K}, std::vector<double>(K, 0.05));
  // The refusal must come first whether or not w is asked for too, so in both calls the host finds
  // no array to free.
  for (int nlhs : {1, 2}) {
    SCOPED_TRACE(std::to_string(nlhs) + " outputs");
    const CallResult result = callKelvane(nlhs, inputs);
    expectError(result, "Kelvane:outOfMemory", "memory");
    EXPECT_EQ(0, result.polls) << "the solver ran";
    EXPECT_EQ(0, result.arraysFreedByHost) << "arrays were made before the error";
  }
}

}  // namespace
