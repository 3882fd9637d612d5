// Internal: the run's pass in the form the thread budget chooses
// (thread_budget.hpp has the counts), pass by pass: shared by the team or
// taken on the calling thread alone.
//
//   - A pass left one member is the one-thread pass, which reads X
//   once. Otherwise a run that follows the load times both forms within
//   its first pass with a gradient, in pieces (step_pass.hpp: pieces of
//   one pass in any forms give its bits): a 32nd of the samples on one
//   thread, a 32nd shared to start the team's threads, and the rest
//   shared. The shared form is timed on most of a pass because a small
//   piece is mostly its wave's start and end: timed on a 16th it cost
//   1.2-3.4x one thread's time per unit of work where whole passes took
//   0.5-0.9x. So a run is held to the slower form for one pass at most.
//   A team of four or more has a third form, the pass shared by half the
//   members the load leaves, timed on the next pass with a gradient: on
//   more members than its chains of ranges keep busy, a pass's hand-offs
//   cost more than the extra reads bring, and where that is depends on
//   the machine's caches and on X's shape. After that the run takes the
//   fastest form (each form's cost the better of its last two timings,
//   so that one pass the machine slowed does not move a run), and times
//   another (the one timed longest ago) after 16, 32, 64 ... passes (a
//   look that changes the choice starts the count over), so that a
//   change of load is seen: a shared form on a whole pass, the one-thread
//   form on a 32nd of one (a whole pass on one thread costs as many
//   passes as the team is faster).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/schedule/step_pass.hpp"
#include "solver/schedule/team.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane::internal {

// The form of a run's passes with a gradient, from what each form cost per
// unit of work in its last two timings.
class FormChooser {
 public:
  // Shared: by the members the load leaves; Half: by half of them.
  enum class Form { Shared, Half, OneThread, Pieces };

  // Off: every pass shared (a team that does not follow the load). withHalf:
  // Half is a form of its own, timed on the pass after the pieces.
  explicit FormChooser(bool on, bool withHalf = false) : on_(on), withHalf_(withHalf) {}

  // The next pass's form: Pieces for the first (one thread and shared timed
  // in it), then Half when it has one.
  Form next() const;
  // The form that was fastest when last timed; Shared before the pieces.
  Form preferred() const;

  // A pass, or a piece, of the form took `seconds` for `work` units.
  void took(Form form, double seconds, double work);
  // The first pass, taken in pieces, has been timed.
  void timedPieces() { pieces_ = false; }

 private:
  static constexpr std::int64_t kFirstLookAfter = 16;
  static constexpr int kForms = 3;  // Shared, Half, OneThread

  static int index(Form form) { return static_cast<int>(form); }
  bool timed(Form form) const { return cost_[index(form)] >= 0; }
  Form lookedAtLongestAgo() const;  // of the forms not preferred

  bool on_, withHalf_;
  bool pieces_ = true;
  // Seconds per unit of work: the better of the form's last two timings,
  // so that one pass the machine slowed does not change the choice (two do).
  double cost_[kForms] = {-1, -1, -1};
  double lastTiming_[kForms] = {-1, -1, -1};
  std::int64_t timedAt_[kForms] = {};     // whole passes timed by then
  std::int64_t passes_ = 0;
  std::int64_t passesSinceLook_ = 0, lookAfter_ = kFirstLookAfter;
};

// Where the first pass of n samples is cut: the starts of the one-thread,
// warm-up and shared pieces, and n; empty when n is too small to cut.
std::vector<std::int64_t> probePieces(std::int64_t n);

// The run's pass in the form the budget chooses, behind the one seam: its
// team, the one-thread and the shared form of the pass, and the choice.
class BudgetedPass final : public StepPass {
 public:
  // teamSize members (from threadsFor(), or exactly as a test asks); with
  // followLoad, each pass uses no more than the CPUs other programs leave
  // free and the run chooses the faster form; without, every pass with a
  // team of more than one is shared.
  BudgetedPass(const DataSet& data, const PassShape& shape, int teamSize,
               std::int64_t pollElements, bool followLoad);

  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override;

 private:
  bool runIn(FormChooser::Form form, const StepPoint& point, const StopCheck& stop,
             double* lossSums);
  bool runShared(StepPass& pass, FormChooser::Form form, const StepPoint& point,
                 const StopCheck& stop, double* lossSums);
  bool runInPieces(const StepPoint& point, const StopCheck& stop, double* lossSums);
  bool lookAtOneThread(const StepPoint& point, const StopCheck& stop, double* lossSums);
  bool sharedBlocksAtLeastTwo() const;
  double workOf(std::int64_t first, std::int64_t last) const;
  StepPass& sharedForm();

  DataSet data_;
  PassShape shape_;
  std::int64_t pollElements_;
  Team team_;
  MemberBudget budget_;
  std::unique_ptr<StepPass> oneThread_;
  std::unique_ptr<StepPass> shared_;  // made by sharedForm()
  bool canShare_ = false;
  FormChooser chooser_;
};

}  // namespace kelvane::internal
