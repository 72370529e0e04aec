/*
 * Records one training batch on a tape, then trains, evaluates and fits by copying new batches
 * into the recorded input and target tensors and replaying the tape. trace_batch must succeed
 * first, because it builds the tape and the parameter and snapshot lists that the replaying calls
 * rely on. Calls that run or change the graph hold a RunGuard, and those that touch the model also
 * hold an ExclusiveUse over it, the loss and the optimizer. fast_fit keeps its position in
 * progress_, which save_checkpoint writes out; load_checkpoint leaves the loaded position in
 * resume_ for the next fast_fit to consume.
 */
#include "core/JITGraph.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/MissingArgument.h"
#include "autograd/Random.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"
#include "core/ExclusiveUse.h"
#include "core/Module.h"
#include "core/WeightsFile.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace varnik::core {

using autograd::ActiveTapeScope;
using autograd::Matrix;
using autograd::Tape;

// Marks the graph as running for the duration of one public call. A call allowed
// from fast_fit's callback takes the pause instead, when the graph's fit is paused
// on the calling thread, and hands it back at its end: a call nested in it finds
// the graph running.
class JITGraph::RunGuard {
 public:
  RunGuard(JITGraph& graph, const char* where, bool from_callback = false) : graph_(graph) {
    const std::thread::id self = std::this_thread::get_id();
    // Tested before running_, which stays true while the callback runs and would make the exchange
    // below fail.
    if (from_callback && graph_.paused_on_.load() == self) {
      graph_.paused_on_.store(std::thread::id());
      nested_ = true;
      return;
    }
    // Test and set happen in one atomic step, so two threads cannot both find the graph idle.
    bool expected = false;
    if (graph_.running_.compare_exchange_strong(expected, true)) return;
    // This test merely picks the message. A throw from here skips the destructor, since the
    // constructor has not finished, so a refused call leaves running_ set for the call that owns
    // it.
    if (graph_.paused_on_.load() == self) {
      throw std::runtime_error(std::string(where) +
                               ": called from the callback of this graph's fast_fit; only save_checkpoint and "
                               "evaluate may be called there");
    }
    throw std::runtime_error(std::string(where) +
                             ": the graph is already running (it cannot be used from two threads at once "
                             "or from inside its own ops)");
  }
  ~RunGuard() {
    // A nested call never set running_, which belongs to the surrounding fast_fit. Handing the
    // pause back lets the callback make another call afterwards.
    if (nested_) {
      graph_.paused_on_.store(std::this_thread::get_id());
    } else {
      graph_.running_.store(false);
    }
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // Whether the call runs from fast_fit's callback.
  bool nested() const { return nested_; }

 private:
  JITGraph& graph_;
  bool nested_ = false;
};

namespace {

// Marks a graph's fit as paused on the calling thread while its callback runs.
class PausedFit {
 public:
  explicit PausedFit(std::atomic<std::thread::id>& paused_on) : paused_on_(paused_on) {
    paused_on_.store(std::this_thread::get_id());
  }
  // Runs when the callback throws as well. A default-constructed id belongs to no thread, so no
  // caller can match it.
  ~PausedFit() { paused_on_.store(std::thread::id()); }
  PausedFit(const PausedFit&) = delete;
  PausedFit& operator=(const PausedFit&) = delete;

 private:
  std::atomic<std::thread::id>& paused_on_;
};

// Puts the model back into training mode on every exit of an evaluation.
class TrainingModeOnExit {
 public:
  explicit TrainingModeOnExit(Layer& model) : model_(model) {}
  ~TrainingModeOnExit() { model_.train(true); }
  TrainingModeOnExit(const TrainingModeOnExit&) = delete;
  TrainingModeOnExit& operator=(const TrainingModeOnExit&) = delete;

 private:
  Layer& model_;
};

// Used in the constructor's initialiser list, so a null object is refused before the constructor
// body dereferences the loss and the optimizer.
template <typename T>
std::shared_ptr<T> require(std::shared_ptr<T> object, const char* name) {
  if (!object) throw autograd::MissingArgument(std::string("JITGraph: ") + name + " must not be None");
  return object;
}

// The tensors of first and then of second, each once, in order of first appearance.
std::vector<Tensor*> unique_tensors(const std::vector<Tensor*>& first, const std::vector<Tensor*>& second) {
  std::vector<Tensor*> result;
  std::unordered_set<const Tensor*> seen;
  for (const auto* list : {&first, &second}) {
    for (Tensor* t : *list) {
      // The set detects repeats while the vector keeps the order, which matters: trainable flags,
      // snapshots and the optimizer's list are all matched to these tensors by position.
      if (seen.insert(t).second) result.push_back(t);
    }
  }
  return result;
}

void write_stdout(const std::string& text, bool flush) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (flush) std::fflush(stdout);
}

}  // namespace

