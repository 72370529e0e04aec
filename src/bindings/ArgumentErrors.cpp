/*
 * Wraps a bound function so that a refused call raises a short TypeError naming the mistake.
 * Wrapping parses the docstring's signature line into parameters, which an Explanation keeps
 * together with the value rules. A call goes straight to the original function; only when that
 * raises the binding library's argument mismatch are the arguments checked against the parameters
 * and the error replaced. If no check finds a cause, the library's own message is kept with its
 * arguments shortened.
 */
#include "bindings/ArgumentErrors.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace varnik::bindings {

namespace {

// One parameter as the signature line shows it. In the parsed list positional parameters come
// before keyword-only ones, so a positional parameter's index is also its place in the call.
struct Parameter {
  std::string name;
  bool keyword_only = false;
  bool required = false;
};

// The parts of a parameter list separated by commas outside brackets and quotes.
std::vector<std::string> top_level_parts(const std::string& text) {
  std::vector<std::string> parts;
  // A comma splits only at depth 0 and outside quotes: "a: Tuple[int, int], b: str = ','" gives
  // two parts, not four.
  int depth = 0;
  char quote = 0;
  std::string current;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '(') {
      ++depth;
    } else if (c == ']' || c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // No comma follows the last part, so it is added here; an empty list adds nothing and yields no
  // parts.
  if (!current.empty()) parts.push_back(current);
  for (std::string& part : parts) {
    const std::size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? std::string() : part.substr(first);
  }
  return parts;
}

// The parameters of "name(self: T, a: int, b: float = 0.1, *, c: bool = False) -> R",
// the signature line at the head of a bound function's docstring; self left out.
std::vector<Parameter> parameters_of(const std::string& doc) {
  const std::string line = doc.substr(0, doc.find('\n'));
  const std::size_t open = line.find('(');
  // Searching from the right finds the bracket that closes the whole list, even when a default
  // value contains brackets of its own.
  const std::size_t close = line.rfind(") -> ");
  std::vector<Parameter> parameters;
  if (open == std::string::npos || close == std::string::npos || close < open) return parameters;
  bool keyword_only = false;
  for (const std::string& part : top_level_parts(line.substr(open + 1, close - open - 1))) {
    if (part == "*") {
      keyword_only = true;
      continue;
    }
    // The name ends at the first colon, equals sign or space: "b: float = 0.1" gives b, and its "
    // = " marks it as not required.
    const std::string name = part.substr(0, part.find_first_of(":= "));
    if (name.empty() || name == "/" || (parameters.empty() && name == "self")) continue;
    parameters.push_back({name, keyword_only, part.find(" = ") == std::string::npos});
  }
  return parameters;
}

// A value as a message shows it: an array by its shape, anything else by a repr
// cut short.
std::string shown(py::handle value) {
  // hasattr and repr can run the value's own Python code, which may raise. The message then falls
  // back to the type's name, so describing a bad argument does not replace the error being
  // explained.
  try {
    if (py::hasattr(value, "shape") && py::hasattr(value, "dtype")) {
      return "an array of shape " + py::repr(value.attr("shape")).cast<std::string>();
    }
    std::string text = py::repr(value).cast<std::string>();
    // At most 40 bytes: a longer text keeps 37 and gains three dots.
    return text.size() <= 40 ? text : text.substr(0, 37) + "...";
  } catch (const py::error_already_set&) {
    return "a " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  }
}

// In a call the message writes out: a scalar as itself, an array by its parameter.
std::string written(py::handle value, const std::string& name) {
  const std::string text = shown(value);
  // rfind with position 0 tests only the start of the text. A long repr is replaced by the
  // parameter's name too, so the suggested call stays readable.
  return text.rfind("an array", 0) == 0 || text.size() > 20 ? name : text;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The parameter a mistaken keyword most likely meant: the one whose words' initials
// it spells (lr: learning_rate), else the closest spelling; empty for none.
std::string meant_keyword(const std::string& keyword, const std::vector<Parameter>& parameters) {
  std::vector<std::string> names;
  for (const Parameter& p : parameters) {
    std::string initials;
    for (std::size_t i = 0; i < p.name.size(); ++i) {
      if (i == 0 || p.name[i - 1] == '_') initials += p.name[i];
    }
    // Initials count only from two words up, so a one-letter keyword is not matched to a
    // single-word parameter by its first letter. An exact match on initials wins over any similar
    // spelling.
    if (initials.size() > 1 && initials == keyword) return p.name;
    names.push_back(p.name);
  }
  // Asks for one match at most; difflib's default cutoff drops names that are too unlike the
  // keyword, which leaves the list empty.
  const py::list close = py::module_::import("difflib").attr("get_close_matches")(keyword, py::cast(names), 1);
  return close.empty() ? std::string() : close[0].cast<std::string>();
}

// Finds the first mistake in a call, in a fixed order: too many positional arguments, then unknown
// or repeated keywords, then each parameter's absence or bad value in signature order. It is not
// changed after construction, so the wrapper's copies can share one.
class Explanation {
 public:
  Explanation(std::string call_name, std::vector<Parameter> parameters, std::vector<ValueRule> rules)
      : call_(std::move(call_name)), parameters_(std::move(parameters)), rules_(std::move(rules)) {}

  // What is wrong with the call, or empty when no rule finds it.
  std::string message(const py::tuple& args, const py::dict& kwargs) const {
    std::vector<const Parameter*> positional;
    std::vector<const Parameter*> keyword_only;
    for (const Parameter& p : parameters_) (p.keyword_only ? keyword_only : positional).push_back(&p);

    // Done first, so that below every positional argument is known to have a parameter.
    if (args.size() > positional.size()) return too_many_positional(args, kwargs, positional, keyword_only);
    for (const auto& [key, value] : kwargs) {
      const std::string keyword = py::str(key);
      const auto known = std::find_if(parameters_.begin(), parameters_.end(),
                                      [&](const Parameter& p) { return p.name == keyword; });
      if (known == parameters_.end()) return unknown_keyword(keyword);
      const auto index = static_cast<std::size_t>(known - parameters_.begin());
      // With parameters a and b, a call f(1, a=2) finds a at index 0, below the one positional
      // argument, and so given twice.
      if (!known->keyword_only && index < args.size()) {
        return call_ + ": " + keyword + " was given twice, by position and by keyword";
      }
    }
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      const Parameter& p = parameters_[i];
      const bool given = (!p.keyword_only && i < args.size()) || kwargs.contains(p.name);
      if (p.required && !given) return call_ + ": " + p.name + " is missing" + expectation(p.name);
      if (!given) continue;
      // An owning object, so the value stays alive while its rule examines it.
      py::object value;
      if (!p.keyword_only && i < args.size()) {
        value = args[i];
      } else {
        value = kwargs[py::str(p.name)];
      }
      const std::string wrong = wrong_value(p.name, value);
      if (!wrong.empty()) return wrong;
    }
    return {};
  }

 private:
  std::string too_many_positional(const py::tuple& args, const py::dict& kwargs,
                                  const std::vector<const Parameter*>& positional,
                                  const std::vector<const Parameter*>& keyword_only) const {
    const std::size_t extra = args.size() - positional.size();
    // With two positional and one keyword-only parameter, four arguments leave two extra for one
    // name, so no corrected call can be written and the limit is stated instead.
    if (keyword_only.size() < extra) {
      std::vector<std::string> names;
      for (const Parameter* p : positional) names.push_back(p->name);
      return call_ + " takes at most " + std::to_string(positional.size()) + " positional arguments (" +
             joined(names, ", ") + "), got " + std::to_string(args.size());
    }
    std::vector<std::string> written_args;
    std::vector<std::string> moved;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i < positional.size()) {
        written_args.push_back(written(args[i], positional[i]->name));
      } else {
        // Extra arguments are matched to the keyword-only parameters in signature order. For
        // SGD(0.1, 0.9) with one positional parameter, i = 1 takes keyword_only[0], momentum, and
        // is written as momentum=0.9.
        const std::string& name = keyword_only[i - positional.size()]->name;
        moved.push_back(name);
        written_args.push_back(name + "=" + written(args[i], name));
      }
    }
    for (const auto& [key, value] : kwargs) {
      written_args.push_back(py::str(key).cast<std::string>() + "=" + written(value, py::str(key)));
    }
    return joined(moved, " and ") + (moved.size() == 1 ? " is" : " are") + " keyword-only: " + call_ + "(" +
           joined(written_args, ", ") + ")";
  }

  std::string unknown_keyword(const std::string& keyword) const {
    const std::string meant = meant_keyword(keyword, parameters_);
    if (!meant.empty()) return "unknown keyword " + keyword + "; did you mean " + meant + "?";
    std::vector<std::string> names;
    for (const Parameter& p : parameters_) names.push_back(p.name);
    return "unknown keyword " + keyword + "; " + call_ + " takes " + joined(names, ", ");
  }

  // The ending for a missing parameter's message; without a rule it is empty and the message stops
  // at "is missing".
  std::string expectation(const std::string& name) const {
    for (const ValueRule& rule : rules_) {
      if (rule.parameter == name) return "; it must be " + rule.expected;
    }
    return {};
  }

  std::string wrong_value(const std::string& name, py::handle value) const {
    for (const ValueRule& rule : rules_) {
      if (rule.parameter != name) continue;
      bool accepted = false;
      try {
        // A converter that raises counts as a refusal: both handlers are empty and accepted stays
        // false.
        accepted = rule.accepts(value);
      } catch (const py::error_already_set&) {
      } catch (const py::builtin_exception&) {
      }
      if (!accepted) return call_ + ": " + name + " must be " + rule.expected + ", got " + shown(value);
    }
    // A parameter without a rule is never blamed, which leaves the shortened library message to
    // report it.
    return {};
  }

  std::string call_;
  std::vector<Parameter> parameters_;
  std::vector<ValueRule> rules_;
};

