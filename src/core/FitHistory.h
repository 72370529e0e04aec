#pragma once
// What a run of JITGraph::fast_fit went through, epoch by epoch: the mean training
// loss and the monitored loss (the validation loss, or the training loss without a
// validation loader) of every completed epoch, the epoch whose parameters the run
// returned to (-1 when no epoch improved), and the last epoch that ran (-1 before
// the first one completes). stopped_early says whether the run ended before its
// last epoch, by early stopping or because the epoch callback asked for it.

#include <vector>

namespace varnik::core {

struct FitHistory {
  std::vector<float> train_loss;
  std::vector<float> monitored_loss;
  int best_epoch = -1;
  int stopped_epoch = -1;
  bool stopped_early = false;
};

}  // namespace varnik::core