JITGraph::JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                   std::shared_ptr<Regularizer> regularizer, std::optional<float> clip_grad_norm)
    : model_(require(std::move(model), "model")),
      optimizer_(require(std::move(optimizer), "optimizer")),
      loss_fn_(require(std::move(loss_fn), "loss_fn")),
      regularizer_(std::move(regularizer)) {
  if (clip_grad_norm) clipper_.emplace(*clip_grad_norm);
  // These point into the loss and the optimizer; the graph's shared ownership of both keeps the
  // pointers valid.
  objects_ = {InUse{&loss_fn_->engine_use, "the loss"}, InUse{&optimizer_->engine_use, "the optimizer"}};
}

JITGraph::~JITGraph() { drop_tape(); }

// Another owner, such as the local pointer in trace_batch, can outlast the reset of tape_, so what
// the tape retains is released explicitly instead of being left to its destructor.
void JITGraph::drop_tape() {
  if (tape_) tape_->release_retained();
  tape_.reset();
}

float JITGraph::trace_batch(DataLoader& dataloader, bool step) {
  const RunGuard run(*this, "JITGraph.trace_batch");
  const ExclusiveUse use = take_objects(run, "JITGraph.trace_batch", &dataloader);
  // A used-up loader returns before the old trace is touched, so a graph traced earlier can still
  // be replayed. The flag lets require_replayable explain the failure if there was no earlier
  // trace.
  last_trace_found_no_batch_ = !dataloader.has_next();
  if (last_trace_found_no_batch_) return 0.0f;

  // Stays false until the very end, so an exception anywhere below leaves a graph that refuses
  // replay instead of one with half its lists filled. The traced pointers are cleared before the
  // tape that holds their tensors is dropped.
  traced_ = false;
  traced_input_ = traced_target_ = traced_prediction_ = nullptr;
  parameters_.clear();
  drop_tape();
  snapshot_tensors_.clear();
  tape_ = std::make_shared<Tape>(true);
  // Held locally too: a Python forward may not re-enter, but the tape must outlive
  // this call even if the graph is reset through another path.
  std::shared_ptr<Tape> tape = tape_;
  ActiveTapeScope scope(*tape);

  Matrix features;
  Matrix targets;
  dataloader.next_batch(features, targets);
  // These two tensors are the slots that later batches are copied into by the graph's
  // next_batch(), so the recorded ops see new data without being recorded again.
  traced_input_ = tape->push_tensor(features, false);
  traced_target_ = tape->push_tensor(targets, false);
  traced_feature_cols_ = features.cols();
  traced_target_cols_ = targets.cols();

  Tensor* prediction = model_->forward(traced_input_);
  // Replay recomputes what this tape holds; a prediction from elsewhere would keep the values of
  // the traced batch.
  if (prediction == nullptr || !tape->owns(prediction)) {
    throw std::invalid_argument("JITGraph.trace_batch: the model's forward must return a tensor of the traced tape");
  }
  traced_prediction_ = prediction;

  // Collected after forward, so that layers it registered are trained too. A tensor
  // listed twice (a layer shared by two modules) is stepped and penalised once.
  parameters_ = unique_tensors(model_->parameters(), {});
  // The best epoch's snapshot also covers what the optimizer does not step, such
  // as batch normalisation's running statistics.
  std::vector<Tensor*> named;
  for (const auto& [name, tensor] : model_->named_parameters()) named.push_back(tensor);
  // A tensor's position here is also its position in a snapshot, both in memory and in the resume
  // file.
  snapshot_tensors_ = unique_tensors(parameters_, named);
  // A trace starts from clean parameter gradients, whatever earlier replays or
  // evaluations left in them; the forward pass above wrote none.
  clear_parameter_gradients();
  // Called on its own line because inside the condition below it would be skipped whenever
  // resume_optimizer_state_ is already true.
  const bool copied_state = optimizer_->take_awaiting_state();
  if (resume_optimizer_state_ || copied_state) {
    optimizer_->adopt_parameters(parameters_);
  } else {
    optimizer_->set_parameters(parameters_);
  }
  resume_optimizer_state_ = false;
  if (clipper_) clipper_->set_parameters(parameters_);
  // Runs parallel to parameters_; require_frozen_as_traced compares it with the flags at replay
  // time.
  trainable_at_trace_.clear();
  for (const Tensor* p : parameters_) trainable_at_trace_.push_back(p->requires_grad ? 1 : 0);

  // The forward pass has already run while recording, so this batch needs no replay. With step
  // false the gradients are still computed, but the optimizer does not move the parameters.
  const float loss = learn_from_prediction(step);
  traced_ = true;
  return loss;
}

