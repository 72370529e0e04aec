#pragma once
// Training-loop executor: traces the model once, then replays the recorded ops.
//
// trace_batch runs the model's forward (Python code included) on the first batch
// against a fresh recording tape and trains on it. Every later batch is copied
// into the traced input and target tensors in place and pushed through the
// recorded ops forward and backward, followed by the loss, the regulariser and the
// optimiser step: no tape allocation and no call into Python unless an op is
// written in Python. fast_fit adds epochs, validation, early stopping, progress
// lines and the return to the best parameters; checkpoints store the weights file
// and the optimiser state. A checkpoint is saved as a pair (both files complete
// before either replaces the old one) and loaded all or nothing (both read and
// checked before the model or the optimiser changes).
//
// A checkpoint loaded before the first trace is resumed by it: the trace registers
// the model's parameters with the optimizer keeping the loaded optimizer state
// (Optimizer::adopt_parameters) instead of restarting it, so the first step
// continues the saved run. Loaded after a trace, the state applies at once; a later
// trace restarts the optimizer as every trace does. An optimizer copied by pickle
// or deepcopy is resumed the same way by the first trace that registers it.
//
// Freezing: a parameter whose requires_grad is cleared after the trace is left
// alone by every later step (the optimizers, the clipper and the gradient clearing
// read the flag at each step). One that was frozen when the graph was traced has
// no gradient path in the recorded ops, so a replay refuses to run once it is
// trainable again until the graph is traced anew.
//
// The graph shares ownership of the model, optimiser, loss, regulariser, scheduler
// and its tape; the traced tensor pointers point into that tape. A call that finds
// the graph already running (another thread, or a Python op re-entering it) is
// refused, and so is one whose model, loss, optimizer or loader another engine
// call is using at the same time (ExclusiveUse); sequential use by several graphs
// stays allowed. fast_fit's callback runs with the fit paused between two epochs:
// from there, on the fit's thread, save_checkpoint and evaluate may be called (the
// everyday "checkpoint every epoch"); any other call on the graph is refused.
//
// fast_loop, evaluate and fast_fit run `claimed` (OnClaimed) once they hold the
// graph and every object they use, before they work.

#include "autograd/Tape.h"
#include "core/DataLoader.h"
#include "core/ExclusiveUse.h"
#include "core/FitHistory.h"
#include "core/GradientClipper.h"
#include "core/Layer.h"
#include "core/Loss.h"
#include "core/Optimizer.h"
#include "core/Regularizer.h"
#include "core/ResumeFile.h"
#include "core/Scheduler.h"
#include "core/WeightsFile.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnik::core {

class JITGraph {
 public:
  // Called after every completed epoch of fast_fit with its index, mean training
  // loss and monitored loss; returning true ends the run there. An exception it
  // throws ends fast_fit at once, as any other does.
  using EpochCallback = std::function<bool(int epoch, float train_loss, float monitored_loss)>;
  // Receives fast_fit's text output and whether to flush after it; when empty, the
  // text goes to the process's standard output.
  using ProgressWriter = std::function<void(const std::string& text, bool flush)>;
  // Called before every batch of fast_loop, evaluate and fast_fit; an exception it
  // throws (an interrupt from the user) stops the call there, between two complete
  // steps: the parameters are those of the last completed step, the loader stands
  // after the last batch used and the model is back in training mode.
  using InterruptCheck = std::function<void()>;

