// 'Verbose', 'OutputFcn' and 'OutputEvery' in the gateway's MATLAB branch,
// through the stand-in host: f sees every k-th iterate with the bits the
// outputs end up holding; stopping at step s returns the outputs of a call
// with T = s; f's own error, a bad answer and Ctrl+C while f runs end the
// call cleanly; the progress lines have their count and form and are
// flushed one by one; and the host is only ever called from the calling
// thread (the stand-in reports any other).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/same_bits.hpp"
#include "tests/standin/kelvane_calls.hpp"
#include "tests/test_data.hpp"

namespace {

using namespace kelvane_calls;
using standin::CallResult;
using testbits::sameBits;

enum Input { kUnused = 0, kX, kY, kLambda, kEta, kBeta, kT };

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

// What f was shown at one call.
struct Seen {
  double step = -1;
  std::size_t objectiveRows = 0, objectiveColumns = 0;
  std::vector<double> objective, weights;
  double elapsed = -1;
};

std::vector<double> valuesOfField(const mxArray* info, const char* name) {
  return valuesOf(mxGetField(info, 0, name));
}

// f keeps what it is shown and answers `stopFrom(step)`.
standin::HostFunction recordingFunction(std::vector<Seen>& log, std::int32_t stopAtStep) {
  return [&log, stopAtStep](const std::vector<const mxArray*>& in, int) {
    Seen seen;
    const mxArray* info = in.at(0);
    seen.step = valuesOfField(info, "step").at(0);
    const mxArray* objective = mxGetField(info, 0, "objective");
    seen.objectiveRows = mxGetM(objective);
    seen.objectiveColumns = mxGetN(objective);
    seen.objective = valuesOf(objective);
    seen.weights = valuesOfField(info, "weights");
    seen.elapsed = valuesOfField(info, "elapsed").at(0);
    log.push_back(seen);
    std::vector<ArrayPtr> out;
    out.push_back(number(seen.step == stopAtStep ? 1 : 0, ClassId::Logical));
    return out;
  };
}

struct Watched {
  std::string name;
  Storage storage;
  int nlhs;
  std::size_t K;  // settings: 1, or a sweep over beta
  int threads;
  int every;      // OutputEvery
  std::int32_t stopAt;  // the step where f answers true, or -1
};

void PrintTo(const Watched& c, std::ostream* out) { *out << c.name; }

std::string caseName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

constexpr double kSteps = 7;

Problem problemFor(const Watched& c, double T = kSteps) {
  // Large enough for a team of four when asked.
  if (c.threads > 1)
    return {withZeros(testdata::make(64, 4096, testdata::Kind::Gaussian, 6)), 0.05, 0.5, 0.9, T};
  return {withZeros(testdata::make(6, 50, testdata::Kind::Gaussian, 3)), 0.05, 0.9, 0.8, T};
}

// The call's inputs without the watching options: a sweep of K betas, and
// 'Threads' when asked.
std::vector<ArrayPtr> plainInputs(const Watched& c, double T = kSteps) {
  Options options;
  if (c.threads > 1) options = {"Threads", c.threads};
  std::vector<ArrayPtr> inputs = inputsFor(problemFor(c, T), c.storage, options);
  if (c.K > 1) {
    std::vector<double> betas;
    for (std::size_t k = 0; k < c.K; ++k) betas.push_back(0.9 - 0.3 * static_cast<double>(k));
    inputs[kBeta] = standin::makeFull(ClassId::Double, {1, c.K}, betas);
  }
  return inputs;
}

void addOption(std::vector<ArrayPtr>& inputs, const char* name, ArrayPtr value) {
  inputs.push_back(text(name));
  inputs.push_back(std::move(value));
}

// Rows 0 .. s of a rows-by-K column-major matrix.
std::vector<double> topRows(const std::vector<double>& h, std::size_t rows, std::size_t K,
                            std::size_t s) {
  std::vector<double> top;
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t t = 0; t <= s; ++t) top.push_back(h[k * rows + t]);
  return top;
}

std::vector<double> row(const std::vector<double>& h, std::size_t rows, std::size_t K,
                        std::size_t s) {
  std::vector<double> r;
  for (std::size_t k = 0; k < K; ++k) r.push_back(h[k * rows + s]);
  return r;
}