// The loader is not reset: the loop covers the batches left from its current position and returns
// the sum of their losses with their count. claimed runs once the objects are held but before the
// replay checks, so it can be called for a call that then throws.
std::pair<float, uint64_t> JITGraph::fast_loop(DataLoader& dataloader, const OnClaimed& claimed) {
  const RunGuard run(*this, "JITGraph.fast_loop");
  const ExclusiveUse use = take_objects(run, "JITGraph.fast_loop", &dataloader);
  if (claimed) claimed();
  require_replayable(dataloader, "JITGraph.fast_loop");
  require_own_optimizer("JITGraph.fast_loop");
  require_frozen_as_traced("JITGraph.fast_loop");
  return run_fast_loop(dataloader);
}

// Leaves out the optimizer and frozen-parameter checks that training makes, since it runs no
// backward pass and takes no step. Like fast_loop, it starts at the loader's current position.
float JITGraph::evaluate(DataLoader& dataloader, uint64_t* batches, const OnClaimed& claimed) {
  const RunGuard run(*this, "JITGraph.evaluate", true);
  const ExclusiveUse use = take_objects(run, "JITGraph.evaluate", &dataloader);
  if (claimed) claimed();
  require_replayable(dataloader, "JITGraph.evaluate");
  return run_evaluate(dataloader, batches);
}