// Whether error is the binding library's refusal of a call's arguments.
bool is_signature_mismatch(const py::error_already_set& error) {
  // The type alone is not enough, since the function's own code may raise TypeError too; the
  // library's wording tells the two apart.
  if (!error.matches(PyExc_TypeError)) return false;
  const std::string text = error.what();
  return text.find("incompatible function arguments") != std::string::npos ||
         text.find("incompatible constructor arguments") != std::string::npos;
}

// The binding library's message with the arguments shown short, for a mistake no
// rule names.
std::string shortened(const py::error_already_set& error, const py::tuple& args, const py::dict& kwargs) {
  std::string text = py::str(error.value()).cast<std::string>();
  // If the marker is absent, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find("Invoked with:"));
  std::vector<std::string> shown_args;
  for (const py::handle value : args) shown_args.push_back(shown(value));
  for (const auto& [key, value] : kwargs) shown_args.push_back(py::str(key).cast<std::string>() + "=" + shown(value));
  return text + "Invoked with: " + joined(shown_args, ", ");
}

}  // namespace

void explain_argument_errors(const py::object& scope, const char* attribute, const std::string& call_name,
                             std::vector<ValueRule> rules) {
  // Taken before the attribute is replaced, so the wrapper calls the bound function and not
  // itself.
  const py::object original = scope.attr(attribute);
  const std::string doc = py::str(original.attr("__doc__"));
  auto explanation = std::make_shared<const Explanation>(call_name, parameters_of(doc), std::move(rules));
  // `written` is what the user wrote: the arguments without self.
  auto explained = [explanation](const py::tuple& written, const py::kwargs& kwargs, const auto& call) -> py::object {
    try {
      return call();
    } catch (py::error_already_set& error) {
      // Rethrows the same exception, so errors from inside the function reach Python unchanged.
      if (!is_signature_mismatch(error)) throw;
      std::string message = explanation->message(written, kwargs);
      if (message.empty()) message = shortened(error, written, kwargs);
      throw py::type_error(message);
    }
  };
  // The docstring as it was, signature line included: without the library's own
  // signature, which would describe the wrapper's *args and **kwargs.
  py::options options;
  // Lasts until options is destroyed at the end of this function, so later bindings keep their
  // signatures.
  options.disable_function_signatures();
  if (std::string_view(attribute) == "__init__") {
    // A constructor wrapper is marked new-style, as the binding library's own
    // factories are: it receives the instance's value-and-holder slot, not the
    // instance, and hands the instance to the bound constructor, which fills the
    // slot. Unmarked, the library would take it for the deprecated placement-new
    // form.
    auto construct = [original, explained](py::detail::value_and_holder& slot, const py::args& args,
                                           const py::kwargs& kwargs) {
      // The slot's instance pointer is the Python object itself, which the original __init__
      // expects as its first argument.
      const py::handle self(reinterpret_cast<PyObject*>(slot.inst));
      explained(args, kwargs, [&] { return original(self, *args, **kwargs); });
    };
    scope.attr(attribute) = py::cpp_function(std::move(construct), py::name(attribute), py::is_method(scope),
                                             py::detail::is_new_style_constructor(), py::doc(doc.c_str()));
  } else if (py::isinstance<py::type>(scope)) {
    auto call = [original, explained](const py::args& args, const py::kwargs& kwargs) {
      // For a method args[0] is self. It is dropped from what the message counts and shows, but
      // the original still receives the full args.
      const py::tuple written = args.empty() ? py::tuple(args) : py::tuple(args[py::slice(1, args.size(), 1)]);
      return explained(written, kwargs, [&] { return original(*args, **kwargs); });
    };
    scope.attr(attribute) =
        py::cpp_function(std::move(call), py::name(attribute), py::is_method(scope), py::doc(doc.c_str()));
  } else {
    // A module function has no self, so its arguments are explained exactly as received.
    auto call = [original, explained](const py::args& args, const py::kwargs& kwargs) {
      return explained(args, kwargs, [&] { return original(*args, **kwargs); });
    };
    scope.attr(attribute) =
        py::cpp_function(std::move(call), py::name(attribute), py::scope(scope), py::doc(doc.c_str()));
  }
}

}  // namespace varnik::bindings