  // With clip_grad_norm set, every training step (trace and replay) clips the
  // global L2 norm of the parameter gradients to it before the optimizer step
  // (GradientClipper).
  JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
           std::shared_ptr<Regularizer> regularizer, std::optional<float> clip_grad_norm = std::nullopt);
  JITGraph(const JITGraph&) = delete;
  JITGraph& operator=(const JITGraph&) = delete;
  ~JITGraph();

  // Loss of the traced batch, penalty included; 0 on an exhausted loader. With
  // step false the trace records the graph and computes the gradients but takes
  // no optimizer step, so the parameters keep their values: the way to resume,
  // tracing first and then loading a checkpoint over whatever the trace changed
  // (running statistics, generators, the loader's position, the moments that
  // registering the parameters resets).
  float trace_batch(DataLoader& dataloader, bool step = true);
  // Sum of per-batch losses and the number of batches replayed.
  std::pair<float, uint64_t> fast_loop(DataLoader& dataloader, const OnClaimed& claimed = {});
  // Mean per-batch loss in evaluation mode; the model is in training mode afterwards.
  // `batches`, when given, receives the number of batches evaluated.
  float evaluate(DataLoader& dataloader, uint64_t* batches = nullptr, const OnClaimed& claimed = {});
  // The callback and the writer are called on the calling thread and are not
  // copied. history() then describes the run, also one that ended in an exception.
  // A training or validation loader that yields no batch is refused
  // (std::invalid_argument): its mean loss would read 0.
  void fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol, int n_iter_no_change,
                bool verbose, const EpochCallback& callback = {}, const ProgressWriter& progress = {},
                const OnClaimed& claimed = {});
  // A copy of the latest fast_fit's history, safe to take while it runs.
  FitHistory history() const;

  void set_scheduler(std::shared_ptr<Scheduler> scheduler);
  void set_interrupt_check(InterruptCheck check) { interrupt_check_ = std::move(check); }

  const std::shared_ptr<Layer>& model() const { return model_; }
  // The parameters the latest trace registered with the optimizer.
  const std::vector<Tensor*>& parameters() const { return parameters_; }
  // Besides the weights and optimizer-state files, a checkpoint writes the resume
  // file (ResumeFile.h): fast_fit's progress, the learning rate and scheduler
  // steps, the shared generator, the model's own generators and the given
  // loaders' order and position. All files are complete before any replaces its
  // predecessor. A load applies the resume file when it exists (a missing one is
  // skipped, like a missing optimizer-state file): the next fast_fit then goes on
  // from the saved epoch with the saved early-stopping state. It restores the
  // loaders given, which must be those saved, in the same order. Everything is
  // checked before anything changes.
  void save_checkpoint(const std::string& base_filepath, const std::vector<DataLoader*>& loaders = {});
  // Returns where the weights file's names and the model's differ (nothing for a
  // model that is a single layer).
  WeightsMismatch load_checkpoint(const std::string& base_filepath, const std::vector<DataLoader*>& loaders = {});

 private:
  class RunGuard;

  // Marks the model's layers, the loss, the optimizer and the given loaders as in
  // use by the call `where`, refusing any that another call is using at the same
  // time. Reads the model's tree afresh, so layers registered since count too.
  ExclusiveUse take_objects(const RunGuard& run, const char* where, DataLoader* loader = nullptr,
                            DataLoader* val_loader = nullptr);
  // Refuses a loader without a single batch for the role it has in fast_fit.
  static void require_batches(const DataLoader& dataloader, const char* role);
  float replay_step(DataLoader& dataloader);
  // The part of a training step that the trace and every replay share, once the
  // prediction is computed: loss and its gradient, the backward pass, the penalty,
  // clipping and (unless step is false) the optimiser step. Returns the loss,
  // penalty included.
  float learn_from_prediction(bool step = true);
  std::pair<float, uint64_t> run_fast_loop(DataLoader& dataloader);
  float run_evaluate(DataLoader& dataloader, uint64_t* batches = nullptr);
  // Refuses a replay before a complete trace or through a loader whose columns
  // differ from the traced batch.
  void require_replayable(const DataLoader& dataloader, const char* where) const;
  // Refuses to step an optimizer that another graph's trace has registered its own
  // parameters with since: they may have been freed with that graph.
  void require_own_optimizer(const char* where) const;
  // Refuses to train a parameter that was frozen at the trace and is trainable now.
  void require_frozen_as_traced(const char* where) const;
  void next_batch(DataLoader& dataloader);
  void clear_parameter_gradients();
  ResumeState resume_state(const std::vector<DataLoader*>& loaders) const;
  // Refuses (std::invalid_argument) a resume state that does not fit this graph's
  // model, traced tensors or the given loaders.
  void check_resume_state(const ResumeState& state, const std::vector<DataLoader*>& loaders) const;
  void apply_resume_state(ResumeState state, const std::vector<DataLoader*>& loaders);
  // The model's layers, each once, that draw from generators of their own.
  std::vector<Layer*> layers_with_own_generators() const;
  // Drops the current tape; tensors that Python still holds keep it alive, but
  // nothing replays it again.
  void drop_tape();

  std::shared_ptr<Layer> model_;
  std::shared_ptr<Optimizer> optimizer_;
  std::shared_ptr<Loss> loss_fn_;
  std::shared_ptr<Regularizer> regularizer_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<autograd::Tape> tape_;
  Tensor* traced_input_ = nullptr;
  Tensor* traced_target_ = nullptr;
  Tensor* traced_prediction_ = nullptr;
  // The model's parameters at the latest trace, each tensor once.
  std::vector<Tensor*> parameters_;
  // parameters_ and every other tensor of named_parameters(): what fast_fit's best
  // epoch snapshot saves and restores.
  std::vector<Tensor*> snapshot_tensors_;
  // What take_objects takes: the loss and the optimizer, and the model's layers,
  // listed by each call in storage kept from the last (a call from fast_fit's
  // callback lists them in storage of its own).
  std::array<InUse, 2> objects_;
  std::vector<Layer*> model_layers_;
  std::optional<GradientClipper> clipper_;
  InterruptCheck interrupt_check_;
  FitHistory history_;
  mutable std::mutex history_mutex_;
  // Where the latest fast_fit stands (what a checkpoint saves), and where the next
  // one starts when a checkpoint with a resume file was loaded since.
  FitProgress progress_;
  std::optional<FitProgress> resume_;
  // Column counts of the traced batch. The traced tensors themselves may have been
  // reshaped from Python since (a forward can keep them); the next batch restores them.
  int64_t traced_feature_cols_ = 0;
  int64_t traced_target_cols_ = 0;
  // Set only when a trace ran to completion; a failed trace leaves it false.
  bool traced_ = false;
  // Whether the latest trace_batch returned on a loader with no batch left.
  bool last_trace_found_no_batch_ = false;
  // Set by a checkpoint loaded before any trace: the next trace keeps its optimizer state.
  bool resume_optimizer_state_ = false;
  // requires_grad of each of parameters_ when the trace recorded its ops.
  std::vector<char> trainable_at_trace_;
  std::atomic<bool> running_{false};
  // The thread whose fast_fit is in its callback now; no thread otherwise.
  std::atomic<std::thread::id> paused_on_{};
};

}  // namespace varnik::core