void JITGraph::fast_fit(DataLoader& dataloader, DataLoader* val_dataloader, int epochs, float tol,
                        int n_iter_no_change, bool verbose, const EpochCallback& callback,
                        const ProgressWriter& progress, const OnClaimed& claimed) {
  const RunGuard run(*this, "JITGraph.fast_fit");
  const ExclusiveUse use = take_objects(run, "JITGraph.fast_fit", &dataloader, val_dataloader);
  if (claimed) claimed();
  require_replayable(dataloader, "JITGraph.fast_fit");
  // Without this, an epoch with no batch would report a mean loss of 0 and could pass for the best
  // one.
  require_batches(dataloader, "training");
  if (val_dataloader != nullptr) {
    require_replayable(*val_dataloader, "JITGraph.fast_fit");
    require_batches(*val_dataloader, "validation");
  }
  require_own_optimizer("JITGraph.fast_fit");
  require_frozen_as_traced("JITGraph.fast_fit");
  {
    // The mutex is needed because history() reads this without a RunGuard and so can run during a
    // fit.
    std::lock_guard lock(history_mutex_);
    history_ = FitHistory{};
  }
  // Returns before resume_ is consumed, so loaded progress waits for a later call that has epochs
  // to run.
  if (epochs <= 0) return;

  const auto write = [&](const std::string& text, bool flush) {
    if (progress) {
      progress(text, flush);
    } else {
      write_stdout(text, flush);
    }
  };
  // A loaded resume file sets where this run starts; otherwise it starts afresh.
  progress_ = resume_ ? std::move(*resume_) : FitProgress{};
  // Moving from *resume_ leaves the optional engaged, so without the reset the next fast_fit would
  // start from moved-out progress.
  resume_.reset();
  {
    std::lock_guard lock(history_mutex_);
    history_ = progress_.history;
  }
  // A checkpoint saved in the callback is taken before that epoch's scheduler step. Saved during
  // epoch 3, it holds next_epoch 4 and a pending step, which is made up here before epoch 4
  // starts.
  if (progress_.scheduler_step_pending && scheduler_) scheduler_->step();
  progress_.scheduler_step_pending = false;
  // References into progress_, not copies, so that save_checkpoint called from the callback writes
  // the current values.
  float& best = progress_.best;
  int& without_improvement = progress_.without_improvement;
  std::vector<Matrix>& snapshot = progress_.snapshot;
  // 25 epochs print every 2nd line; 5 epochs give 5 / 10 = 0, raised to 1 because the interval is
  // used as a divisor below.
  const int print_interval = std::max(1, epochs / 10);

  // epochs is the total, not an addition: resumed at next_epoch 4 with epochs 10, the run covers 4
  // to 9. If next_epoch has already reached epochs, the loop is skipped and just the snapshot at
  // the end is applied.
  for (int epoch = progress_.next_epoch; epoch < epochs; ++epoch) {
    dataloader.reset();
    const auto [sum, count] = run_fast_loop(dataloader);
    // A mean over batches, not rows: a short last batch weighs as much as a full one.
    const float train_loss = sum / static_cast<float>(std::max<uint64_t>(count, 1));
    float monitored = train_loss;
    if (val_dataloader != nullptr) {
      val_dataloader->reset();
      monitored = run_evaluate(*val_dataloader);
    }

    if (verbose && (epoch % print_interval == 0 || epoch == epochs - 1)) {
      std::ostringstream line;
      line << "Epoch " << epoch << " | Train Loss: " << train_loss;
      if (val_dataloader != nullptr) line << " | Val Loss: " << monitored;
      line << "\n";
      write(line.str(), true);
    }

    // The gain must exceed tol. With best 0.50 and tol 0.01, a loss of 0.495 does not count and
    // best stays 0.50, so several small gains can add up to one improvement. A NaN loss compares
    // false and counts as no improvement.
    const bool improved = best - monitored > tol;
    if (improved) {
      snapshot.resize(snapshot_tensors_.size());
      for (std::size_t i = 0; i < snapshot_tensors_.size(); ++i) snapshot[i] = snapshot_tensors_[i]->data;
      without_improvement = 0;
      best = monitored;
    } else {
      ++without_improvement;
    }
    {
      // progress_.history is not updated along with this; resume_state() fills it from history_
      // when a checkpoint is saved.
      std::lock_guard lock(history_mutex_);
      history_.train_loss.push_back(train_loss);
      history_.monitored_loss.push_back(monitored);
      if (improved) history_.best_epoch = epoch;
      history_.stopped_epoch = epoch;
    }

    // Set before the callback, so that a checkpoint saved there records this epoch as done and its
    // scheduler step as still due.
    progress_.next_epoch = epoch + 1;
    progress_.scheduler_step_pending = true;
    bool stop_requested = false;
    if (callback) {
      const PausedFit paused(paused_on_);
      stop_requested = callback(epoch, train_loss, monitored);
    }
    // The test of improved matters when n_iter_no_change is 0: the counter is 0 after an
    // improvement, and 0 >= 0 would stop the run on a good epoch.
    const bool early_stop = !improved && without_improvement >= n_iter_no_change;
    if (stop_requested || early_stop) {
      // Stopping in the last epoch cuts nothing short, so it is not recorded as early.
      if (epoch < epochs - 1) {
        std::lock_guard lock(history_mutex_);
        history_.stopped_early = true;
      }
      if (early_stop && verbose) write("Early stopping at epoch " + std::to_string(epoch) + "\n", false);
      // Leaves the scheduler step pending in progress_, so a checkpoint saved after the fit still
      // carries it.
      break;
    }

    if (scheduler_) scheduler_->step();
    progress_.scheduler_step_pending = false;
  }

  // Brings back the tensors of the best epoch. If no epoch improved, the snapshot is empty and the
  // last values stay; an exception in the loop also skips this.
  for (std::size_t i = 0; i < snapshot.size(); ++i) snapshot_tensors_[i]->data = snapshot[i];
}

FitHistory JITGraph::history() const {
  std::lock_guard lock(history_mutex_);
  return history_;
}

void JITGraph::set_scheduler(std::shared_ptr<Scheduler> scheduler) {
  // A running fast_fit steps the scheduler it holds; replacing it underneath would
  // release the object while it is in use.
  const RunGuard run(*this, "JITGraph.set_scheduler");
  scheduler_ = std::move(scheduler);
}

