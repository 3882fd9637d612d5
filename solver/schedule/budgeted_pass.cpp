#include "solver/schedule/budgeted_pass.hpp"

#include <algorithm>
#include <chrono>

#include "solver/internal/count.hpp"
#include "solver/schedule/flow_tasks.hpp"
#include "solver/schedule/pass_forms.hpp"

namespace kelvane::internal {
namespace {

// The first pass is cut into 32nds of its samples.
constexpr std::int64_t kProbeParts = 32;
// A team this large also times its passes on half of its members (at
// least two).
constexpr int kLeastTeamWithHalf = 4;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

FormChooser::Form FormChooser::preferred() const {
  if (!timed(Form::Shared) || !timed(Form::OneThread)) return Form::Shared;
  Form best = Form::Shared;
  for (const Form form : {Form::Half, Form::OneThread})
    if (timed(form) && cost_[index(form)] < cost_[index(best)]) best = form;
  return best;
}

FormChooser::Form FormChooser::lookedAtLongestAgo() const {
  const Form best = preferred();
  Form oldest = best;
  for (const Form form : {Form::Shared, Form::Half, Form::OneThread}) {
    if (form == best || (form == Form::Half && !withHalf_)) continue;
    if (oldest == best || timedAt_[index(form)] < timedAt_[index(oldest)]) oldest = form;
  }
  return oldest;
}

FormChooser::Form FormChooser::next() const {
  if (!on_) return Form::Shared;
  if (pieces_) return Form::Pieces;
  if (withHalf_ && !timed(Form::Half)) return Form::Half;
  if (passesSinceLook_ < lookAfter_) return preferred();
  return lookedAtLongestAgo();
}

void FormChooser::took(Form form, double seconds, double work) {
  if (!on_ || form == Form::Pieces) return;
  const int i = index(form);
  const double timing = seconds / std::max(work, 1.0);
  const double cost = lastTiming_[i] < 0 ? timing : std::min(timing, lastTiming_[i]);
  lastTiming_[i] = timing;
  if (pieces_ || !timed(form)) {  // a piece of the first pass, or Half's first pass
    cost_[i] = cost;
    timedAt_[i] = passes_;
    return;
  }
  const bool look = passesSinceLook_ >= lookAfter_;
  const Form was = preferred();
  cost_[i] = cost;
  timedAt_[i] = ++passes_;
  if (!look) {
    ++passesSinceLook_;
    return;
  }
  // A look that keeps the choice waits twice as long for the next; one that
  // changes it starts over.
  passesSinceLook_ = 0;
  lookAfter_ = was == preferred() ? 2 * lookAfter_ : kFirstLookAfter;
}

std::vector<std::int64_t> probePieces(std::int64_t n) {
  const std::int64_t part = n / kProbeParts;
  if (part < 1) return {};
  return {0, part, 2 * part, n};
}

BudgetedPass::BudgetedPass(const DataSet& data, const PassShape& shape, int teamSize,
                           std::int64_t pollElements, bool followLoad)
    : data_(data),
      shape_(shape),
      pollElements_(pollElements),
      team_(teamSize),
      budget_(team_, followLoad),
      oneThread_(oneThreadPass(data, shape, pollElements)),
      chooser_(followLoad, teamSize >= kLeastTeamWithHalf) {
  // A run that follows the load on too few samples to cut its first pass
  // keeps to one thread: such a pass can share out only its features, and
  // the one-thread pass reads X once. So does one whose shared pass would
  // be a single block of dense X: it would run on one member, and only pay
  // for the team and for timing the forms.
  const bool cut = !followLoad || countOrZero(data.n) >= kProbeParts;
  canShare_ = team_.size() > 1 && cut && (!followLoad || sharedBlocksAtLeastTwo());
}

// Dense X's blocks are counted from its layout alone; sparse X's layout
// (its range index) is left to the pass that takes it.
bool BudgetedPass::sharedBlocksAtLeastTwo() const {
  if (data_.sparse != nullptr) return true;
  return denseBlockStarts(team_.size(), data_, shape_, pollElements_).size() > 2;
}

// Made when a whole pass first takes it: a run that the load keeps on one
// thread, or that the first pass finds faster there, never pays for its
// set-up (its members' buffers; for sparse X, its blocks and ranges).
StepPass& BudgetedPass::sharedForm() {
  if (!shared_) shared_ = sharedPass(budget_, data_, shape_, pollElements_);
  return *shared_;
}

double BudgetedPass::workOf(std::int64_t first, std::int64_t last) const {
  const std::int64_t entries =
      data_.sparse != nullptr
          ? static_cast<std::int64_t>(data_.sparse->columnStarts[last] -
                                      data_.sparse->columnStarts[first])
          : (last - first) * countOrZero(data_.d);
  return stepWork(last - first, entries, 1);
}

// A whole pass in `form`.
bool BudgetedPass::runIn(FormChooser::Form form, const StepPoint& point, const StopCheck& stop,
                         double* lossSums) {
  if (form == FormChooser::Form::OneThread) return oneThread_->run(point, stop, lossSums);
  return runShared(sharedForm(), form, point, stop, lossSums);
}

// A shared pass in `form` (Shared or Half): Half shares it among half the
// members the load leaves, at least two.
bool BudgetedPass::runShared(StepPass& pass, FormChooser::Form form, const StepPoint& point,
                             const StopCheck& stop, double* lossSums) {
  if (form == FormChooser::Form::Half) budget_.cap(std::max(2, (budget_.members() + 1) / 2));
  const bool ran = pass.run(point, stop, lossSums);
  budget_.cap(team_.size());
  return ran;
}

bool BudgetedPass::run(const StepPoint& point, const StopCheck& stop, double* lossSums) {
  using Form = FormChooser::Form;
  // A pass that other programs leave one CPU for is the one-thread pass.
  if (!canShare_ || budget_.members() <= 1) return oneThread_->run(point, stop, lossSums);
  if (!point.withGradient)  // untimed, in the form that was fastest
    return runIn(chooser_.preferred(), point, stop, lossSums);
  const Form form = chooser_.next();
  if (form == Form::Pieces) return runInPieces(point, stop, lossSums);
  if (form == Form::OneThread && chooser_.preferred() != Form::OneThread)
    return lookAtOneThread(point, stop, lossSums);
  const auto start = std::chrono::steady_clock::now();
  if (!runIn(form, point, stop, lossSums)) return false;
  chooser_.took(form, secondsSince(start), workOf(0, countOrZero(data_.n)));
  return true;
}

bool BudgetedPass::runInPieces(const StepPoint& point, const StopCheck& stop, double* lossSums) {
  using Form = FormChooser::Form;
  const std::vector<std::int64_t> cuts = probePieces(countOrZero(data_.n));
  for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
    SparseSamples columns{};
    const DataSet range = sampleRange(data_, cuts[p], cuts[p + 1], columns);
    // One thread, then shared: first to start the team's threads, untimed.
    const Form form = p == 0 ? Form::OneThread : Form::Shared;
    const std::unique_ptr<StepPass> pass = form == Form::OneThread
                                               ? oneThreadPass(range, shape_, pollElements_)
                                               : sharedPass(budget_, range, shape_, pollElements_);
    const auto start = std::chrono::steady_clock::now();
    if (!pass->run(point, stop, lossSums)) return false;
    if (p != 1) chooser_.took(form, secondsSince(start), workOf(cuts[p], cuts[p + 1]));
  }
  chooser_.timedPieces();
  return true;
}

// A look at the one-thread form while a shared one is preferred, timed on
// the first 32nd of the pass as in the first pass (one thread has no wave
// to start and end, so a piece times it as a whole pass would), the rest
// taken in the form then preferred, untimed. A whole pass on one thread
// would cost as many passes as the team is faster: about ten at 10 x 1e6
// on 15 members.
bool BudgetedPass::lookAtOneThread(const StepPoint& point, const StopCheck& stop,
                                   double* lossSums) {
  using Form = FormChooser::Form;
  const std::int64_t n = countOrZero(data_.n), part = n / kProbeParts;
  SparseSamples headColumns{}, restColumns{};
  const auto start = std::chrono::steady_clock::now();
  if (!oneThreadPass(sampleRange(data_, 0, part, headColumns), shape_, pollElements_)
           ->run(point, stop, lossSums))
    return false;
  chooser_.took(Form::OneThread, secondsSince(start), workOf(0, part));
  const DataSet rest = sampleRange(data_, part, n, restColumns);
  const Form form = chooser_.preferred();
  if (form == Form::OneThread)
    return oneThreadPass(rest, shape_, pollElements_)->run(point, stop, lossSums);
  return runShared(*sharedPass(budget_, rest, shape_, pollElements_), form, point, stop,
                   lossSums);
}

}  // namespace kelvane::internal