std::vector<Watched> watchedCalls() {
  return {
      {"h and w, every step", Storage::Full, 2, 1, 1, 1, -1},
      {"h, every third step", Storage::Full, 1, 1, 1, 3, -1},
      {"bare call, every second step", Storage::Full, 0, 1, 1, 2, -1},
      {"sparse, h and w", Storage::Sparse, 2, 1, 1, 1, -1},
      {"stopped at step 0", Storage::Full, 2, 1, 1, 1, 0},
      {"stopped at step 4", Storage::Full, 2, 1, 1, 1, 4},
      {"stopped at step 6, every second step", Storage::Sparse, 1, 1, 1, 2, 6},
      {"stopped at the last step", Storage::Full, 2, 1, 1, 1, 7},
      {"bare call stopped at step 3", Storage::Full, 0, 1, 1, 1, 3},
      {"sweep of 3", Storage::Full, 2, 3, 1, 1, -1},
      {"sweep of 3 stopped at step 2", Storage::Full, 2, 3, 1, 1, 2},
      {"sparse sweep of 2 stopped at step 5", Storage::Sparse, 2, 2, 1, 1, 5},
      {"4 threads, stopped at step 3", Storage::Full, 2, 1, 4, 1, 3},
      {"4 threads, sparse sweep of 3 stopped at step 3", Storage::Sparse, 2, 3, 4, 1, 3},
  };
}

class WatchedCall : public ::testing::TestWithParam<Watched> {};