void JITGraph::save_checkpoint(const std::string& base_filepath, const std::vector<DataLoader*>& loaders) {
  const RunGuard run(*this, "JITGraph.save_checkpoint", true);
  const ExclusiveUse use = take_objects(run, "JITGraph.save_checkpoint");
  Module::require_built(*model_, "JITGraph.save_checkpoint");
  // Null for a model that is not a Module, in which case no weights file is written.
  const auto module = std::dynamic_pointer_cast<Module>(model_);
  // Every file is complete on disk before any replaces its predecessor, so a
  // failure leaves the previous set.
  std::optional<BinaryWriter> weights;
  if (module) weights.emplace(base_filepath + ".weights.osw", kWeightsFileKind);
  BinaryWriter state(base_filepath + ".opt.osw", kOptimizerStateFileKind);
  BinaryWriter resume(base_filepath + ".resume.osw", kResumeFileKind);
  if (weights) write_weights_file(*weights, module->named_parameters());
  optimizer_->save_state(state);
  // Loader states are stored in the order given, and load_checkpoint matches them by position, so
  // its list must follow the same order.
  write_resume_file(resume, resume_state(loaders));
  if (weights) weights->close();
  state.close();
  resume.close();
  if (weights) weights->commit();
  state.commit();
  resume.commit();
}

WeightsMismatch JITGraph::load_checkpoint(const std::string& base_filepath, const std::vector<DataLoader*>& loaders) {
  const RunGuard run(*this, "JITGraph.load_checkpoint");
  const ExclusiveUse use = take_objects(run, "JITGraph.load_checkpoint");
  Module::require_built(*model_, "JITGraph.load_checkpoint");
  // take_objects has room for one training and one validation loader, so this list gets an
  // ExclusiveUse of its own. That object keeps a span over loader_uses, which must therefore be
  // declared first and destroyed last.
  std::vector<InUse> loader_uses;
  for (DataLoader* loader : loaders) loader_uses.push_back({&loader->engine_use, "the data loader"});
  const ExclusiveUse loaders_use("JITGraph.load_checkpoint", loader_uses);
  // Everything is read and checked before anything changes: the weights are staged,
  // the resume state checked, the optimizer takes its state all or nothing, and
  // only then do the weights and the resume state go in.
  const auto module = std::dynamic_pointer_cast<Module>(model_);
  std::optional<StagedWeights> weights;
  if (module) {
    BinaryReader in(base_filepath + ".weights.osw", kWeightsFileKind);
    weights = read_weights_file(in, module->named_parameters());
  }
  // A missing resume or state file is skipped; one that exists must be readable.
  std::optional<ResumeState> resume;
  if (auto in = BinaryReader::open_if_present(base_filepath + ".resume.osw", kResumeFileKind)) {
    resume = read_resume_file(*in);
    // Has to precede load_state: a resume file that does not fit is refused while the optimizer
    // still has its old state.
    check_resume_state(*resume, loaders);
  }
  if (auto state = BinaryReader::open_if_present(base_filepath + ".opt.osw", kOptimizerStateFileKind)) {
    optimizer_->load_state(*state);
    // Before any trace, the state is for the parameters the first trace registers.
    if (!traced_) resume_optimizer_state_ = true;
  }
  if (resume) apply_resume_state(std::move(*resume), loaders);
  if (!weights) return {};
  weights->apply();
  return weights->mismatch();
}

// Lists a layer reached twice in the tree once, so its generator is saved once. The tree order is
// what pairs a saved generator state with its layer on loading.
std::vector<Layer*> JITGraph::layers_with_own_generators() const {
  std::vector<Layer*> layers;
  model_->collect_layers(layers);
  std::vector<Layer*> own;
  for (Layer* layer : layers) {
    if (layer->own_generator() != nullptr && std::find(own.begin(), own.end(), layer) == own.end()) {
      own.push_back(layer);
    }
  }
  return own;
}

ResumeState JITGraph::resume_state(const std::vector<DataLoader*>& loaders) const {
  ResumeState state;
  state.progress = progress_;
  state.progress.history = history();
  state.learning_rate = optimizer_->get_learning_rate();
  if (scheduler_) state.scheduler_steps = scheduler_->step_count();
  state.shared_generator = autograd::generator_state();
  for (Layer* layer : layers_with_own_generators()) {
    state.layer_generators.push_back(autograd::generator_state(layer->own_generator()));
  }
  for (const DataLoader* loader : loaders) state.loaders.push_back(loader->state());
  return state;
}

