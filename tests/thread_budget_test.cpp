// The thread budget's rules (the team's size, the members a job and a pass
// take, the form of each pass), and the seam it stands on: a pass cut into
// pieces, each on one thread or shared, gives the bits of one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/data_set.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/schedule/budgeted_pass.hpp"
#include "solver/schedule/pass_forms.hpp"
#include "solver/schedule/team.hpp"
#include "solver/schedule/thread_budget.hpp"
#include "solver/schedule/usable_cpus.hpp"
#include "tests/member_names.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace {

using kelvane::internal::FormChooser;
using Form = FormChooser::Form;
using testbits::sameBits;

TEST(ThreadBudget, TeamSizeFollowsTheWorkOfAStep) {
  struct Case {
    const char* what;
    int maxThreads;
    std::int64_t n, entries, settings;
    int usable, expected;
  };
  const Case cases[] = {
      {"small data: one thread", 16, 569, 569 * 30, 1, 15, 1},
      {"no samples", 16, 0, 0, 1, 15, 1},
      {"one thread asked for", 1, 1000000, 10000000, 1, 15, 1},
      {"(160000 + 640000) / 65536", 16, 10000, 10000 * 16, 1, 15, 12},
      {"capped by the usable CPUs", 16, 10000, 10000 * 16, 1, 5, 5},
      {"as many as asked for", 4, 60000, 60000 * 784, 1, 15, 4},
      {"a sweep: 8 (17070 + 36416) / 65536", 16, 569, 569 * 30, 8, 15, 6},
      {"a sweep, capped", 64, 60000, 60000 * 784, 64, 15, 15},
      {"no usable CPU read: at least one", 16, 60000, 60000 * 784, 1, 0, 1},
      {"huge counts do not overflow", 1024, std::int64_t{1} << 40, std::int64_t{1} << 62,
       std::int64_t{1} << 40, 1024, 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, kelvane::internal::teamSizeGiven(c.maxThreads, c.n, c.entries,
                                                           c.settings, c.usable))
        << c.what;
}

TEST(ThreadBudget, MembersFollowTheFreeCpusAndTheTasks) {
  struct Case {
    int size, freeCpus, expected;
  };
  for (const Case& c : {Case{8, 15, 8}, Case{8, 3, 3}, Case{8, 1, 1}, Case{8, 0, 1}, Case{1, 15, 1}})
    EXPECT_EQ(c.expected, kelvane::internal::membersGiven(c.size, c.freeCpus))
        << c.size << " members, " << c.freeCpus << " free";
  struct PassCase {
    int size, tasks, membersNow, expected;
  };
  for (const PassCase& c : {PassCase{8, 20, 8, 8}, PassCase{8, 3, 8, 3}, PassCase{8, 20, 2, 2},
                            PassCase{8, 0, 8, 1}, PassCase{4, 20, 8, 4}})
    EXPECT_EQ(c.expected, kelvane::internal::membersForTasks(c.size, c.tasks, c.membersNow))
        << c.size << " members, " << c.tasks << " tasks, " << c.membersNow << " to use";
}

TEST(ThreadBudget, TheFirstPassIsCutWhereItHasSamplesToCut) {
  using Cuts = std::vector<std::int64_t>;
  struct Case {
    std::int64_t n;
    Cuts expected;
  };
  const Case cases[] = {
      {0, {}},                      // nothing to cut
      {31, {}},                     // not 32 samples
      {32, {0, 1, 2, 32}},          // 32nds, the rest shared
      {10000, {0, 312, 624, 10000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, kelvane::internal::probePieces(c.n)) << "n " << c.n;
}

// A budget that follows the load gives no more than the team and the CPUs
// the process may use; one that does not gives the team, or its cap.
TEST(ThreadBudget, MemberBudgetFollowsTheLoadOnlyWhenAsked) {
  struct BudgetCase {
    int size;
    bool followLoad;
  };
  for (const BudgetCase& c : {BudgetCase{4, false}, BudgetCase{4, true}, BudgetCase{1, true}}) {
    kelvane::internal::Team team(c.size);
    kelvane::internal::MemberBudget budget(team, c.followLoad);
    const int members = budget.members();
    if (!c.followLoad || c.size == 1) {
      EXPECT_EQ(team.size(), members) << c.size;
    } else {
      EXPECT_GE(members, 1);
      EXPECT_LE(members, std::min(team.size(), kelvane::internal::usableCpus()));
    }
    budget.cap(1);
    EXPECT_EQ(1, budget.members()) << c.size;
    budget.cap(team.size());
    EXPECT_LE(budget.members(), team.size()) << c.size;
  }
}

// Asks for `count` passes and checks that each is `form`, telling the
// chooser that each took `seconds` for one unit of work.
void expectPasses(FormChooser& chooser, int count, Form form, double seconds) {
  for (int p = 0; p < count; ++p) {
    ASSERT_EQ(form, chooser.next()) << "pass " << p;
    chooser.took(form, seconds, 1.0);
  }
}

// The first pass is timed in pieces; short runs and long runs alike then
// take the faster form, and long runs look at the other after 16, 32 ...
// passes, starting over when a look changes the choice.
TEST(ThreadBudget, FormChooserTakesTheFasterAndLooksAgainLater) {
  FormChooser off(false);
  expectPasses(off, 40, Form::Shared, 9.0);

  FormChooser chooser(true);
  ASSERT_EQ(Form::Pieces, chooser.next());
  EXPECT_EQ(Form::Shared, chooser.preferred()) << "before anything is timed";
  chooser.took(Form::OneThread, 1.0, 2.0);  // 0.5 a unit
  chooser.took(Form::Shared, 2.0, 1.0);     // 2 a unit
  chooser.timedPieces();
  EXPECT_EQ(Form::OneThread, chooser.preferred());
  expectPasses(chooser, 16, Form::OneThread, 0.5);
  expectPasses(chooser, 1, Form::Shared, 3.0);  // a look that keeps the choice
  expectPasses(chooser, 32, Form::OneThread, 0.5);
  expectPasses(chooser, 1, Form::Shared, 0.25);  // a look that changes it
  expectPasses(chooser, 16, Form::Shared, 0.25);
  expectPasses(chooser, 1, Form::OneThread, 0.5);
  expectPasses(chooser, 32, Form::Shared, 0.25);
}

// A form's cost is the better of its last two timings: one slow pass of
// the form in use leaves the choice, two in a row (a change of load) move
// it to the other form as it was last timed.
TEST(ThreadBudget, FormChooserIsNotMovedByOneSlowPass) {
  FormChooser chooser(true);
  ASSERT_EQ(Form::Pieces, chooser.next());
  chooser.took(Form::OneThread, 2.0, 1.0);
  chooser.took(Form::Shared, 1.0, 1.0);
  chooser.timedPieces();
  expectPasses(chooser, 3, Form::Shared, 1.0);
  expectPasses(chooser, 1, Form::Shared, 5.0);
  expectPasses(chooser, 1, Form::Shared, 1.0);
  expectPasses(chooser, 2, Form::Shared, 5.0);
  expectPasses(chooser, 1, Form::OneThread, 2.0);
}

// A team of four or more also times the pass on half of its members, on
// the pass after the pieces (not a look), and its looks then take the
// forms not chosen, the one timed longest ago first.
TEST(ThreadBudget, FormChooserTimesHalfTheTeamToo) {
  FormChooser chooser(true, /*withHalf=*/true);
  ASSERT_EQ(Form::Pieces, chooser.next());
  chooser.took(Form::OneThread, 2.0, 1.0);
  chooser.took(Form::Shared, 1.0, 1.0);
  chooser.timedPieces();
  EXPECT_EQ(Form::Shared, chooser.preferred());
  expectPasses(chooser, 1, Form::Half, 0.5);
  EXPECT_EQ(Form::Half, chooser.preferred());
  expectPasses(chooser, 16, Form::Half, 0.5);
  expectPasses(chooser, 1, Form::Shared, 1.0);
  expectPasses(chooser, 32, Form::Half, 0.5);
  expectPasses(chooser, 1, Form::OneThread, 2.0);
  expectPasses(chooser, 64, Form::Half, 0.5);
  expectPasses(chooser, 1, Form::Shared, 0.25);  // a look that changes the choice
  expectPasses(chooser, 16, Form::Shared, 0.25);
  expectPasses(chooser, 1, Form::OneThread, 2.0);  // timed before Half was
  expectPasses(chooser, 32, Form::Shared, 0.25);
  expectPasses(chooser, 1, Form::Half, 0.5);
}

// A data set of every form the passes take: dense doubles, dense singles
// (a class the passes convert), sparse.
enum class Storage { Double, Single, Sparse };

struct PieceCase {
  const char* name;
  Storage storage;
  std::int64_t K;
  std::vector<std::int64_t> cuts;  // piece starts, n last
  std::string forms;  // per piece: 'o' one thread, 's' shared, 'h' by half the team
};

void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

constexpr std::int32_t kD = 37, kN = 3000;
constexpr std::int64_t kPoll = 700;  // several blocks and pieces a pass

const PieceCase kPieceCases[] = {
    {"dense_first_pass_cut", Storage::Double, 1, {0, 93, 186, 372, kN}, "osso"},
    {"dense_one_sample_pieces", Storage::Double, 1, {0, 1, 2, 2999, kN}, "sosos"},
    {"single_cut", Storage::Single, 1, {0, 93, 186, 372, kN}, "osss"},
    {"sparse_cut", Storage::Sparse, 1, {0, 93, 186, 372, kN}, "osso"},
    {"sparse_empty_piece", Storage::Sparse, 1, {0, 500, 500, 1777, kN}, "soso"},
    {"sweep_dense_cut", Storage::Double, 3, {0, 93, 186, 372, kN}, "osso"},
    {"sweep_single_cut", Storage::Single, 5, {0, 1, 1500, kN}, "sos"},
    {"sweep_sparse_cut", Storage::Sparse, 3, {0, 93, 186, 372, kN}, "ossso"},
    {"dense_half_team", Storage::Double, 1, {0, 93, 186, kN}, "osh"},
    {"sparse_half_team", Storage::Sparse, 1, {0, 93, 1500, kN}, "hsh"},
    {"sweep_single_half_team", Storage::Single, 5, {0, 93, 186, kN}, "osh"},
    {"sweep_sparse_half_team", Storage::Sparse, 3, {0, 1500, kN}, "hs"},
};

class PassInPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PassInPieces, GivesTheBitsOfOnePass) {
  const PieceCase& c = GetParam();
  const testdata::SparseFixture fixture(kD, kN, 0.3);
  const std::vector<float> singles(fixture.dense.X.begin(), fixture.dense.X.end());
  const kelvane::SparseSamples compressed = fixture.samples();
  kelvane::DataSet data{fixture.dense.X.data(), nullptr, fixture.dense.y.data(), kN, kD};
  if (c.storage == Storage::Single) data.X = singles.data(), data.xType = kelvane::ElementType::Single;
  if (c.storage == Storage::Sparse) data = {nullptr, &compressed, fixture.dense.y.data(), kN, kD};

  for (const kelvane::internal::SimdPath path : kelvane::internal::kAllPaths) {
    if (!kelvane::internal::isAvailable(path)) continue;
    const std::int64_t stride = kelvane::internal::tableStride(path, data, c.K);
    const kelvane::internal::PassShape shape{path, c.K, stride};
    // Points of order one/sqrt(d) in lanes below K, zero past it.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0.0, 0.2);
    std::vector<double> W(kD * stride, 0.0), V(kD * stride, 0.0);
    for (std::int64_t j = 0; j < kD; ++j)
      for (std::int64_t k = 0; k < c.K; ++k) W[j * stride + k] = normal(rng), V[j * stride + k] = normal(rng);

    // The sums over the whole pass, and over the pieces in their forms.
    const auto sums = [&](auto&& takePieces) {
      std::vector<double> G(kD * stride, 0.0), loss(c.K, 0.0);
      const kelvane::internal::StepPoint point{true, W.data(), true, V.data(), G.data()};
      takePieces(point, loss.data());
      G.insert(G.end(), loss.begin(), loss.end());
      return G;
    };
    const std::vector<double> whole = sums([&](const auto& point, double* loss) {
      ASSERT_TRUE(kelvane::internal::oneThreadPass(data, shape, kPoll)->run(point, {}, loss));
    });
    kelvane::internal::Team team(3), halfTeam(4);
    kelvane::internal::MemberBudget all(team, false), half(halfTeam, false);
    // Built for four members, run on two: a pass's blocks and ranges are
    // cut for the team, whatever share of it takes part.
    half.cap(2);
    const std::vector<double> pieces = sums([&](const auto& point, double* loss) {
      for (std::size_t p = 0; p + 1 < c.cuts.size(); ++p) {
        kelvane::SparseSamples columns{};
        const kelvane::DataSet range =
            kelvane::internal::sampleRange(data, c.cuts[p], c.cuts[p + 1], columns);
        const auto pass =
            c.forms[p] == 'o'   ? kelvane::internal::oneThreadPass(range, shape, kPoll)
            : c.forms[p] == 's' ? kelvane::internal::sharedPass(all, range, shape, kPoll)
                                : kelvane::internal::sharedPass(half, range, shape, kPoll);
        ASSERT_TRUE(pass->run(point, {}, loss)) << "piece " << p;
      }
    });
    EXPECT_TRUE(sameBits(whole, pieces)) << kelvane::internal::pathName(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PassInPieces, ::testing::ValuesIn(kPieceCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__linux__)
// A public run whose shared pass would be one block of dense X keeps to one
// thread however many it may take: its team could run the pass on one
// member only, and starting the others and timing the forms would make it
// slower than 'Threads', 1 (a sweep of 8 on 30 x 569, the demo's size).
TEST(ThreadBudget, APassOfOneBlockStartsNoThread) {
  struct NoMembers final : kelvane::StepObserver {
    int steps = 0, withMembers = 0;
    bool atStep(const kelvane::StepView&) override {
      ++steps;
      if (!testthreads::memberNames().empty()) ++withMembers;
      return false;
    }
  };
  const testdata::DataSet data = testdata::make(30, 569, testdata::Kind::Gaussian);
  constexpr std::int64_t K = 8;
  if (kelvane::threadsFor(8, data.n, std::int64_t{data.n} * data.d, K) < 2)
    GTEST_SKIP() << "the team would be one thread here anyway";
  const std::vector<double> lambda(K, 1e-3), eta(K, 0.5), beta(K, 0.9);
  const kelvane::SweepSettings settings{K, lambda.data(), eta.data(), beta.data(), 12};
  kelvane::DataSet set;
  set.X = data.X.data();
  set.y = data.y.data();
  set.n = data.n;
  set.d = data.d;
  NoMembers observer;
  kelvane::RunOptions options;
  options.maxThreads = 8;
  options.observer = &observer;
  std::vector<double> history(13 * K);
  ASSERT_TRUE(kelvane::runAcceleratedGradientSweep(set, settings, history.data(), nullptr,
                                                   options));
  EXPECT_EQ(13, observer.steps);
  EXPECT_EQ(0, observer.withMembers) << "steps that saw a team's member thread";
}
#endif

}  // namespace
