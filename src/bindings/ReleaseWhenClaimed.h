#pragma once
// The interpreter lock around an engine call that works without it: released by
// the call once it holds its objects (core::OnClaimed), so that a call which found
// them free owns them before another Python thread can run, and taken back when
// this object is destroyed, before the binding converts the result.

#include "core/UseCount.h"

#include <pybind11/pybind11.h>

#include <optional>

namespace varnik::bindings {

class ReleaseWhenClaimed {
 public:
  ReleaseWhenClaimed() = default;
  ReleaseWhenClaimed(const ReleaseWhenClaimed&) = delete;
  ReleaseWhenClaimed& operator=(const ReleaseWhenClaimed&) = delete;

  core::OnClaimed hook() {
    return [this] { release_.emplace(); };
  }

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace varnik::bindings