void JITGraph::check_resume_state(const ResumeState& state, const std::vector<DataLoader*>& loaders) const {
  const auto refuse = [](const std::string& detail) {
    throw std::invalid_argument("JITGraph.load_checkpoint: the resume file does not fit: " + detail);
  };
  const std::vector<Matrix>& snapshot = state.progress.snapshot;
  // An empty snapshot fits any graph, traced or not. One with tensors needs a trace first, because
  // snapshot_tensors_ is empty until then.
  if (!snapshot.empty()) {
    if (snapshot.size() != snapshot_tensors_.size()) {
      refuse("it holds " + std::to_string(snapshot.size()) + " snapshot tensors, the traced model " +
             std::to_string(snapshot_tensors_.size()) + " (trace the graph before loading)");
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      if (!snapshot[i].same_shape(snapshot_tensors_[i]->data)) refuse("snapshot tensor " + std::to_string(i) + " has another shape");
    }
  }
  // apply_resume_state dereferences scheduler_steps whenever there is a scheduler, so the two must
  // agree here.
  if (state.scheduler_steps.has_value() != (scheduler_ != nullptr)) {
    refuse(scheduler_ ? "it was saved without a scheduler, the graph has one" : "it was saved with a scheduler, the graph has none");
  }
  const std::vector<Layer*> layers = layers_with_own_generators();
  if (state.layer_generators.size() != layers.size()) {
    refuse("it holds " + std::to_string(state.layer_generators.size()) + " layer generators, the model has " +
           std::to_string(layers.size()) + " layers with a seed of their own");
  }
  // The parsed results are dropped; the calls are there to refuse an unreadable state before
  // anything is applied.
  autograd::parse_generator_state(state.shared_generator);
  for (const std::string& generator : state.layer_generators) autograd::parse_generator_state(generator);
  // Fewer loaders than were saved are accepted: with two saved and one given, the first saved
  // state is used and the second ignored.
  if (loaders.size() > state.loaders.size()) {
    refuse("it holds " + std::to_string(state.loaders.size()) + " loaders, " + std::to_string(loaders.size()) +
           " were given");
  }
  for (std::size_t i = 0; i < loaders.size(); ++i) loaders[i]->check_state(state.loaders[i]);
}

// Requires that check_resume_state has passed for the same state and loaders, since the accesses
// below rely on its size checks.
void JITGraph::apply_resume_state(ResumeState state, const std::vector<DataLoader*>& loaders) {
  optimizer_->set_learning_rate(state.learning_rate);
  if (scheduler_) scheduler_->set_step_count(*state.scheduler_steps);
  autograd::set_generator_state(state.shared_generator);
  const std::vector<Layer*> layers = layers_with_own_generators();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    autograd::set_generator_state(state.layer_generators[i], layers[i]->own_generator());
  }
  for (std::size_t i = 0; i < loaders.size(); ++i) loaders[i]->set_state(state.loaders[i]);
  resume_ = std::move(state.progress);
}

// A call nested in the callback passes null for the layer storage, because the surrounding
// fast_fit's ExclusiveUse still points at model_layers_ and needs its list intact to give the
// layers back. A null loader becomes a null use, which is skipped.
ExclusiveUse JITGraph::take_objects(const RunGuard& run, const char* where, DataLoader* loader,
                                    DataLoader* val_loader) {
  return ExclusiveUse(where, *model_, run.nested() ? nullptr : &model_layers_, objects_,
                      {loader ? &loader->engine_use : nullptr, "the data loader"},
                      {val_loader ? &val_loader->engine_use : nullptr, "the validation data loader"});
}

void JITGraph::require_batches(const DataLoader& dataloader, const char* role) {
  // Zero with no rows, or with drop_last and too few: 3 rows in batches of 8 give 3 / 8 = 0.
  if (dataloader.batches_per_epoch() > 0) return;
  throw std::invalid_argument(std::string("JITGraph.fast_fit: the ") + role + " loader yields no batch (" +
                              std::to_string(dataloader.rows()) + " rows)");
}

float JITGraph::replay_step(DataLoader& dataloader) {
  next_batch(dataloader);
  // Gradients of the previous batch have to go before the backward pass, or they would be added to
  // the new ones.
  clear_parameter_gradients();
  tape_->zero_grad();
  // The loss adds to the prediction's gradient before any op runs: it must hold zeros.
  traced_prediction_->settle_grad();
  tape_->replay_forward();
  return learn_from_prediction();
}

