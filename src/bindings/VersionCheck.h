#pragma once
// Interpreter-version check run at import, kept free of Python so it can be tested
// as a plain function.

#include <string>

namespace varnik::bindings {

// True when runtime starts with compiled and the next character is not a digit
// (so "3.140.0" does not match "3.14").
bool interpreter_version_matches(const std::string& compiled, const std::string& runtime);

}  // namespace varnik::bindings
