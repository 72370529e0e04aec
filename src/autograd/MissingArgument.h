#pragma once
// Thrown where an engine object is required and none was given (None from
// Python). It is an std::invalid_argument to the engine; the module translates it
// to TypeError, the exception Python raises for every other argument of the
// wrong type, so None is refused the same way wherever it is caught.

#include <stdexcept>

namespace varnik::autograd {

class MissingArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace varnik::autograd
