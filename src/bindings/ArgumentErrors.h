#pragma once
// Readable refusals of mistaken calls.
//
// When no signature of a bound function matches a call, the binding library
// raises a TypeError that lists the signatures and then the arguments received,
// an array among them printed in full: hundreds of lines that bury the mistake.
// explain_argument_errors wraps one bound function or method so that this
// TypeError becomes a short one saying what to do:
//   "momentum is keyword-only: SGD(0.1, momentum=0.9)"
//   "unknown keyword lr; did you mean learning_rate?"
//   "DataLoader: batch_size must be a positive integer (rows per batch), got -1"
// Every other outcome of the call, its result and its own errors, passes through
// unchanged. The parameters (names, which are keyword-only, which have defaults)
// are read from the signature line the binding library writes at the head of the
// docstring; the wrapper keeps that docstring. A parameter's values are judged by
// its ValueRule, when it has one; arrays are judged where they are converted
// (Conversions.h), which refuses a wrong shape with its own clear TypeError.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace varnik::bindings {

namespace py = pybind11;

// What a value of one parameter must be: `accepts` is the binding's own converter
// for the parameter's type, `expected` says it in words ("a positive integer").
struct ValueRule {
  std::string parameter;
  std::function<bool(py::handle)> accepts;
  std::string expected;
};

template <typename T>
ValueRule value_rule(std::string parameter, std::string expected) {
  return {std::move(parameter),
          [](py::handle value) {
            py::detail::make_caster<T> caster;
            return caster.load(value, true);
          },
          std::move(expected)};
}

// Replaces scope.<attribute> (a function of this module, or a method or __init__
// of one of its classes) by the explaining wrapper. call_name is how the message
// shows the call: "SGD", "DataLoader", "set_seed", "model.predict".
void explain_argument_errors(const py::object& scope, const char* attribute, const std::string& call_name,
                             std::vector<ValueRule> rules = {});

}  // namespace varnik::bindings