TEST_P(WatchedCall, FunctionSeesTheOutputsBitsAndStopsWhereItSays) {
  const Watched& c = GetParam();
  const std::size_t rows = static_cast<std::size_t>(kSteps) + 1;
  const std::size_t d = static_cast<std::size_t>(problemFor(c).data.d);
  const CallResult plain = callKelvane(2, plainInputs(c));
  ASSERT_TRUE(plain.returned) << plain.errorId << ": " << plain.errorMessage;
  const std::vector<double> h = valuesOf(plain.outputs[0].get());

  std::vector<Seen> log;
  std::vector<ArrayPtr> inputs = plainInputs(c);
  addOption(inputs, "OutputFcn", standin::makeFunctionHandle(recordingFunction(log, c.stopAt)));
  addOption(inputs, "OutputEvery", number(c.every));
  const CallResult watched = callKelvane(c.nlhs, inputs);
  EXPECT_TRUE(watched.violations.empty()) << "host rules broken:" << joined(watched.violations);
  ASSERT_TRUE(watched.returned) << watched.errorId << ": " << watched.errorMessage;
  EXPECT_EQ(0, watched.arraysFreedByHost) << "info or f's answers left for the host to free";

  // Called at steps 0, k, 2k, ... and at the last one.
  const std::int32_t last = c.stopAt >= 0 ? c.stopAt : static_cast<std::int32_t>(kSteps);
  std::vector<double> steps, want;
  for (const Seen& seen : log) steps.push_back(seen.step);
  for (std::int32_t s = 0; s <= last; s += c.every) want.push_back(s);
  if (want.back() != last) want.push_back(last);
  ASSERT_EQ(want, steps);

  double previousElapsed = 0;
  for (const Seen& seen : log) {
    const auto s = static_cast<std::size_t>(seen.step);
    SCOPED_TRACE("step " + std::to_string(s));
    if (c.nlhs == 0) {
      EXPECT_EQ(0u, seen.objectiveRows * seen.objectiveColumns) << "a bare call has no objective";
    } else {
      EXPECT_EQ(1u, seen.objectiveRows);
      EXPECT_EQ(c.K, seen.objectiveColumns);
      EXPECT_TRUE(sameBits(row(h, rows, c.K, s), seen.objective)) << "objective";
    }
    const CallResult shorter = callKelvane(2, plainInputs(c, static_cast<double>(s)));
    ASSERT_TRUE(shorter.returned);
    EXPECT_EQ(d * c.K, seen.weights.size());
    EXPECT_TRUE(sameBits(valuesOf(shorter.outputs[1].get()), seen.weights)) << "weights";
    EXPECT_GE(seen.elapsed, previousElapsed);
    previousElapsed = seen.elapsed;
  }

  // The outputs: those of the call with T = last step.
  const std::size_t kept = static_cast<std::size_t>(last) + 1;
  if (c.nlhs >= 1) {
    const mxArray* history = watched.outputs[0].get();
    ASSERT_NE(nullptr, history);
    EXPECT_EQ(kept, mxGetM(history)) << "h's length says where the run stopped";
    EXPECT_EQ(c.K, mxGetN(history));
    EXPECT_TRUE(sameBits(topRows(h, rows, c.K, kept - 1), valuesOf(history))) << "h";
  }
  if (c.nlhs == 2) {
    const CallResult shorter = callKelvane(2, plainInputs(c, static_cast<double>(last)));
    EXPECT_TRUE(sameBits(valuesOf(shorter.outputs[1].get()), valuesOf(watched.outputs[1].get())))
        << "w";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WatchedCall, ::testing::ValuesIn(watchedCalls()),
                         [](const auto& info) { return caseName(info.param.name); });

// Run until f stops: with T = 2^31 - 1 and a host that refuses any array
// over 1 MiB, f stopping at step 3 gives the outputs of the call with T = 3.
// The history grows with the steps run; it is never made T + 1 rows.
TEST(WatchedCallMemory, HistoryFollowsTheStepsRun) {
  for (std::size_t K : {1, 3}) {
    SCOPED_TRACE(std::to_string(K) + " settings");
    const Watched shape{"", Storage::Full, 2, K, 1, 1, 3};
    std::vector<Seen> log;
    std::vector<ArrayPtr> inputs = plainInputs(shape, 2147483647.0);
    addOption(inputs, "OutputFcn", standin::makeFunctionHandle(recordingFunction(log, 3)));
    standin::CallOptions smallArraysOnly;
    smallArraysOnly.arrayByteLimit = std::size_t{1} << 20;
    const CallResult watched = callKelvane(2, inputs, smallArraysOnly);
    ASSERT_TRUE(watched.returned) << watched.errorId << ": " << watched.errorMessage;
    EXPECT_TRUE(watched.violations.empty()) << "host rules broken:" << joined(watched.violations);
    const CallResult shorter = callKelvane(2, plainInputs(shape, 3));
    ASSERT_TRUE(shorter.returned);
    EXPECT_EQ(4u, mxGetM(watched.outputs[0].get()));
    for (int output : {0, 1})
      EXPECT_TRUE(sameBits(valuesOf(shorter.outputs[output].get()),
                           valuesOf(watched.outputs[output].get())))
          << "output " << output;
  }
}

// ---------------------------------------------------------------------------
// f fails: its own error (MATLAB's when it gives no value), a bad answer,
// or Ctrl+C while it runs; or f is declared with no output, and is refused
// before the run. The call ends in that error with no output, the
// module leaves nothing but f's MException for the host to free, and the
// next call is answered as usual.

struct Failing {
  std::string name;
  int threads;
  std::size_t K;
  standin::HostFunction function;
  std::string id;
  std::string message;  // "" to skip the check
  int arraysFreedByHost;
  int declaredOutputs = 1;  // what nargout(f) says
};

void PrintTo(const Failing& c, std::ostream* out) { *out << c.name; }

standin::HostFunction answering(std::function<ArrayPtr()> answer) {
  return [answer](const std::vector<const mxArray*>&, int) {
    std::vector<ArrayPtr> out;
    out.push_back(answer());
    return out;
  };
}

standin::HostFunction failingAtStep(double step) {
  return [step](const std::vector<const mxArray*>& in, int) {
    const double s = valuesOf(mxGetField(in.at(0), 0, "step")).at(0);
    if (s == step) {
      char message[64];
      std::snprintf(message, sizeof message, "no good at step %g", s);
      standin::raiseError("User:noGood", message);
    }
    std::vector<ArrayPtr> out;
    out.push_back(number(0, ClassId::Logical));
    return out;
  };
}

std::vector<Failing> failingCalls() {
  const auto noValue = [](const std::vector<const mxArray*>&, int) {
    return std::vector<ArrayPtr>{};
  };
  const auto ctrlC = [](const std::vector<const mxArray*>&, int) {
    standin::pressCtrlC();
    std::vector<ArrayPtr> out;
    out.push_back(number(0, ClassId::Logical));
    return out;
  };
  const char* kBad = "Kelvane:invalidOutputFcnResult";
  return {
      {"error at step 3", 1, 1, failingAtStep(3), "User:noGood", "no good at step 3", 1},
      {"error at step 0, sweep", 1, 3, failingAtStep(0), "User:noGood", "no good at step 0", 1},
      {"error at step 2, 4 threads", 4, 1, failingAtStep(2), "User:noGood", "no good at step 2", 1},
      {"error at step 2, 4 threads, sweep", 4, 2, failingAtStep(2), "User:noGood", "", 1},
      {"no value", 1, 1, noValue, "MATLAB:TooManyOutputs", "", 1},
      {"declared with no output", 1, 1, noValue, kBad, "", 0, 0},
      {"text answer", 1, 1, answering([] { return text("yes"); }), kBad, "", 0},
      {"vector answer", 1, 1,
       answering([] { return standin::makeFull(ClassId::Logical, {1, 2}, {1, 1}); }), kBad, "", 0},
      {"NaN answer", 1, 1, answering([] { return number(NAN); }), kBad, "", 0},
      {"empty answer", 1, 1, answering([] { return standin::makeFull(ClassId::Double, {0, 0}); }),
       kBad, "", 0},
      {"Ctrl+C while f runs", 1, 1, ctrlC, "Kelvane:interrupted", "", 0},
      {"Ctrl+C while f runs, 4 threads", 4, 1, ctrlC, "Kelvane:interrupted", "", 0},
  };
}

class FailingOutputFcn : public ::testing::TestWithParam<Failing> {};

TEST_P(FailingOutputFcn, EndsTheCallInItsError) {
  const Failing& c = GetParam();
  const Watched shape{c.name, Storage::Full, 2, c.K, c.threads, 1, -1};
  for (int nlhs : {0, 2}) {
    SCOPED_TRACE(std::to_string(nlhs) + " outputs");
    std::vector<ArrayPtr> inputs = plainInputs(shape);
    addOption(inputs, "OutputFcn", standin::makeFunctionHandle(c.function, c.declaredOutputs));
    const CallResult result = callKelvane(nlhs, inputs);
    EXPECT_TRUE(result.violations.empty()) << "host rules broken:" << joined(result.violations);
    EXPECT_FALSE(result.returned);
    EXPECT_EQ(c.id, result.errorId) << result.errorMessage;
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, result.errorMessage);
    }
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_EQ(c.arraysFreedByHost, result.arraysFreedByHost);

    const CallResult next = callKelvane(2, plainInputs(shape));
    ASSERT_TRUE(next.returned) << next.errorId;
    EXPECT_TRUE(next.violations.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FailingOutputFcn, ::testing::ValuesIn(failingCalls()),
                         [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// 'Verbose', k: a line every k steps and at the end, each flushed (drawnow)
// before the run goes on, with the objective as h holds it when there is a
// history, the best and the worst column of a sweep, the time taken and,
// within the run, the time left.

struct Progress {
  std::string name;
  int nlhs;
  std::size_t K;
  int every;
  std::int32_t stopAt;      // with an OutputFcn stopping there, or -1
  std::vector<int> steps;   // the lines' steps
};

void PrintTo(const Progress& c, std::ostream* out) { *out << c.name; }

const std::string kDuration = "[0-9]+\\.[0-9] (s|min|h)";
const std::string kNumber = "-?[0-9.e+-]+|NaN|Inf|-Inf";

const Progress kProgress[] = {
    {"every step", 1, 1, 1, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"every third step", 1, 1, 3, -1, {0, 3, 6, 7}},
    {"every seventh step", 2, 1, 7, -1, {0, 7}},
    {"more than T", 1, 1, 100, -1, {0, 7}},
    {"bare call", 0, 1, 2, -1, {0, 2, 4, 6, 7}},
    {"sweep of 3", 1, 3, 3, -1, {0, 3, 6, 7}},
    {"stopped by OutputFcn at step 4", 1, 1, 3, 4, {0, 3, 4}},
};

class VerboseCall : public ::testing::TestWithParam<Progress> {};

TEST_P(VerboseCall, PrintsItsLinesFlushedOneByOne) {
  const Progress& c = GetParam();
  const Watched shape{c.name, Storage::Full, c.nlhs, c.K, 1, 1, -1};
  const std::size_t rows = static_cast<std::size_t>(kSteps) + 1;
  const CallResult plain = callKelvane(1, plainInputs(shape));
  const std::vector<double> h = valuesOf(plain.outputs[0].get());
  std::vector<Seen> log;
  std::vector<ArrayPtr> inputs = plainInputs(shape);
  addOption(inputs, "Verbose", number(c.every));
  if (c.stopAt >= 0) {
    addOption(inputs, "OutputFcn", standin::makeFunctionHandle(recordingFunction(log, c.stopAt)));
  }
  const CallResult result = callKelvane(c.nlhs, inputs);
  EXPECT_TRUE(result.violations.empty()) << "host rules broken:" << joined(result.violations);
  ASSERT_TRUE(result.returned) << result.errorId << ": " << result.errorMessage;

  ASSERT_EQ(2 * c.steps.size(), result.output.size()) << joined(result.output);
  for (std::size_t line = 0; line < c.steps.size(); ++line) {
    const int s = c.steps[line];
    SCOPED_TRACE("line " + std::to_string(line) + ": " + result.output[2 * line]);
    EXPECT_EQ("eval:drawnow;", result.output[2 * line + 1]) << "line not flushed";
    std::string objective;
    char value[64];
    if (c.nlhs >= 1 && c.K == 1) {
      std::snprintf(value, sizeof value, "%.10g", h[s]);
      objective = ", F = " + std::string(value);
    } else if (c.nlhs >= 1) {
      objective = ", best F = (" + kNumber + ") \\(setting [1-3]\\), worst F = (" + kNumber +
                  ") \\(setting [1-3]\\)";
    }
    std::string end = ", about " + kDuration + " left";
    if (s == 0 || s == static_cast<int>(kSteps)) end = "";
    if (s == c.stopAt) end = ", stopped by OutputFcn";
    const std::regex form("print:Kelvane step " + std::to_string(s) + " of 7" + objective + ", " +
                          kDuration + " elapsed" + end + "\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.output[2 * line], match, form));
    if (c.nlhs >= 1 && c.K > 1) {
      // The best and the worst of the row, as %.10g shows them.
      const std::vector<double> r = row(h, rows, c.K, static_cast<std::size_t>(s));
      double best = r[0], worst = r[0];
      for (double f : r) {
        best = std::min(best, f);
        worst = std::max(worst, f);
      }
      std::snprintf(value, sizeof value, "%.10g", best);
      EXPECT_EQ(value, match[1].str());
      std::snprintf(value, sizeof value, "%.10g", worst);
      EXPECT_EQ(value, match[2].str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VerboseCall, ::testing::ValuesIn(kProgress),
                         [](const auto& info) { return caseName(info.param.name); });

// The options change no bit: h and w with Verbose and an OutputFcn that
// never stops, on a team of four, are those of the plain call.
TEST(WatchedCallBits, VerboseAndOutputFcnChangeNoBit) {
  for (std::size_t K : {1u, 3u}) {
    const Watched shape{"bits", Storage::Sparse, 2, K, 4, 1, -1};
    const CallResult plain = callKelvane(2, plainInputs(shape));
    std::vector<Seen> log;
    std::vector<ArrayPtr> inputs = plainInputs(shape);
    addOption(inputs, "Verbose", number(2));
    addOption(inputs, "OutputFcn", standin::makeFunctionHandle(recordingFunction(log, -1)));
    const CallResult watched = callKelvane(2, inputs);
    ASSERT_TRUE(plain.returned && watched.returned) << watched.errorId;
    EXPECT_TRUE(sameBits(valuesOf(plain.outputs[0].get()), valuesOf(watched.outputs[0].get())));
    EXPECT_TRUE(sameBits(valuesOf(plain.outputs[1].get()), valuesOf(watched.outputs[1].get())));
  }
}

// ---------------------------------------------------------------------------
// The stand-in's own traps for these host calls.

void printFromAnotherThread(int, mxArray*[], int, const mxArray*[]) {
  std::thread([] { mexPrintf("from a worker\n"); }).join();
}

void callFunctionFromAnotherThread(int, mxArray*[], int, const mxArray* prhs[]) {
  std::thread([prhs] {
    mxArray* out[1] = {nullptr};
    mxArray* in[1] = {const_cast<mxArray*>(prhs[0])};
    mxArray* error = mexCallMATLABWithTrap(1, out, 1, in, "feval");
    if (error != nullptr) mxDestroyArray(error);
    if (out[0] != nullptr) mxDestroyArray(out[0]);
  }).join();
}

// An untrapped call whose function fails ends the call in that error.
void callFunctionUntrapped(int, mxArray*[], int, const mxArray* prhs[]) {
  mxArray* out[1] = {nullptr};
  mxArray* in[1] = {const_cast<mxArray*>(prhs[0])};
  mexCallMATLAB(1, out, 1, in, "feval");
}

TEST(StandinHostCalls, ReportCallsFromAnotherThread) {
  const ArrayPtr f = standin::makeFunctionHandle(answering([] { return number(0); }));
  const CallResult printed = standin::call(printFromAnotherThread, 0, {});
  ASSERT_EQ(1u, printed.violations.size());
  EXPECT_NE(std::string::npos, printed.violations[0].find("mexPrintf"));
  const CallResult called = standin::call(callFunctionFromAnotherThread, 0, {f.get()});
  ASSERT_FALSE(called.violations.empty());
  EXPECT_NE(std::string::npos, called.violations[0].find("mexCallMATLAB"));
}

TEST(StandinHostCalls, UntrappedFunctionErrorEndsTheCall) {
  const auto raising = [](const std::vector<const mxArray*>&, int) -> std::vector<ArrayPtr> {
    standin::raiseError("User:raised", "raised in f");
  };
  const ArrayPtr g = standin::makeFunctionHandle(raising);
  const CallResult result = standin::call(callFunctionUntrapped, 0, {g.get()});
  EXPECT_FALSE(result.returned);
  EXPECT_EQ("User:raised", result.errorId);
  EXPECT_EQ("raised in f", result.errorMessage);
}

}  // namespace