// The order is fixed: the loss's backward gives the prediction its gradient, and the tape carries
// that back to the parameters. Clipping comes after the regularizer and just before the step, so
// the optimizer sees the clipped gradients. The returned loss includes the penalty.
float JITGraph::learn_from_prediction(bool step) {
  float loss = loss_fn_->forward(traced_prediction_, traced_target_);
  loss_fn_->backward();
  tape_->backward();
  if (regularizer_) loss = regularizer_->apply(parameters_) + loss;
  if (clipper_) clipper_->clip();
  if (step) optimizer_->step();
  return loss;
}

std::pair<float, uint64_t> JITGraph::run_fast_loop(DataLoader& dataloader) {
  float sum = 0.0f;
  uint64_t count = 0;
  while (dataloader.has_next()) {
    // Checked before a batch is taken, so an exception here leaves the loader at an unused batch
    // and the parameters between two steps.
    if (interrupt_check_) interrupt_check_();
    sum = replay_step(dataloader) + sum;
    ++count;
  }
  return {sum, count};
}

float JITGraph::run_evaluate(DataLoader& dataloader, uint64_t* batches) {
  // Declared before the switch to evaluation mode, so that an exception from the interrupt check,
  // an op or the loss still restores training mode.
  TrainingModeOnExit restore(*model_);
  model_->train(false);
  float sum = 0.0f;
  uint64_t count = 0;
  while (dataloader.has_next()) {
    if (interrupt_check_) interrupt_check_();
    next_batch(dataloader);
    tape_->replay_forward();
    float loss = loss_fn_->forward(traced_prediction_, traced_target_);
    // Added here too, so that a validation loss is comparable with the training loss, which
    // includes the penalty.
    if (regularizer_) loss = regularizer_->apply(parameters_) + loss;
    sum = loss + sum;
    ++count;
  }
  if (batches != nullptr) *batches = count;
  return sum / static_cast<float>(std::max<uint64_t>(count, 1));
}

void JITGraph::require_replayable(const DataLoader& dataloader, const char* where) const {
  if (!traced_) {
    std::string message = std::string(where) + ": the graph has not been traced; call trace_batch first";
    if (last_trace_found_no_batch_) {
      message += " (the last trace_batch found no batch: its data loader was used up; call reset() on the loader, "
                 "then trace_batch again)";
    }
    throw std::runtime_error(message);
  }
  // Column counts must match the trace, but row counts are not compared, since the last batch of
  // an epoch may be short.
  if (dataloader.feature_cols() != traced_feature_cols_ || dataloader.target_cols() != traced_target_cols_) {
    throw std::invalid_argument(std::string(where) + ": loader has " + std::to_string(dataloader.feature_cols()) +
                                " feature and " + std::to_string(dataloader.target_cols()) +
                                " target columns, the graph was traced with " + std::to_string(traced_feature_cols_) +
                                " and " + std::to_string(traced_target_cols_));
  }
}

void JITGraph::require_own_optimizer(const char* where) const {
  // Compares the lists element by element, so the same tensors registered in another order are
  // refused as well.
  if (optimizer_->parameters() == parameters_) return;
  throw std::runtime_error(std::string(where) +
                           ": the optimizer has since been registered with other parameters (is it shared with "
                           "another graph?); call trace_batch again");
}

void JITGraph::require_frozen_as_traced(const char* where) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const bool traced_trainable = i < trainable_at_trace_.size() && trainable_at_trace_[i] != 0;
    // Refuses one direction: a parameter frozen since the trace may stay frozen, while one that
    // became trainable has no recorded gradient path.
    if (!parameters_[i]->requires_grad || traced_trainable) continue;
    std::string name = "parameter " + std::to_string(i);
    for (const auto& [key, tensor] : model_->named_parameters()) {
      // The name serves the message alone; a tensor registered under several names is reported
      // under the last.
      if (tensor == parameters_[i]) name = key;
    }
    throw std::runtime_error(std::string(where) + ": " + name +
                             " was frozen (requires_grad False) when the graph was traced and is trainable now; "
                             "the traced ops carry no gradient to it. Call trace_batch again after unfreezing");
  }
}

// The loader does nothing when it has no batch left, which would replay the old data, so callers
// test has_next() first.
void JITGraph::next_batch(DataLoader& dataloader) { dataloader.next_batch(traced_input_->data, traced_target_->data); }

void JITGraph::clear_parameter_gradients() {
  for (Tensor* p : parameters_) {
    // A frozen parameter's gradient is left as it is; the clipper ignores such tensors too.
    if (p->requires_grad) p->grad.set_zero();
  }
}

}  // namespace varnik::core
